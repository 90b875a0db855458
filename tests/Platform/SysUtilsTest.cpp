/*
 * Tests the text and number helpers: ASCII-only and UTF-8-aware case folding and ordering,
 * one-based Copy and Pos, StringReplace flags, integer, float and currency parsing and formatting,
 * and UTF-16 conversion. The fixture swaps the process-wide FormatSettings record for the
 * invariant settings before each test and puts the saved record back afterwards, so tests that
 * change separators leave no trace in later ones. Parsing is checked through three forms on the
 * same inputs: the Try form, which must leave its output untouched on failure, the Def form
 * returning the default, and the plain form raising EConvertError.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Exception.h"
#include "SysUtils.h"

using namespace platform;

namespace {

// Fixture for every TEST_F below; the tests that change DecimalSeparator or ThousandSeparator rely
// on TearDown to restore them.
class SysUtilsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The current record is saved before it is overwritten, so TearDown can restore it whatever
    // the test changed.
    FSaved = FormatSettings();
    FormatSettings() = TFormatSettings::Invariant();
  }
  void TearDown() override { FormatSettings() = FSaved; }

private:
  // The settings that were in effect before the test began.
  TFormatSettings FSaved;
};

// ---- Case ---------------------------------------------------------------

TEST_F(SysUtilsTest, PlainCaseFoldsOnlyAsciiLetters) {
  // Plain folding changes only a to z and A to Z; multi-byte letters and the punctuation just
  // beside the letter ranges keep their bytes.
  EXPECT_EQ(UpperCase("abc xyz čř 123_@[`{"), "ABC XYZ čř 123_@[`{");
  EXPECT_EQ(LowerCase("ABC ČŘ"), "abc ČŘ");
  EXPECT_TRUE(SameText("Setup.QBA", "SETUP.qba"));
  EXPECT_FALSE(SameText("žluť", "ŽLUŤ"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  // Folding to capitals puts '_' (0x5F) after every letter.
  EXPECT_LT(CompareText("a", "_"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
  EXPECT_EQ(CompareText("ABC", "abc"), 0);
  // CompareStr orders raw bytes, so 'A' (0x41) sorts before 'a' (0x61), and a string sorts before
  // any longer string that starts with it.
  EXPECT_LT(CompareStr("ABC", "abc"), 0);
  EXPECT_LT(CompareStr("ab", "abc"), 0);
  // Bytes compare unsigned: a UTF-8 lead byte is above every ASCII character.
  EXPECT_GT(CompareStr("č", "z"), 0);
}

// The Ansi forms fold letters outside ASCII in both directions; 'ß' has no capital here and stays
// one character, and characters without case such as '€' pass through.
TEST_F(SysUtilsTest, AnsiCaseFoldsCzechLetters) {
  const struct {
    const char* Lower;
    const char* Upper;
  } cases[] = {
      {"příliš žluťoučký kůň úpěl ďábelské ódy", "PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY"},
      {"čeština", "ČEŠTINA"},
      {"ĺľŕ ñ ß", "ĹĽŔ Ñ ß"},
      {"abc 123 €", "ABC 123 €"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lower);
    EXPECT_EQ(AnsiUpperCase(c.Lower), c.Upper);
    EXPECT_EQ(AnsiLowerCase(c.Upper), c.Lower);
    EXPECT_TRUE(AnsiSameText(c.Lower, c.Upper));
    EXPECT_EQ(AnsiCompareText(c.Lower, c.Upper), 0);
  }
}

// Bytes that form no valid character pass through as they are, while valid letters right beside
// them still fold, and an embedded NUL does not end the text.
TEST_F(SysUtilsTest, AnsiCaseKeepsInvalidBytesAndUnchangedCharacters) {
  // A lone continuation byte, a cut sequence, an overlong '/' and a surrogate.
  const std::string broken = std::string("a\x80") + "b\xC4" + "\xC0\xAF" + "\xED\xA0\x80" + "č";
  const std::string expected = std::string("A\x80") + "B\xC4" + "\xC0\xAF" + "\xED\xA0\x80" + "Č";
  EXPECT_EQ(AnsiUpperCase(broken), expected);
  EXPECT_EQ(AnsiUpperCase(std::string("x\0y", 3)), std::string("X\0Y", 3));
  EXPECT_EQ(AnsiUpperCase(""), "");
}

// AnsiCompareStr is case-sensitive like CompareStr, yet puts the lower-case form of a letter
// before its capital, and case only breaks ties: "A" still sorts before "b".
TEST_F(SysUtilsTest, AnsiOrderingPutsLowerCaseFirst) {
  EXPECT_LT(AnsiCompareStr("a", "A"), 0);
  EXPECT_LT(AnsiCompareStr("A", "b"), 0);
  EXPECT_LT(AnsiCompareStr("č", "Č"), 0);
  EXPECT_GT(AnsiCompareStr("Čáp", "čáp"), 0);
  EXPECT_EQ(AnsiCompareStr("čáp", "čáp"), 0);
  EXPECT_LT(AnsiCompareText("apple", "BANANA"), 0);
  EXPECT_GT(AnsiCompareText("Zebra", "apple"), 0);
  EXPECT_FALSE(AnsiSameStr("a", "A"));
}

// For every pair of words the ordering must be antisymmetric, report equality only for identical
// bytes, agree with AnsiCompareText wherever that one sees a difference, and be transitive over
// every triple.
TEST_F(SysUtilsTest, AnsiOrderingIsStrictForLettersThatFoldAlike) {
  // Long s and s, micro and mu fold to the same capital; Kelvin, title-case
  // and sharp s for good measure.
  const std::vector<std::string> words = {"s",  "S",  "ſ",  "µ",  "μ",  "Μ",  "k",  "K",  "\u212A", "ǅ", "Ǆ",
                                          "ǆ",  "ß",  "ẞ",  "a",  "A",  "č",  "Č",  "sſ", "ſs",     "ss", "Sſ"};
  // Only the sign of a comparison is fixed, not its size, so results are reduced to -1, 0 or 1
  // before they are compared.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const std::string& a : words)
    for (const std::string& b : words) {
      SCOPED_TRACE(a + " " + b);
      const int ab = sign(AnsiCompareStr(a, b));
      EXPECT_EQ(ab, -sign(AnsiCompareStr(b, a)));
      EXPECT_EQ(ab == 0, a == b);
      // Keys that are equal without case stay next to each other.
      if (AnsiCompareText(a, b) != 0) {
        EXPECT_EQ(ab, sign(AnsiCompareText(a, b)));
      }
      // With 22 words this checks transitivity across 22^3 = 10648 triples.
      for (const std::string& c : words)
        if (ab < 0 && AnsiCompareStr(b, c) < 0) {
          EXPECT_LT(AnsiCompareStr(a, c), 0) << c;
        }
    }
  // Letters that fold alike must still order one way round, so swapping the arguments must change
  // the result.
  EXPECT_NE(AnsiCompareStr("ſ", "s"), AnsiCompareStr("s", "ſ"));
  EXPECT_NE(AnsiCompareStr("µ", "μ"), AnsiCompareStr("μ", "µ"));
}

// ---- Substrings -----------------------------------------------------------

TEST_F(SysUtilsTest, TrimRemovesBlanksAndControlCharacters) {
  // Trim removes blanks and control bytes up to 0x1F from the ends; bytes above 0x7F are never
  // removed, whatever character they form.
  EXPECT_EQ(Trim(" \t\r\n  C:/Temp \x01\x1F "), "C:/Temp");
  EXPECT_EQ(TrimLeft("  a b  "), "a b  ");
  EXPECT_EQ(TrimRight("  a b  "), "  a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

TEST_F(SysUtilsTest, CopyFollowsTheOneBasedRule) {
  // Copy treats an index below 1 as 1, so (0, 2) and (-5, 1) start at 'a'; a count reaching past
  // the end is cut to the end, even INT_MAX without overflow, and an index past the length or a
  // count of zero or less gives an empty string.
  const struct {
    int Index, Count;
    const char* Expected;
  } cases[] = {
      {1, 3, "abc"}, {0, 2, "ab"},     {-5, 1, "a"},    {2, 100, "bcde"}, {5, 1, "e"},
      {6, 1, ""},    {100, 1, ""},     {2, -1, ""},     {2, 0, ""},       {3, INT_MAX, "cde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Index << "," << c.Count);
    EXPECT_EQ(Copy("abcde", c.Index, c.Count), c.Expected);
  }
  EXPECT_EQ(Copy("", 1, 1), "");
}

TEST_F(SysUtilsTest, PosIsOneBased) {
  // Pos returns a one-based index, or 0 when there is no match; the optional third argument is a
  // one-based start, and an empty pattern never matches.
  EXPECT_EQ(Pos("b", "abcb"), 2);
  EXPECT_EQ(Pos("b", "abcb", 3), 4);
  EXPECT_EQ(Pos("x", "abc"), 0);
  EXPECT_EQ(Pos("", "abc"), 0);
  EXPECT_EQ(Pos("abcd", "abc"), 0);
  // AnsiPos still returns a one-based byte index: 'ř' and 'í' take two bytes each, so "liš" begins
  // at byte 6 of "příliš".
  EXPECT_EQ(AnsiPos("ř", "příliš"), 2);
  EXPECT_EQ(AnsiPos("liš", "příliš"), 6);
}

TEST_F(SysUtilsTest, StringReplace) {
  // Without rfReplaceAll only the first match is replaced; without rfIgnoreCase the match is
  // exact; inserted text is never searched again, so "aaa" becomes six 'a's; an empty pattern
  // leaves the text as it is; ignoring case also folds UTF-8 letters.
  const struct {
    const char* S;
    const char* Old;
    const char* New;
    TReplaceFlags Flags;
    const char* Expected;
  } cases[] = {
      {"a.b.c", ".", "/", rfReplaceAll, "a/b/c"},
      {"a.b.c", ".", "/", 0, "a/b.c"},
      {"AbAB", "ab", "x", rfReplaceAll, "AbAB"},
      {"AbAB ab", "ab", "x", rfReplaceAll | rfIgnoreCase, "xx x"},
      {"aaa", "a", "aa", rfReplaceAll, "aaaaaa"},
      {"abc", "", "x", rfReplaceAll, "abc"},
      {"Žluťoučký ŽLUŤOUČKÝ", "žluťoučký", "kůň", rfReplaceAll | rfIgnoreCase, "kůň kůň"},
      {"xČx", "č", "-", rfIgnoreCase, "x-x"},
      // 'ſ' folds to the one-byte 'S'; the text around the match keeps its bytes.
      {"ſaſ", "S", "_", rfReplaceAll | rfIgnoreCase, "_a_"},
      {"\xFF" "ab\xFF", "B", "c", rfIgnoreCase, "\xFF" "ac\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.S);
    EXPECT_EQ(StringReplace(c.S, c.Old, c.New, c.Flags), c.Expected);
  }
}

// ---- Integers --------------------------------------------------------------------

TEST_F(SysUtilsTest, IntegerTexts) {
  // IntToStr covers the whole signed and unsigned 64-bit ranges, including INT64_MIN, which has no
  // positive counterpart.
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(18446744073709551615ULL), "18446744073709551615");
  // Digits is a minimum width padded with zeros and never cuts a longer value, as 0x12345 shows.
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
  // A negative value is written in two's complement at the width of its argument type: 8 digits
  // for int, 16 for int64_t, 4 for uint16_t.
  EXPECT_EQ(IntToHex(-1, 2), "FFFFFFFF");
  EXPECT_EQ(IntToHex(int64_t{-1}, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IntToHex(uint16_t{0xFFFF}, 0), "FFFF");
  EXPECT_EQ(IntToHex(0, 0), "0");
}

TEST_F(SysUtilsTest, StrToIntAcceptsThePlatformsIntegerText) {
  // Accepted: leading spaces, one sign, decimal or hex after '$' or 0x, and leading zeros. Hex of
  // up to 32 bits wraps into two's complement ($FFFFFFFF is -1, $80000000 is INT_MIN), while
  // decimal must fit the int range.
  const struct {
    const char* Text;
    int Expected;
  } good[] = {
      {"0", 0},           {"123", 123},          {"  42", 42},         {"-17", -17},
      {"+5", 5},          {"$1388", 5000},       {"0x1388", 5000},     {"0X1388", 5000},
      {"$ff", 255},       {"-$10", -16},         {"$FFFFFFFF", -1},    {"$80000000", INT_MIN},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"007", 7}, {"  -0x0A", -10},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(StrToInt(c.Text), c.Expected);
    int v = 0;
    EXPECT_TRUE(TryStrToInt(c.Text, v));
    EXPECT_EQ(v, c.Expected);
  }
  // Rejected: trailing blanks, a leading tab, inner blanks, a sign inside the hex prefix, doubled
  // signs, fractions, exponents, and any value beyond 32 bits.
  const char* bad[] = {"",      " ",      "-",          "+",         "$",       "0x",
                       "12 ",   "12a",    "1 2",        "- 5",       "\t5",     "1.0",
                       "1e3",   "$G",     "2147483648", "-2147483649", "$100000000", "0x-1",
                       "--1",   "99999999999999999999999", "x10"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // 77 is a sentinel: a failed TryStrToInt must not write to its output.
    int v = 77;
    EXPECT_FALSE(TryStrToInt(text, v));
    EXPECT_EQ(v, 77);
    EXPECT_EQ(StrToIntDef(text, -3), -3);
    EXPECT_EQ(testutil::ExceptionText<EConvertError>([&] { StrToInt(text); }),
              std::string("'") + text + "' is not a valid integer value");
  }
  int v = 0;
  // The embedded NUL counts as part of the text, so "5" followed by NUL is not a number.
  EXPECT_FALSE(TryStrToInt(std::string("5\0", 2), v));
}

TEST_F(SysUtilsTest, StrToInt64UsesTheFullRange) {
  // The 64-bit forms follow the same rules at 64 bits: hex wraps at 64 bits, and both a decimal or
  // a hex value one past the range fall back to the default.
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(StrToInt64("$100000000"), 4294967296LL);
  EXPECT_EQ(StrToInt64Def("9223372036854775808", 1), 1);
  EXPECT_EQ(StrToInt64Def("$10000000000000000", 2), 2);
  int64_t v = 0;
  EXPECT_FALSE(TryStrToInt64(std::string("5\0", 2), v));
}

// ---- Floating point ---------------------------------------------------------------

TEST_F(SysUtilsTest, FloatToStrGivesFifteenSignificantDigits) {
  // FloatToStr writes at most 15 significant digits with trailing zeros dropped, which hides the
  // binary error of 0.1 + 0.2; it switches to exponent form below 1E-5 or from 1E15 up, so
  // 999999999999999.9 first rounds to 1E15 and is then written that way.
  const struct {
    long double Value;
    const char* Expected;
  } cases[] = {
      {0, "0"},
      {-0.0L, "0"},
      {1234.5, "1234.5"},
      {-123.456, "-123.456"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {100, "100"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {-1.5e300, "-1.5E300"},
      {999999999999999.9, "1E15"},
      {NAN, "NAN"},
      {INFINITY, "INF"},
      {-INFINITY, "-INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(FloatToStr(c.Value), c.Expected);
  }
}

TEST_F(SysUtilsTest, FloatToStrF) {
  // ffExponent keeps Precision significant digits and at least Digits exponent digits with a sign;
  // ffFixed rounds exact halves away from zero (2.5 gives 3, 0.125 gives 0.13), but the double
  // 1.005 lies just below 1.005 and becomes 1.00; values too wide for Precision, such as 1e20, go
  // to exponent form; ffNumber adds grouping; ffGeneral falls back to exponent form once Precision
  // digits cannot hold the integer part.
  const struct {
    long double Value;
    TFloatFormat Format;
    int Precision, Digits;
    const char* Expected;
  } cases[] = {
      {1234.5, ffExponent, 15, 3, "1.23450000000000E+003"},
      {1234.5, ffExponent, 4, 0, "1.235E+3"},
      {-0.5, ffExponent, 3, 2, "-5.00E-01"},
      {2.5, ffFixed, 15, 0, "3"},
      {-2.5, ffFixed, 15, 0, "-3"},
      {0.125, ffFixed, 15, 2, "0.13"},
      {1.005, ffFixed, 15, 2, "1.00"},
      {1234567.891, ffFixed, 15, 2, "1234567.89"},
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {123.0, ffNumber, 15, 0, "123"},
      {-1234.0, ffNumber, 15, 1, "-1,234.0"},
      {99.999, ffFixed, 15, 2, "100.00"},
      {1e20, ffFixed, 15, 2, "1E20"},
      {1234.5, ffGeneral, 3, 0, "1.23E3"},
      {1234.5, ffGeneral, 4, 2, "1235"},
      {0.000001234, ffGeneral, 15, 2, "1.234E-06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(FloatToStrF(c.Value, c.Format, c.Precision, c.Digits), c.Expected);
  }
}

TEST_F(SysUtilsTest, FormatFloatPictures) {
  // In a picture '0' forces a digit, '#' shows one only when needed, a comma turns on grouping,
  // "E+" always signs the exponent while "E-" signs only negative ones, quoted text is copied as
  // it is, and ';' splits positive, negative and zero sections. The negative section prints
  // without a minus sign, a value that rounds to zero under the first section takes the zero
  // section, and an empty picture falls back to general format.
  const struct {
    const char* Picture;
    long double Value;
    const char* Expected;
  } cases[] = {
      {"0.00", 3.14159, "3.14"},
      {"0.00", -3.14159, "-3.14"},
      {"#.##", 0.5, ".5"},
      {"0.##", 1, "1"},
      {"0.0#", 1.25, "1.25"},
      {"0.0#", 1.2, "1.2"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#,##0", 999.5, "1,000"},
      {"000", 7, "007"},
      {"#", 0, ""},
      {"0.00E+00", 1234.5, "1.23E+03"},
      {"0.00E-00", 1234.5, "1.23E03"},
      {"0.0E+0", 0.00012, "1.2E-4"},
      {"\"Kč\" 0.00", 5, "Kč 5.00"},
      {"0.00 'x.#'", 5, "5.00 x.#"},
      {"0.00;(0.00)", -5, "(5.00)"},
      {"0.00;(0.00);nula", 0, "nula"},
      {"0.00;;nula", -0.001, "nula"},
      {"", 1.5, "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Picture);
    EXPECT_EQ(FormatFloat(c.Picture, c.Value), c.Expected);
  }
}

TEST_F(SysUtilsTest, StrToFloatAcceptsBlanksSignAndExponent) {
  // Unlike StrToInt, blanks are allowed on both sides; digits may be missing on either side of the
  // point but not on both; an exponent that underflows gives 0, one that overflows is rejected,
  // and the INF and NAN texts that FloatToStr writes are not read back.
  const struct {
    const char* Text;
    long double Expected;
  } good[] = {
      {"1.5", 1.5L}, {"  -2.25  ", -2.25L}, {"+3", 3}, {".5", 0.5L}, {"5.", 5}, {"1e3", 1000},
      {"1.5E-2", 0.015L}, {"1E+2", 100}, {"0", 0}, {"1e-99999", 0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(StrToFloat(c.Text), c.Expected);
  }
  const char* bad[] = {"", " ", ".", "-", "1,5", "1.5.2", "1e", "1e+", "abc", "1.5x",
                       "1 000", "0x10", "1e99999", "INF", "NAN"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // 9 is a sentinel: a failed TryStrToFloat must leave its output unchanged.
    long double v = 9;
    EXPECT_FALSE(TryStrToFloat(text, v));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(StrToFloatDef(text, -1), -1);
    EXPECT_EQ(testutil::ExceptionText<EConvertError>([&] { StrToFloat(text); }),
              std::string("'") + text + "' is not a valid floating point value");
  }
  double d = 0;
  // The double overload checks the range of a double, so 1e400, which fits a long double, is
  // rejected.
  EXPECT_TRUE(TryStrToFloat("0.1", d));
  EXPECT_EQ(d, 0.1);
  EXPECT_FALSE(TryStrToFloat("1e400", d));
}

TEST_F(SysUtilsTest, FloatTextsUseTheRegionalDecimalSeparator) {
  // Changing the process-wide record here is undone by the fixture's TearDown.
  FormatSettings().DecimalSeparator = ',';
  FormatSettings().ThousandSeparator = ' ';
  EXPECT_EQ(FloatToStr(1234.5), "1234,5");
  EXPECT_EQ(FloatToStrF(1234.5, ffNumber, 15, 2), "1 234,50");
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5), "1 234,50");
  EXPECT_EQ(StrToFloat("1,5"), 1.5L);
  long double v;
  // Once the decimal separator is ',', a '.' is no longer accepted as one.
  EXPECT_FALSE(TryStrToFloat("1.5", v));
  // Explicit settings ignore the process-wide record.
  EXPECT_EQ(FloatToStr(1234.5, TFormatSettings::Invariant()), "1234.5");
  EXPECT_EQ(StrToFloat("1.5", TFormatSettings::Invariant()), 1.5L);
}

// ---- Currency ---------------------------------------------------------------------

TEST_F(SysUtilsTest, CurrencyCountsTenThousandths) {
  // Currency is a 64-bit count of ten-thousandths: 125000 is 12.5, and trailing zeros of the
  // fraction are dropped in text.
  const struct {
    Currency Value;
    const char* Text;
  } cases[] = {
      {0, "0"},          {10000, "1"},         {125000, "12.5"},   {-5, "-0.0005"},
      {123456789, "12345.6789"}, {INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(CurrToStr(c.Value), c.Text);
  }
  EXPECT_EQ(StrToCurr("12.5"), 125000);
  EXPECT_EQ(StrToCurr("0.1"), 1000);
  // Text with more than four decimals is rounded to four: -1.23456 becomes -12346.
  EXPECT_EQ(StrToCurr("-1.23456"), -12346);
  // Blanks around the text are allowed; the 15-digit integer is simply scaled by 10000.
  EXPECT_EQ(StrToCurr(" 922337203685477 "), 9223372036854770000LL);
  EXPECT_EQ(FloatToCurr(0.00005), 1);
  EXPECT_DOUBLE_EQ(static_cast<double>(CurrToFloat(125000)), 12.5);
  Currency c = 0;
  EXPECT_FALSE(TryStrToCurr("1e300", c));
  // A text that is no number raises with the floating-point message, not a currency one.
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { StrToCurr("x"); }), "'x' is not a valid floating point value");
  FormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(CurrToStr(125000), "12,5");
  EXPECT_EQ(StrToCurr("12,5"), 125000);
}

TEST_F(SysUtilsTest, CurrencyTextIsReadExactly) {
  // Text is read exactly and ties in the fifth decimal round to even: 0.00005 gives 0, 0.00015
  // gives 2, and -922337203685477.58085 gives INT64_MIN, while 922337203685477.58075 would round
  // past INT64_MAX and fails. Exponents shift the point without loss, and a zero mantissa allows
  // any exponent.
  const struct {
    const char* Text;
    bool Ok;
    Currency Value;
  } cases[] = {
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"-922337203685477.5809", false, 0},
      {"-922337203685477.58085", true, INT64_MIN},
      {"922337203685477.58075", false, 0},
      {"999999999999999.9999", false, 0},
      {"1000000000000000", false, 0},
      {"100000000000000.0001", true, 1000000000000000001LL},
      {"99999999999999.9999", true, 999999999999999999LL},
      {"0.00005", true, 0},
      {"0.00015", true, 2},
      {"0.000051", true, 1},
      {"-0.00005", true, 0},
      {"1.5e-4", true, 2},
      {"5e-5", true, 0},
      {"1e-30", true, 0},
      {"1e3", true, 10000000},
      {"0e999999999999999999999", true, 0},
      {"1e999999999999999999999", false, 0},
      {"000000000000000000000000012.5", true, 125000},
      {".5", true, 5000},
      {"1.", true, 10000},
      {" -7 ", true, -70000},
      {".", false, 0},
      {"1e", false, 0},
      {"1,5", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // -1 is a sentinel so that a case expecting 0 cannot pass by accident.
    Currency value = -1;
    EXPECT_EQ(TryStrToCurr(c.Text, value), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(value, c.Value);
    }
  }
  // Every amount's text reads back to the same amount, the largest ones
  // and those around 10^15 units included.
  std::vector<Currency> amounts = {INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, 1, -1};
  // Five amounts on either side of 10^15 units, 4.6E18 and 2^62 are added to the edge values
  // above.
  for (const Currency around : {Currency{1000000000000000}, Currency{4600000000000000000}, Currency{1} << 62})
    for (Currency a = around - 5; a < around + 5; ++a) amounts.push_back(a);
  // The fixed seed makes the 200000 random amounts the same on every run.
  std::mt19937_64 random(22);
  for (int i = 0; i < 200000; ++i) amounts.push_back(static_cast<Currency>(random()));
  int wrong = 0;
  for (const Currency a : amounts) {
    Currency back = 0;
    if (!TryStrToCurr(CurrToStr(a), back) || back != a) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

// Texts go between UTF-16 and UTF-8 both ways; a character outside the basic plane becomes a
// surrogate pair on one side and four bytes on the other.
TEST(WideTextTest, ConvertsToAndFromUtf8) {
  struct Case {
    std::u16string Wide;
    std::string Narrow;
  };
  const Case cases[] = {{u"", ""}, {u"abc", "abc"}, {u"Žluťoučký kůň", "Žluťoučký kůň"}, {u"\U0001F600", "\xF0\x9F\x98\x80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Narrow);
    EXPECT_EQ(WideStringToString(c.Wide), c.Narrow);
    EXPECT_EQ(StringToWideString(c.Narrow), c.Wide);
  }
  // Halves of pairs and invalid bytes become the replacement character.
  EXPECT_EQ(WideStringToString(std::u16string(1, char16_t(0xD800)) + u"a"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(StringToWideString("a\xFF"), u"a\uFFFD");
}
