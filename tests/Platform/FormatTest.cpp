/*
 * Tests Format, a printf-like formatter over lists of TVarRec arguments. Its float, number and
 * currency output follows a process-wide TFormatSettings record unless settings are passed in. The
 * fixture installs invariant settings with a $ currency for each test and restores the saved
 * record afterwards, so changes to FormatSettings() in one case do not reach another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "Exception.h"
#include "Format.h"

using namespace platform;

namespace {

// Every case runs against known settings; the process-wide record comes back afterwards.
class FormatTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSaved = FormatSettings();
    FormatSettings() = TFormatSettings::Invariant();
    FormatSettings().CurrencyString = "$";
    FormatSettings().CurrencyFormat = 0;
    FormatSettings().NegCurrFormat = 0;
    FormatSettings().CurrencyDecimals = 2;
  }
  // TearDown also runs after failed expectations, so the global record is restored even then.
  void TearDown() override { FormatSettings() = FSaved; }

private:
  TFormatSettings FSaved;
};

struct TCase {
  const char* Fmt;
  std::vector<TVarRec> Args;
  const char* Expected;
};

TEST_F(FormatTest, SpecifiersProduceThePlatformTexts) {
  // The cases show how values are turned into text. %.5d pads the digits and puts the sign outside
  // (-00012). %u of an int -1 wraps at 32 bits, and of an int64 at 64. In %e the precision counts
  // significant digits and the exponent has three digits. %f defaults to two decimals and rounds
  // 2.5 to 3, and -0.001 loses its sign as 0.00. %g of 0.1+0.2 shows 0.3, and negative %m goes in
  // parentheses under layout 0.
  const std::vector<TCase> cases = {
      {"plain text", {}, "plain text"},
      {"100%%", {}, "100%"},
      {"%s and %s", {"a", std::string("b")}, "a and b"},
      {"%s|%s", {'x', std::string_view("yz")}, "x|yz"},
      {"%S", {"upper"}, "upper"},
      {"[%5s][%-5s]", {"ab", "ab"}, "[   ab][ab   ]"},
      {"[%.2s][%3.1s]", {"abcdef", "abc"}, "[ab][  a]"},
      {"%d %d %d", {0, -42, INT_MAX}, "0 -42 2147483647"},
      {"%d", {int64_t{-9223372036854775807LL - 1}}, "-9223372036854775808"},
      {"%.5d|%.5d|%.1d", {42, -12, 123}, "00042|-00012|123"},
      {"%6.3d|%-6d|", {7, 7}, "   007|7     |"},
      {"%u", {-1}, "4294967295"},
      {"%u", {int64_t{-1}}, "18446744073709551615"},
      {"%u", {18446744073709551615ULL}, "18446744073709551615"},
      {"%x %X %.4x", {255, 48879, 10}, "FF BEEF 000A"},
      {"%x", {-1}, "FFFFFFFF"},
      {"%x", {int64_t{-2}}, "FFFFFFFFFFFFFFFE"},
      {"%e", {1234.5}, "1.23450000000000E+003"},
      {"%.3e", {-0.00012345}, "-1.23E-004"},
      {"%e", {0.0}, "0.00000000000000E+000"},
      {"%f|%.0f|%.3f", {1234.5, 2.5, 0.0005}, "1234.50|3|0.001"},
      {"%f", {-0.001}, "0.00"},
      {"%8.2f|%-8.1f|", {3.14159, 2.0}, "    3.14|2.0     |"},
      {"%g|%g|%g", {1234.5, 0.1 + 0.2, 100.0}, "1234.5|0.3|100"},
      {"%g|%g", {1e-6, 123456789012345678.0}, "1E-006|1.23456789012346E017"},
      {"%.3g", {3.14159}, "3.14"},
      {"%n|%.0n|%n", {1234567.891, 999.5, -1234.0}, "1,234,567.89|1,000|-1,234.00"},
      {"%m|%m|%.0m", {1234.5, -1234.5, 7.0}, "$1,234.50|($1,234.50)|$7"},
      {"%f", {1.5L}, "1.50"},
      {"%p", {static_cast<const void*>(nullptr)}, "0000000000000000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fmt);
    EXPECT_EQ(Format(c.Fmt, c.Args), c.Expected);
  }
}

TEST_F(FormatTest, PointerShowsItsAddressInHex) {
  const int value = 0;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&value)));
  EXPECT_EQ(Format("%p", {static_cast<const void*>(&value)}), expected);
}

TEST_F(FormatTest, IndexSelectsArgumentAndLaterSpecifiersContinueAfterIt) {
  // An index picks that argument, and the following unindexed specifiers go on from the one after
  // it, so %1:s %0:s %s gives b a b. A * takes the width or precision from the next argument, as
  // in %.*f with 1 and 2.25, which gives 2.3.
  const std::vector<TCase> cases = {
      {"%s %2:s", {"time", "0", "message"}, "time message"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"%0:s-%0:s-%s", {"x", "y"}, "x-x-y"},
      {"%2:d %0:d %d", {1, 2, 3}, "3 1 2"},
      {"%1:-4s|", {"a", "b"}, "b   |"},
      {"%*d|%-*d|", {5, 42, 4, 7}, "   42|7   |"},
      {"%.*f|%*.*f", {1, 2.25, 7, 3, 1.0}, "2.3|  1.000"},
      {"%*:s", {1, "b"}, "b"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fmt);
    EXPECT_EQ(Format(c.Fmt, c.Args), c.Expected);
  }
}

TEST_F(FormatTest, FailuresRaiseConvertErrorWithTheWholePicture) {
  const std::string invalid = "Format '%s' invalid or incompatible with argument";
  const std::string missing = "No argument for format '%s'";
  struct TErrorCase {
    const char* Fmt;
    std::vector<TVarRec> Args;
    // A reference to one of the two strings above, which outlive the vector.
    const std::string& Text;
  };
  // The messages quote the whole format, not the failing specifier. A missing argument, including
  // one needed by *, gives the first text; a wrong type, an unknown or cut-off specifier, or a
  // huge width gives the second. bool is accepted by none of these specifiers.
  const std::vector<TErrorCase> cases = {
      {"Soubor %s nenalezen", {}, missing},
      {"%s %s", {"a"}, missing},
      {"%1:s %s", {"a", "b"}, missing},
      {"%*d", {5}, missing},
      {"%d", {"text"}, invalid},
      {"%d", {1.5}, invalid},
      {"%d", {true}, invalid},
      {"%x", {2.0}, invalid},
      {"%s", {42}, invalid},
      {"%s", {1.5}, invalid},
      {"%s", {false}, invalid},
      {"%f", {1}, invalid},
      {"%e", {"1.5"}, invalid},
      {"%p", {"text"}, invalid},
      {"%*d", {"5", 1}, invalid},
      {"%k", {1}, invalid},
      {"%", {1}, invalid},
      {"abc %5", {1}, invalid},
      {"%99999999d", {1}, invalid},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Fmt);
    std::string expected = c.Text;
    // The template's placeholder is found before the format is put in, so a %s inside the format
    // itself is not replaced.
    expected.replace(expected.find("%s"), 2, c.Fmt);
    try {
      Format(c.Fmt, c.Args);
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), expected);
    }
  }
}

TEST_F(FormatTest, FloatSpecifiersFollowTheRegionalSettings) {
  FormatSettings().DecimalSeparator = ',';
  FormatSettings().ThousandSeparator = '.';
  FormatSettings().CurrencyString = "Kč";
  FormatSettings().CurrencyFormat = 3;
  FormatSettings().NegCurrFormat = 8;
  // %f does not group thousands while %n does, and both use the comma for decimals.
  EXPECT_EQ(Format("%f %n %g", {1234.5, 1234567.25, 0.5}), "1234,50 1.234.567,25 0,5");
  // Currency layout 3 puts the symbol after the amount with a space, and negative layout 8 puts
  // the minus in front.
  EXPECT_EQ(Format("%m|%m", {1234.5, -2.0}), "1.234,50 Kč|-2,00 Kč");
  EXPECT_EQ(Format("%e", {1.5}), "1,50000000000000E+000");
  // Integers, hex and strings ignore the regional settings.
  EXPECT_EQ(Format("%d %x %s", {1234567, 255, "1.5"}), "1234567 FF 1.5");
}

TEST_F(FormatTest, ExplicitSettingsLeaveTheGlobalRecordAside) {
  FormatSettings().DecimalSeparator = ',';
  // Settings passed to the call apply only to that call; the global comma still applies to the
  // next one.
  EXPECT_EQ(Format("%.1f", {2.5}, TFormatSettings::Invariant()), "2.5");
  EXPECT_EQ(Format("%.1f", {2.5}), "2,5");
}

TEST_F(FormatTest, NegativeCurrencyLayouts) {
  const char* expected[16] = {"($1.00)", "-$1.00", "$-1.00", "$1.00-", "(1.00$)", "-1.00$",
                              "1.00-$",  "1.00$-", "-1.00 $", "-$ 1.00", "1.00 $-", "$ 1.00-",
                              "$ -1.00", "1.00- $", "($ 1.00)", "(1.00 $)"};
  // The array index is the layout number, for all 16 negative layouts, and then for the 4 positive
  // ones below.
  for (uint8_t layout = 0; layout < 16; ++layout) {
    SCOPED_TRACE(static_cast<int>(layout));
    FormatSettings().NegCurrFormat = layout;
    EXPECT_EQ(Format("%m", {-1.0}), expected[layout]);
  }
  const char* positive[4] = {"$1.00", "1.00$", "$ 1.00", "1.00 $"};
  for (uint8_t layout = 0; layout < 4; ++layout) {
    SCOPED_TRACE(static_cast<int>(layout));
    FormatSettings().CurrencyFormat = layout;
    EXPECT_EQ(Format("%m", {1.0}), positive[layout]);
  }
}

TEST_F(FormatTest, UnsignedAndLongArgumentsKeepTheirValue) {
  // An unsigned value above INT_MAX stays positive under %d, a null string prints as nothing, and
  // a float argument is accepted by %f.
  EXPECT_EQ(Format("%d", {4000000000u}), "4000000000");
  EXPECT_EQ(Format("%d", {size_t{7}}), "7");
  EXPECT_EQ(Format("%d", {static_cast<short>(-3)}), "-3");
  EXPECT_EQ(Format("%s", {static_cast<const char*>(nullptr)}), "");
  EXPECT_EQ(Format("%f", {1.25f}), "1.25");
}

}  // namespace
