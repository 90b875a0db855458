// The platform's date and time: a double counting days since 30 December 1899,
// the fraction being the time of day. A negative value counts days before that
// date while its fraction is still the time of day (-1.25 is 29 December 1899, 6:00).
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>

#include "Exception.h"
#include "FormatSettings.h"

QUORB_BEGIN_API
namespace platform {

using TDateTime = double;

inline constexpr int HoursPerDay = 24;
inline constexpr int MinsPerDay = HoursPerDay * 60;
inline constexpr int SecsPerDay = MinsPerDay * 60;
inline constexpr int MSecsPerDay = SecsPerDay * 1000;

// Local time, to the millisecond.
TDateTime Now();
TDateTime Date();
TDateTime Time();

bool IsLeapYear(uint16_t year);
// 0 for a month outside 1..12.
uint16_t DaysInAMonth(uint16_t year, uint16_t month);

// Year 1..9999; out-of-range parts raise EConvertError ("Invalid argument to
// date encode", "Invalid argument to time encode").
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date);
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time);
// A value outside years 1..9999 (or not a number) decodes as all zeros.
void DecodeDate(TDateTime date, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime time, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime date);

// Picture tokens (case does not matter): c, d dd ddd dddd ddddd dddddd,
// m mm mmm mmmm (minutes right after an hour), yy yyyy, h hh, n nn, s ss,
// z zzz, t tt, am/pm a/p ampm (12-hour clock), / (DateSeparator),
// : (TimeSeparator), text in single or double quotes. Other characters are
// copied. An empty picture is "c".
std::string FormatDateTime(const std::string& picture, TDateTime dt);
std::string FormatDateTime(const std::string& picture, TDateTime dt, const TFormatSettings& settings);
// ShortDateFormat and LongTimeFormat; the time is left out at midnight.
std::string DateTimeToStr(TDateTime dt);
std::string DateTimeToStr(TDateTime dt, const TFormatSettings& settings);
std::string DateToStr(TDateTime dt);
std::string DateToStr(TDateTime dt, const TFormatSettings& settings);
std::string TimeToStr(TDateTime dt);
std::string TimeToStr(TDateTime dt, const TFormatSettings& settings);

// Dates are numbers separated by DateSeparator in the order of
// ShortDateFormat; without a year the current year is taken, a two-digit year
// falls in the TwoDigitYearCenturyWindow. Times are h:n[:s[.z]] with
// TimeSeparator, optionally followed by TimeAMString/TimePMString or AM/PM.
// Failure raises EConvertError "'...' is not a valid date" (time, date and time).
TDateTime StrToDate(const std::string& s);
TDateTime StrToDate(const std::string& s, const TFormatSettings& settings);
TDateTime StrToTime(const std::string& s);
TDateTime StrToTime(const std::string& s, const TFormatSettings& settings);
TDateTime StrToDateTime(const std::string& s);
TDateTime StrToDateTime(const std::string& s, const TFormatSettings& settings);
bool TryStrToDate(const std::string& s, TDateTime& value);
bool TryStrToDate(const std::string& s, TDateTime& value, const TFormatSettings& settings);
bool TryStrToTime(const std::string& s, TDateTime& value);
bool TryStrToTime(const std::string& s, TDateTime& value, const TFormatSettings& settings);
bool TryStrToDateTime(const std::string& s, TDateTime& value);
bool TryStrToDateTime(const std::string& s, TDateTime& value, const TFormatSettings& settings);

}  // namespace platform
QUORB_END_API
