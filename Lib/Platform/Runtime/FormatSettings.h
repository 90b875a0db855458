// Regional settings for number, currency, date and time texts. One process-wide
// record, filled from the C library's locale at start; code that must not depend
// on the user's settings passes TFormatSettings::Invariant() explicitly.
#pragma once

#include "QuorbExport.h"

#include <array>
#include <cstdint>
#include <string>

QUORB_BEGIN_API
namespace platform {

struct TFormatSettings {
  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $".
  uint8_t CurrencyFormat = 0;
  // 0 "($1)" ... 15 "(1 $)", the platform's sixteen negative currency layouts.
  uint8_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  uint8_t CurrencyDecimals = 2;
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string CurrencyString = "$";
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "h:nn AMPM";
  std::string LongTimeFormat = "h:nn:ss AMPM";
  // Index 0 is January.
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  // Index 0 is Sunday.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // A two-digit year lands in the hundred years that start this many years
  // before the current one.
  uint16_t TwoDigitYearCenturyWindow = 50;

  // The settings of a named C library locale ("" is the user's locale from the
  // environment); an unknown name gives the settings of the "C" locale.
  static TFormatSettings Create(const std::string& localeName = "");
  // Fixed settings that no locale changes: "." and ",", "MM/dd/yyyy", "hh:nn:ss".
  static TFormatSettings Invariant();
};

// The process's settings. They hold the "C" defaults until the units start;
// the first row of the unit table then loads the user's locale. Tests change
// fields here to simulate regional settings.
TFormatSettings& FormatSettings();

}  // namespace platform
QUORB_END_API
