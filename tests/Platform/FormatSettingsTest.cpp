#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

#include "FormatSettings.h"
#include "TestUtil.h"

// GCC names an AddressSanitizer build by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define QUORB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORB_TEST_ASAN 1
#endif
#endif

#ifdef QUORB_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace platform;

extern char** environ;

namespace {

TEST(FormatSettingsTest, TheCLocaleGivesTheEnglishDefaults) {
  const TFormatSettings fs = TFormatSettings::Create("C");
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  EXPECT_EQ(fs.DateSeparator, '/');
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(fs.ShortTimeFormat, "hh:nn");
  EXPECT_EQ(fs.LongMonthNames[0], "January");
  EXPECT_EQ(fs.ShortDayNames[0], "Sun");
}

TEST(FormatSettingsTest, AnUnknownLocaleFallsBackToC) {
  const TFormatSettings unknown = TFormatSettings::Create("xx_NOWHERE.UTF-8");
  const TFormatSettings c = TFormatSettings::Create("C");
  EXPECT_EQ(unknown.DecimalSeparator, c.DecimalSeparator);
  EXPECT_EQ(unknown.ShortDateFormat, c.ShortDateFormat);
  EXPECT_EQ(unknown.LongMonthNames, c.LongMonthNames);
}

TEST(FormatSettingsTest, ReadingTheLocaleLeavesTheCLibraryLocaleAlone) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  TFormatSettings::Create("");
  TFormatSettings::Create("C.UTF-8");
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
}

TEST(FormatSettingsTest, InvariantSettingsAreFixed) {
  const TFormatSettings fs = TFormatSettings::Invariant();
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  EXPECT_EQ(fs.ShortDateFormat, "MM/dd/yyyy");
  EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
}

// Builds the Czech locale from the system's locale sources into a scratch
// folder; skipped where the sources or localedef are missing.
TEST(FormatSettingsTest, CzechLocaleConvertsItsPictures) {
  testutil::ScratchDir dir;
  const std::string target = dir / "cs_CZ.UTF-8";
  const char* argv[] = {"localedef", "-i", "cs_CZ", "-f", "UTF-8", target.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    GTEST_SKIP() << "localedef is not available";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || !testutil::Exists(target))
    GTEST_SKIP() << "the cs_CZ locale source is not available";
  const TFormatSettings fs = [&] {
    testutil::ScopedEnv locales("LOCPATH", dir.Path());
#ifdef QUORB_TEST_ASAN
    // The C library never frees the search list it builds from LOCPATH.
    __lsan_disable();
#endif
    const TFormatSettings settings = TFormatSettings::Create("cs_CZ.UTF-8");
#ifdef QUORB_TEST_ASAN
    __lsan_enable();
#endif
    return settings;
  }();

  EXPECT_EQ(fs.DecimalSeparator, ',');
  // The locale's no-break space between thousands becomes a plain space.
  EXPECT_EQ(fs.ThousandSeparator, ' ');
  EXPECT_EQ(fs.DateSeparator, '.');
  EXPECT_EQ(fs.ShortDateFormat, "d/m/yyyy");
  // The no-break spaces of the locale's long date stay as they are.
  EXPECT_EQ(fs.LongDateFormat, "dddd\xC2\xA0" "d.\xC2\xA0" "mmmm\xC2\xA0" "yyyy");
  EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
  EXPECT_EQ(fs.CurrencyString, "Kč");
  EXPECT_EQ(fs.CurrencyFormat, 3);
  EXPECT_EQ(fs.NegCurrFormat, 8);
  EXPECT_EQ(fs.CurrencyDecimals, 2);
  EXPECT_NE(fs.LongDayNames[0], "Sunday");
}

}  // namespace
