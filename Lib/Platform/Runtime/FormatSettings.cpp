#include "FormatSettings.h"

namespace platform {

TFormatSettings TFormatSettings::Invariant() {
  TFormatSettings fs;
  fs.CurrencyString = "\xC2\xA4";
  fs.ShortDateFormat = "MM/dd/yyyy";
  fs.LongDateFormat = "dddd, dd mmmm yyyy";
  fs.ShortTimeFormat = "hh:nn";
  fs.LongTimeFormat = "hh:nn:ss";
  return fs;
}

TFormatSettings& FormatSettings() {
  // Made on first use, never by a static initialiser.
  static TFormatSettings settings;
  return settings;
}

}  // namespace platform
