/*
 * Tests date and time encoding, decoding, formatting and parsing against one set of regional
 * settings. The fixture overwrites the global FormatSettings field by field and restores them
 * afterwards. Dates count days from 1899-12-30, with the time of day as the fraction. The tests
 * cover that numbering across the whole range, invalid parts, rounding, negative values,
 * out-of-range values, format pictures, and text parsing with its errors.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"

#include <cmath>
#include <ctime>

#include "DateTime.h"
#include "Exception.h"

using namespace platform;

namespace {

// Czech-like regional settings, set field by field.
class DateTimeTest : public ::testing::Test {
protected:
  // Starting from Invariant keeps the results independent of the machine's locale. The saved copy
  // lets TearDown undo every change, including those made inside a test. The name arrays are
  // zero-based: [2] is March and, for days, Tuesday.
  void SetUp() override {
    FSaved = FormatSettings();
    FormatSettings() = TFormatSettings::Invariant();
    FormatSettings().DateSeparator = '.';
    FormatSettings().TimeSeparator = ':';
    FormatSettings().DecimalSeparator = ',';
    FormatSettings().ShortDateFormat = "d/m/yyyy";
    FormatSettings().LongDateFormat = "d. mmmm yyyy";
    FormatSettings().ShortTimeFormat = "h:nn";
    FormatSettings().LongTimeFormat = "h:nn:ss";
    FormatSettings().TimeAMString = "dop.";
    FormatSettings().TimePMString = "odp.";
    FormatSettings().LongMonthNames[2] = "březen";
    FormatSettings().ShortDayNames[2] = "út";
    FormatSettings().LongDayNames[2] = "úterý";
  }
  void TearDown() override { FormatSettings() = FSaved; }

private:
  TFormatSettings FSaved;
};

// 1900 has no February 29: January 1 is 2, and after 31 + 28 days March 1 is 61.
TEST_F(DateTimeTest, DatesCountDaysFromTheEndOf1899) {
  const struct {
    uint16_t Y, M, D;
    double Expected;
  } cases[] = {
      {1899, 12, 30, 0},     {1899, 12, 31, 1},       {1900, 1, 1, 2},        {1900, 3, 1, 61},
      {2000, 1, 1, 36526},   {2000, 2, 29, 36585},    {1970, 1, 1, 25569},    {1, 1, 1, -693593},
      {9999, 12, 31, 2958465}, {1899, 12, 29, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Y << "-" << c.M << "-" << c.D);
    EXPECT_EQ(EncodeDate(c.Y, c.M, c.D), c.Expected);
    uint16_t y, m, d;
    DecodeDate(c.Expected, y, m, d);
    EXPECT_EQ(y, c.Y);
    EXPECT_EQ(m, c.M);
    EXPECT_EQ(d, c.D);
  }
}

TEST_F(DateTimeTest, EveryDayDecodesToTheDateItWasEncodedFrom) {
  for (uint16_t year : {1, 4, 100, 1600, 1899, 1900, 1999, 2000, 2024, 2100, 9999}) {
    for (uint16_t month = 1; month <= 12; ++month) {
      for (uint16_t day = 1; day <= DaysInAMonth(year, month); ++day) {
        // Before 1899-12-30 the time of day is subtracted, as the whole value counts backwards.
        const TDateTime date = EncodeDate(year, month, day);
        uint16_t y, m, d;
        DecodeDate(date >= 0 ? date + 0.75 : date - 0.75, y, m, d);
        ASSERT_EQ(y * 10000 + m * 100 + d, year * 10000 + month * 100 + day);
      }
    }
  }
  // DayOfWeek runs from Sunday as 1 to Saturday as 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 5)), 3);
  EXPECT_EQ(DayOfWeek(EncodeDate(2023, 12, 31)), 1);
}

TEST_F(DateTimeTest, InvalidPartsRaise) {
  const struct {
    uint16_t Y, M, D;
  } dates[] = {{0, 1, 1}, {10000, 1, 1}, {2024, 0, 1}, {2024, 13, 1}, {2024, 1, 0}, {2023, 2, 29}, {1900, 2, 29}};
  for (const auto& c : dates) {
    SCOPED_TRACE(::testing::Message() << c.Y << "-" << c.M << "-" << c.D);
    TDateTime dt = 5;
    // On failure TryEncodeDate leaves its output at 5 rather than writing anything.
    EXPECT_FALSE(TryEncodeDate(c.Y, c.M, c.D, dt));
    EXPECT_EQ(dt, 5);
    EXPECT_EQ(testutil::ExceptionText<EConvertError>([&] { EncodeDate(c.Y, c.M, c.D); }), "Invalid argument to date encode");
  }
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { EncodeTime(24, 0, 0, 0); }), "Invalid argument to time encode");
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { EncodeTime(0, 60, 0, 0); }), "Invalid argument to time encode");
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { EncodeTime(0, 0, 60, 0); }), "Invalid argument to time encode");
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { EncodeTime(0, 0, 0, 1000); }), "Invalid argument to time encode");
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
}

TEST_F(DateTimeTest, TimesKeepMilliseconds) {
  // The step of 604806 ms is no multiple of 1000, so the seconds and milliseconds change between
  // about 143 samples.
  for (int ms = 0; ms < MSecsPerDay; ms += 86399 * 7 + 13) {
    SCOPED_TRACE(ms);
    const auto h = static_cast<uint16_t>(ms / 3600000), n = static_cast<uint16_t>(ms / 60000 % 60),
               s = static_cast<uint16_t>(ms / 1000 % 60), z = static_cast<uint16_t>(ms % 1000);
    uint16_t h2, n2, s2, z2;
    DecodeTime(EncodeDate(2024, 3, 5) + EncodeTime(h, n, s, z), h2, n2, s2, z2);
    // Packing the parts into one number makes a failure show them all: 14:03:07.017 becomes
    // 140307017.
    ASSERT_EQ(h2 * 10000000 + n2 * 100000 + s2 * 1000 + z2, h * 10000000 + n * 100000 + s * 1000 + z);
  }
}

TEST_F(DateTimeTest, AFractionThatRoundsToAWholeDayMovesToTheNextDay) {
  uint16_t y, m, d, h, n, s, z;
  // 1e-10 of a day is under 0.01 ms, so the value rounds to midnight of the next day.
  const TDateTime almost = EncodeDate(2024, 3, 5) + 0.9999999999;
  DecodeDate(almost, y, m, d);
  DecodeTime(almost, h, n, s, z);
  EXPECT_EQ(d, 6);
  EXPECT_EQ(h + n + s + z, 0);
}

TEST_F(DateTimeTest, NegativeValuesCountBackwardsWithTheTimeOfDayForward) {
  uint16_t y, m, d, h, n, s, z;
  // The integer part -1 is 1899-12-29, and the .25 counts forward from that day's midnight to
  // 6:00.
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, n, s, z);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(StrToDateTime("29.12.1899 6:00"), -1.25);
}

TEST_F(DateTimeTest, OutOfRangeValuesDecodeAsZeros) {
  // 2958466 is the day after 9999-12-31, and -693594 is the day before 0001-01-01.
  for (double v : {double{NAN}, double{INFINITY}, 1e300, -1e300, 2958466.0, -693594.0}) {
    SCOPED_TRACE(v);
    uint16_t y = 1, m = 1, d = 1, h = 1, n = 1, s = 1, z = 1;
    DecodeDate(v, y, m, d);
    DecodeTime(v, h, n, s, z);
    EXPECT_EQ(y + m + d + h + n + s + z, 0);
    // Zeros are no date: there is no text for such a value.
    EXPECT_THROW(DateTimeToStr(v), EConvertError);
    EXPECT_THROW(FormatDateTime("hh:nn", v), EConvertError);
  }
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { DateTimeToStr(NAN); }), "'NAN' is not a valid date and time");
  // The first and the last moment of the range still have their texts.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", -693593.0), "0001-01-01");
  // 0.99 of a day is 1425.6 minutes, which shows as 23:45.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", 2958465.99), "9999-12-31 23:45");
}

TEST_F(DateTimeTest, FormatDateTimePictures) {
  // With the fixture's settings, "/" and ":" in a picture print the date and time separators, and
  // "mm" right after an hour means minutes. An am/pm marker keeps the picture's case, while "ampm"
  // uses the configured strings. "c" drops a zero time, and quoted text is copied as it stands.
  // "mmm" shows "Mar" because short month names keep their invariant values.
  const TDateTime afternoon = EncodeDate(2024, 3, 5) + EncodeTime(14, 3, 7, 17);
  const TDateTime morning = EncodeDate(2024, 3, 5) + EncodeTime(0, 5, 0, 0);
  const struct {
    const char* Picture;
    TDateTime Value;
    const char* Expected;
  } cases[] = {
      {"hh:nn:ss.zzz", afternoon, "14:03:07.017"},
      {"h:n:s.z", afternoon, "14:3:7.17"},
      {"d/m/yy", afternoon, "5.3.24"},
      {"dd/mm/yyyy", afternoon, "05.03.2024"},
      {"ddd dddd mmm mmmm", afternoon, "út úterý Mar březen"},
      {"DD.MM.YYYY", afternoon, "05.03.2024"},
      {"hh:mm", afternoon, "14:03"},
      {"h:mm am/pm", afternoon, "2:03 pm"},
      {"h:mm AM/PM", morning, "12:05 AM"},
      {"hh a/p", afternoon, "02 p"},
      {"h ampm", afternoon, "2 odp."},
      {"h ampm", morning, "12 dop."},
      {"c", afternoon, "5.3.2024 14:03:07"},
      {"c", EncodeDate(2024, 3, 5), "5.3.2024"},
      {"", afternoon, "5.3.2024 14:03:07"},
      {"ddddd|dddddd|t|tt", afternoon, "5.3.2024|5. březen 2024|14:03|14:03:07"},
      {"'hh' \"d/m\" hh", afternoon, "hh d/m 14"},
      {"yyyy-mm-dd\"T\"hh\":\"nn", afternoon, "2024-03-05T14:03"},
      {"x!é", afternoon, "x!é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Picture);
    EXPECT_EQ(FormatDateTime(c.Picture, c.Value), c.Expected);
  }
  EXPECT_EQ(DateTimeToStr(afternoon), "5.3.2024 14:03:07");
  EXPECT_EQ(DateToStr(afternoon), "5.3.2024");
  EXPECT_EQ(TimeToStr(afternoon), "14:03:07");
}

TEST_F(DateTimeTest, APictureThatNamesItselfStops) {
  FormatSettings().ShortDateFormat = "c";
  FormatSettings().LongTimeFormat = "tt";
  // "c" names ShortDateFormat, which is "c" again, and "tt" names itself as well; the expansion
  // must end without raising.
  EXPECT_NO_THROW(FormatDateTime("c", 1.5));
}

TEST_F(DateTimeTest, StrToDateFollowsTheShortDateOrder) {
  // The parts follow the order of ShortDateFormat, blanks around them are skipped, and leading
  // zeros are allowed.
  EXPECT_EQ(StrToDate("5.3.2024"), EncodeDate(2024, 3, 5));
  EXPECT_EQ(StrToDate(" 05 . 03 . 2024 "), EncodeDate(2024, 3, 5));
  FormatSettings().ShortDateFormat = "mm/dd/yyyy";
  FormatSettings().DateSeparator = '/';
  EXPECT_EQ(StrToDate("3/5/2024"), EncodeDate(2024, 3, 5));
  FormatSettings().ShortDateFormat = "yyyy-mm-dd";
  FormatSettings().DateSeparator = '-';
  EXPECT_EQ(StrToDate("2024-3-5"), EncodeDate(2024, 3, 5));
  // A four-digit year is taken as written, so "0024" is year 24 rather than a windowed year.
  EXPECT_EQ(StrToDate("0024-3-5"), EncodeDate(24, 3, 5));
}

TEST_F(DateTimeTest, ShortYearsAndMissingYears) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900;
  uint16_t y, m, d;
  DecodeDate(StrToDate("5.3"), y, m, d);
  EXPECT_EQ(y, year);
  EXPECT_EQ(m * 100 + d, 305);
  // The window starts 50 years back: that year itself is in, the one before wraps forward.
  const int base = year - 50;
  // In 2025, for example, the base is 1975: "75" reads as 1975 and "74" as 2074.
  DecodeDate(StrToDate("1.1." + std::to_string(base % 100)), y, m, d);
  EXPECT_EQ(y, base);
  DecodeDate(StrToDate("1.1." + std::to_string((base + 99) % 100)), y, m, d);
  EXPECT_EQ(y, base + 99);
  // A window of 0 puts two-digit years in the current century.
  FormatSettings().TwoDigitYearCenturyWindow = 0;
  DecodeDate(StrToDate("1.1.05"), y, m, d);
  EXPECT_EQ(y, year / 100 * 100 + 5);
}

TEST_F(DateTimeTest, StrToTimeAndDateTime) {
  const struct {
    const char* Text;
    TDateTime Expected;
  } cases[] = {
      {"14:03", EncodeTime(14, 3, 0, 0)},
      {"14:03:07", EncodeTime(14, 3, 7, 0)},
      {" 14:03:07,5 ", EncodeTime(14, 3, 7, 500)},
      {"2:03 PM", EncodeTime(14, 3, 0, 0)},
      {"12:00 dop.", 0},
      {"12 odp.", 0.5},
      {"0:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Milliseconds follow the decimal separator ','. 12 AM is midnight and 12 PM is noon, and an
    // hour alone is accepted only with an am/pm marker.
    EXPECT_EQ(StrToTime(c.Text), c.Expected);
  }
  EXPECT_EQ(StrToDateTime("5.3.2024 14:03:07"), EncodeDate(2024, 3, 5) + EncodeTime(14, 3, 7, 0));
  EXPECT_EQ(StrToDateTime("5.3.2024"), EncodeDate(2024, 3, 5));
  EXPECT_EQ(StrToDateTime("14:03"), EncodeTime(14, 3, 0, 0));
}

TEST_F(DateTimeTest, MalformedTextsRaiseWithThePlatformTexts) {
  for (const char* text : {"", "5", "5.", "31.2.2024", "5.13.2024", "5.3.10000", "5.3.2024 x", "a.b.c",
                           "5/3/2024", "99999.3.2024"}) {
    SCOPED_TRACE(text);
    TDateTime v = 7;
    EXPECT_FALSE(TryStrToDate(text, v));
    EXPECT_EQ(v, 7);
    // TryStrToDate leaves the value at 7; the exception's text quotes the input.
    EXPECT_EQ(testutil::ExceptionText<EConvertError>([&] { StrToDate(text); }), std::string("'") + text + "' is not a valid date");
  }
  // The rejects include an hour alone, hour 24, minute 60, an am/pm marker on hour 13 or 0, a
  // trailing separator, '.' as separator and a four-digit fraction.
  for (const char* text : {"", "14", "24:00", "12:60", "13:00 PM", "0:00 AM", "14:03:", "14.03", "1:2:3,4567"}) {
    SCOPED_TRACE(text);
    TDateTime v = 7;
    EXPECT_FALSE(TryStrToTime(text, v));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(testutil::ExceptionText<EConvertError>([&] { StrToTime(text); }), std::string("'") + text + "' is not a valid time");
  }
  EXPECT_EQ(testutil::ExceptionText<EConvertError>([] { StrToDateTime("5.3.2024 25:00"); }),
            "'5.3.2024 25:00' is not a valid date and time");
}

TEST_F(DateTimeTest, NowIsTheLocalClock) {
  const time_t before = std::time(nullptr);
  const TDateTime now = Now();
  const time_t after = std::time(nullptr);
  auto asDateTime = [](time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    return EncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                      static_cast<uint16_t>(local.tm_mday)) +
           EncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                      static_cast<uint16_t>(local.tm_sec), 0);
  };
  EXPECT_GE(now, asDateTime(before));
  // time() drops the fractions of a second, so one second is added to the upper bound.
  EXPECT_LT(now, asDateTime(after) + 1.0 / SecsPerDay);
  const TDateTime dayBefore = Date();
  const TDateTime today = std::trunc(Now());
  const TDateTime dayAfter = Date();
  // Date() is read both before and after Now(), so the test still passes if midnight falls in
  // between.
  EXPECT_TRUE(today == dayBefore || today == dayAfter);
  EXPECT_GE(Time(), 0);
  EXPECT_LT(Time(), 1);
}

}  // namespace
