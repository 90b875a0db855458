// The texts people write for qbrepo, read without a process: values as
// TYPE TEXT, the dump, and the words of a batch line. Every type and edge
// goes through here, including those that set cannot make.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BatchLine.h"
#include "Dump.h"
#include "ToolSupport.h"
#include "ValueText.h"

namespace {

using namespace qbrepo;

// Builds a Variant array whose bounds run from low upward, one slot per item: low -2 with two
// items gives bounds -2 to -1.
Variant Array(int32_t low, TVarType type, const std::vector<Variant>& items) {
  Variant array = Variant::ArrayCreate(low, low + static_cast<int32_t>(items.size()) - 1, type);
  // Item i goes to index low + i, so with low 3 the single currency item lands at index 3.
  for (std::size_t i = 0; i < items.size(); ++i) array.Put(low + static_cast<int32_t>(i), items[i]);
  return array;
}

// What a refused text says, or "" when it was read.
template <typename F>
std::string Refusal(F read) {
  // Only the two tool error types are caught; any other exception leaves Refusal and fails the
  // test through gtest. "" comes back only when read finished without throwing, so a text that is
  // wrongly accepted shows up as "" against the expected message.
  try {
    read();
  } catch (const tool::TInputError& e) {
    return e.Text;
  } catch (const tool::TUsageError& e) {
    return e.Text;
  }
  return "";
}

// Each case goes both ways: the value must print as its text, the text must parse to a value of
// the same VarType, and that value must print the same text again, so a lossy parse or print fails
// one of the comparisons.
TEST(QbrepoValueText, EveryTypeReadsBackFromItsText) {
  // The bytes cover 0, 0x7F and 0xFF; the same array taken with length 0 gives the empty byte
  // array, printed as the bare word "bytes".
  const uint8_t bytes[] = {0, 0x7F, 0xFF};
  const struct {
    Variant Value;
    const char* Text;
  } cases[] = {
      {Variant(), "empty"},
      {Variant::Null(), "null"},
      {Variant::FromSmallint(-32768), "smallint -32768"},
      {Variant(INT32_MIN), "int -2147483648"},
      {Variant::FromByte(255), "byte 255"},
      {Variant::FromError(-2147467259), "error -2147467259"},
      {Variant::FromSingle(0.1f), "single 0.10000000149011612"},
      {Variant(0.1), "double 0.1"},
      {Variant(-1e-300), "double -1e-300"},
      {Variant::FromCurrency(INT64_MIN), "currency -922337203685477.5808"},
      {Variant::FromCurrency(-5), "currency -0.0005"},
      {Variant::FromDate(36526.25), "date 2000-01-01T06:00:00.000"},
      // Before 1899-12-30 the time of day counts away from zero.
      {Variant::FromDate(-1.25), "date 1899-12-29T06:00:00.000"},
      // Beyond the year 9999 only the number reads back.
      {Variant::FromDate(3e6), "date 3e+06"},
      {Variant(true), "bool true"},
      {Variant("a \"b\"\\\x01"), "string \"a \\\"b\\\"\\\\\\u0001\""},
      {Variant::FromOleStr("é"), "olestr \"é\""},
      {Variant::ByteArray(bytes, 3), "bytes 007FFF"},
      {Variant::ByteArray(bytes, 0), "bytes"},
      {Array(-2, varInteger, {Variant(1), Variant(2)}), "array -2 int [int 1, int 2]"},
      {Array(0, varVariant, {Variant::ByteArray(bytes, 0), Array(1, varDouble, {Variant(1.5)}), Variant()}),
       "array 0 variant [bytes, array 1 double [double 1.5], empty]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ValueText(c.Value, true), c.Text);
    // The second argument names the text in refusals, as the "v:" prefix in the next test shows.
    const Variant back = TValueParser(c.Text, "case").Value();
    EXPECT_EQ(back.VarType(), c.Value.VarType());
    EXPECT_EQ(ValueText(back, true), c.Text);
  }
}

// Columns count from 1 and mostly point just past the word at fault: "int" is three characters, so
// the missing word is reported at column 4, and "byte -1" at column 8.
TEST(QbrepoValueText, RefusedTextsNameTheColumn) {
  std::string nested = "empty";
  // Each wrapper adds the 17 characters "array 0 variant [", so 65 of them end at column 1105 and
  // the refusal's column 1106 is the first character of the innermost "empty".
  for (int i = 0; i < 65; ++i) nested = "array 0 variant [" + nested + "]";
  const struct {
    std::string Text;
    const char* Says;
  } cases[] = {
      {"int", "v: a word is missing (column 4)"},
      {"int 2147483648", "v: '2147483648' is no integer from -2147483648 to 2147483647 (column 15)"},
      {"byte -1", "v: '-1' is no integer from 0 to 255 (column 8)"},
      {"double inf", "v: 'inf' is no number (column 11)"},
      {"currency 1.23456", "v: '1.23456' is no amount with at most four decimals (column 17)"},
      {"currency 922337203685477.5808", "v: '922337203685477.5808' is beyond the range of an amount (column 30)"},
      {"date 2024-02-30", "v: '2024-02-30' is no date yyyy-mm-dd[Thh:nn[:ss[.zzz]]] (column 16)"},
      {"date 2024-01-01T10:00:00.5", "v: '2024-01-01T10:00:00.5' is no date yyyy-mm-dd[Thh:nn[:ss[.zzz]]] (column 27)"},
      {"bool maybe", "v: 'maybe' is no Boolean (true or false) (column 11)"},
      {"bytes ABC", "v: hex digits come in pairs (column 10)"},
      {"bytes GG", "v: 'GG' is no hex text (column 9)"},
      {"variant 1", "v: unknown type variant (column 8)"},
      {"array 0 string [string \"a\"]", "v: no array of string (column 15)"},
      {"array 0 int [int 1 int 2]", "v: ',' expected (column 20)"},
      {"string \"open", "v: unterminated string (column 13)"},
      {nested, "v: arrays nest too deep (column 1106)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Value() is called only for its throw; the "v" name supplies the prefix of every expected
    // message.
    EXPECT_EQ(Refusal([&] { TValueParser(c.Text, "v").Value(); }), c.Says);
  }
}

TEST(QbrepoDump, WrittenLinesReadBack) {
  const uint8_t bytes[] = {1, 2};
  const Variant values[] = {Variant(7), Variant("x\ty"), Variant::ByteArray(bytes, 2),
                            Array(3, varVariant, {Variant::FromCurrency(12345)})};
  // The header ends in CRLF and is followed by a comment line and a blank line; the parser must
  // pass over both, since only the two key lines become keys.
  std::string dump = std::string(kExportHeader) + "\r\n# edited by hand\n\n" + DumpKeyLine(3, "\\A\\B c");
  for (std::size_t i = 0; i < std::size(values); ++i) dump += DumpValueLine("V" + std::to_string(i), values[i]);
  // Root 255 is the top of the allowed range (256 is refused below), and this key gets no value
  // lines.
  dump += DumpKeyLine(255, "\\");
  const std::vector<TImportKey> keys = ParseDump("d", dump);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Root, 3);
  EXPECT_EQ(keys[0].Key, "\\A\\B c");
  ASSERT_EQ(keys[0].Values.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(keys[0].Names[i], "V" + std::to_string(i));
    // Values are compared through their text, so byte arrays and the nested currency array compare
    // by content and type.
    EXPECT_EQ(ValueText(keys[0].Values[i], true), ValueText(values[i], true));
  }
  EXPECT_EQ(keys[1].Root, 255);
  EXPECT_TRUE(keys[1].Names.empty());
}

TEST(QbrepoDump, RefusedDumpsNameLineAndColumn) {
  const struct {
    const char* Dump;
    const char* Says;
  } cases[] = {
      {"", "d: empty, not a qbrepo dump"},
      {"qbrepo-export 2\n", "d:1: not a qbrepo dump (no 'qbrepo-export 1' line)"},
      {"qbrepo-export 1\nkeys 0 \"\\\\\"\n", "d:2: 'key' or 'value' expected (column 5)"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\"\r\nvalue \"X\" int 1\nvalue \"x\" int 2\n",
       "d:4: the value x twice in one key (column 10)"},
      {"qbrepo-export 1\nkey 256 \"\\\\A\"\n", "d:2: ROOT must be a number 0-255, not '256' (column 8)"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\" more\n", "d:2: text after the value (column 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dump);
    EXPECT_EQ(Refusal([&] { ParseDump("d", c.Dump); }), c.Says);
  }
}

TEST(QbrepoBatchLine, WordsAndQuotes) {
  const struct {
    const char* Line;
    std::vector<std::string> Words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"get 0 \\A\\B x", {"get", "0", "\\A\\B", "x"}},
      {"set\t0  \"\\\\A b\" \"\"", {"set", "0", "\\A b", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"\"\\x\\\\\"", {"\\x\\"}},
      {"# not a comment here", {"#", "not", "a", "comment", "here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(SplitBatchLine(c.Line), c.Words);
  }
  // The column is that of the opening quote, counted from 1.
  EXPECT_EQ(Refusal([] { SplitBatchLine("get \"open"); }), "the quote in column 5 is not closed");
  // The line is quote, backslash, quote: the backslash escapes the second quote, so the quote from
  // column 1 stays open.
  EXPECT_EQ(Refusal([] { SplitBatchLine("\"\\\""); }), "the quote in column 1 is not closed");
}

// A line is skipped only when it is blank or its first non-blank character is '#'; a '#' after a
// word or inside quotes keeps the line.
TEST(QbrepoBatchLine, BlankAndCommentLinesAreSkipped) {
  const struct {
    const char* Line;
    bool Skipped;
  } cases[] = {
      {"", true}, {" \t", true}, {"# list 0", true}, {"  #", true}, {"list 0 # no comment", false}, {"\"#\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBatchLineSkipped(c.Line), c.Skipped) << c.Line;
}

TEST(QbrepoBatchLine, OptionsAsTheWordsGiveThem) {
  // Options may come between the arguments; "--" ends them, so "--json" after it is an argument
  // and Json stays false.
  const TOptions o = ParseBatchLine({"set", "--type", "int", "0", "\\A", "--", "--json", "5"});
  EXPECT_EQ(o.Command, "set");
  EXPECT_EQ(o.Type, "int");
  EXPECT_FALSE(o.Json);
  EXPECT_EQ(o.Args, (std::vector<std::string>{"0", "\\A", "--json", "5"}));
  const struct {
    std::vector<std::string> Words;
    // Whole-batch switches and a nested batch are refused on the line itself rather than taken as
    // arguments.
    const char* Says;
  } refused[] = {
      {{"list", "0", "-LOCAL"}, "the switch -LOCAL holds for the whole batch: give it to qbrepo batch"},
      {{"batch", "x"}, "a batch line cannot start another batch"},
  };
  for (const auto& c : refused) EXPECT_EQ(Refusal([&] { ParseBatchLine(c.Words); }), c.Says);
}

}  // namespace
