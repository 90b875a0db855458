/*
 * Converts between the day-count TDateTime, calendar and clock parts, and text. Encoding goes
 * through DaysFromCivil and a millisecond fraction. Decoding goes through Split, which rejects
 * values outside years 1..9999, then through CivilFromDays into a TParts record; the Decode*
 * functions and the picture formatter both read that record. Formatting walks a picture with
 * AppendPicture, which recurses into the TFormatSettings format strings for c, t, tt, ddddd and
 * dddddd. Parsing runs a TScanner over the text: ScanDate and ScanTime consume numbers and
 * separators, and each TryStr* function succeeds only when nothing but blanks remains.
 */
#include "DateTime.h"

#include <cmath>
#include <ctime>

#include "Exception.h"
#include "Format.h"
#include "SysUtils.h"

namespace platform {

namespace {

constexpr const char* SDateEncodeError = "Invalid argument to date encode";
constexpr const char* STimeEncodeError = "Invalid argument to time encode";

// 1970-01-01 as a TDateTime.
constexpr int64_t UnixDateDelta = 25569;
// The dates of 0001-01-01 and 9999-12-31.
constexpr int64_t MinDateTimeDays = -693593;
constexpr int64_t MaxDateTimeDays = 2958465;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so the leap day is the
  // last day of a year and needs no special case.
  y -= m <= 2;
  // The division is floored for negative years, so that yoe stays in 0..399 within its 400-year
  // era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0..365; for 1 March (m 3, d 1) it is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day of the era: 365 a year, plus one for every fourth year, less one for every hundredth.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: turns days since 1970-01-01, negative ones too, back into year, month
// and day using the same 400-year eras and March-based years.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era, 0..399, found after removing the leap days already passed before dividing by
  // 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1..12; January and February then belong to the next
  // year, which the last line adds.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// All fields of one TDateTime; all zeros stand for a value that Split rejected. DayOfWeek runs
// from 1 for Sunday to 7 for Saturday.
struct TParts {
  uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  int DayOfWeek = 0;
};

// Splits into whole days and milliseconds of the day; a fraction that rounds
// to a whole day moves to the next day instead of giving 24:00.
bool Split(TDateTime dt, int64_t& days, int64_t& msOfDay) {
  // The bounds lie one day beyond the extremes so that fractions of the first and last days pass;
  // the final check on days catches rounding past them, such as MaxDateTimeDays + 0.9999999999
  // rounding up to a day too many.
  if (!std::isfinite(dt) || dt <= static_cast<double>(MinDateTimeDays - 1) ||
      dt >= static_cast<double>(MaxDateTimeDays + 1))
    return false;
  // The code works on the magnitude so that a negative value's fraction is still the time of day:
  // -1.25 gives total 108000000, then days 1 (made -1) and msOfDay 21600000, which is 6:00.
  const auto total = static_cast<int64_t>(std::llround(std::fabs(dt) * MSecsPerDay));
  days = total / MSecsPerDay;
  msOfDay = total % MSecsPerDay;
  if (dt < 0) days = -days;
  return days >= MinDateTimeDays && days <= MaxDateTimeDays;
}

TParts Decode(TDateTime dt) {
  TParts p;
  int64_t days, ms;
  // A rejected value leaves all parts zero, Month and DayOfWeek included; the formatter's name
  // lookups check for that.
  if (!Split(dt, days, ms)) return p;
  int64_t y;
  unsigned m, d;
  // TDateTime day 25569 is 1970-01-01, so subtracting it gives the day count that CivilFromDays
  // expects.
  CivilFromDays(days - UnixDateDelta, y, m, d);
  p.Year = static_cast<uint16_t>(y);
  p.Month = static_cast<uint16_t>(m);
  p.Day = static_cast<uint16_t>(d);
  // For example, ms 45296789 splits into 12 h, 34 min, 56 s and 789 ms.
  p.Hour = static_cast<uint16_t>(ms / 3600000);
  p.Min = static_cast<uint16_t>(ms / 60000 % 60);
  p.Sec = static_cast<uint16_t>(ms / 1000 % 60);
  p.MSec = static_cast<uint16_t>(ms % 1000);
  // 1970-01-01 was a Thursday: there days - UnixDateDelta is 0, adding 4 gives 4, and adding 1
  // gives 5, which is Thursday when Sunday is 1. The second modulo keeps earlier days
  // non-negative.
  p.DayOfWeek = static_cast<int>(((days - UnixDateDelta + 4) % 7 + 7) % 7) + 1;
  return p;
}

// Pads with zeros on the left up to minDigits but never truncates: Digits(5, 2) is "05", while
// Digits(123, 2) stays "123".
std::string Digits(unsigned value, int minDigits) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < minDigits) text.insert(0, static_cast<size_t>(minDigits) - text.size(), '0');
  return text;
}

// Upper-cases ASCII letters only, so tokens and words compare without any locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// word must be upper-case, as every caller passes it; running off the end of s counts as a
// mismatch.
bool StartsWithText(const std::string& s, size_t at, const char* word) {
  for (size_t k = 0; word[k]; ++k)
    if (at + k >= s.size() || Upper(s[at + k]) != word[k]) return false;
  return true;
}

// Nested pictures (c, ddddd, t ...) expand only this deep, so a setting that
// names itself cannot recurse without end.
constexpr int MaxPictureDepth = 2;

// Each run of one letter, of either case, is a single token. lastToken keeps the previous letter
// run so that m after h can mean minutes, and depth limits recursion through the settings' own
// pictures.
void AppendPicture(std::string& out, const std::string& pic, const TParts& p,
                   const TFormatSettings& fs, int depth) {
  if (depth >= MaxPictureDepth) return;
  char lastToken = 0;
  size_t i = 0;
  while (i < pic.size()) {
    const char c = pic[i];
    const char token = Upper(c);
    // Non-letters do not update lastToken, so in "hh:mm" the colon leaves H as the last token and
    // mm prints minutes.
    if (!((token >= 'A' && token <= 'Z'))) {
      if (c == '\'' || c == '"') {
        const size_t close = pic.find(c, i + 1);
        // An unclosed quote copies the rest of the picture as text.
        const size_t end = close == std::string::npos ? pic.size() : close;
        out.append(pic, i + 1, end - i - 1);
        i = end + 1;
        continue;
      }
      if (c == '/')
        out += fs.DateSeparator;
      else if (c == ':')
        out += fs.TimeSeparator;
      else
        out += c;
      ++i;
      continue;
    }
    size_t count = 1;
    while (i + count < pic.size() && Upper(pic[i + count]) == token) ++count;
    switch (token) {
      case 'Y':
        // y and yy give the last two digits (year 7 gives "07"); three or more y give four digits.
        out += count <= 2 ? Digits(p.Year % 100u, 2) : Digits(p.Year, 4);
        i += count;
        break;
      case 'M':
        // m or mm right after an hour run, with only non-letters between, is minutes; mmm and mmmm
        // are always month names.
        if (lastToken == 'H' && count <= 2) {
          out += Digits(p.Min, static_cast<int>(count));
        } else if (count <= 2) {
          out += Digits(p.Month, static_cast<int>(count));
        } else if (p.Month >= 1) {
          out += count == 3 ? fs.ShortMonthNames[p.Month - 1u] : fs.LongMonthNames[p.Month - 1u];
        }
        i += count;
        break;
      case 'D':
        // d and dd give the day number, ddd and dddd the day names, ddddd the short date and six
        // or more d the long date.
        if (count <= 2)
          out += Digits(p.Day, static_cast<int>(count));
        else if (count <= 4 && p.DayOfWeek >= 1)
          out += count == 3 ? fs.ShortDayNames[p.DayOfWeek - 1u] : fs.LongDayNames[p.DayOfWeek - 1u];
        else if (count == 5)
          AppendPicture(out, fs.ShortDateFormat, p, fs, depth + 1);
        else if (count > 5)
          AppendPicture(out, fs.LongDateFormat, p, fs, depth + 1);
        i += count;
        break;
      case 'H': {
        // The 12-hour clock applies when an am/pm marker comes before the next hour.
        bool twelve = false;
        bool quoted = false;
        char quote = 0;
        // The search skips quoted text and stops at the first A or H. An A that starts none of the
        // three markers ends the search with the 24-hour clock kept.
        for (size_t k = i + count; k < pic.size(); ++k) {
          const char q = pic[k];
          if (quoted) {
            if (q == quote) quoted = false;
            continue;
          }
          if (q == '\'' || q == '"') {
            quoted = true;
            quote = q;
          } else if (Upper(q) == 'A') {
            twelve = StartsWithText(pic, k, "AM/PM") || StartsWithText(pic, k, "A/P") ||
                     StartsWithText(pic, k, "AMPM");
            break;
          } else if (Upper(q) == 'H') {
            break;
          }
        }
        unsigned hour = p.Hour;
        // Hours 0 and 12 both show as 12; 13 shows as 1.
        if (twelve) hour = hour % 12 == 0 ? 12 : hour % 12;
        // h gives no padding; hh and any longer run give two digits.
        out += Digits(hour, count == 1 ? 1 : 2);
        i += count;
        break;
      }
      case 'N':
        out += Digits(p.Min, count == 1 ? 1 : 2);
        i += count;
        break;
      case 'S':
        out += Digits(p.Sec, count == 1 ? 1 : 2);
        i += count;
        break;
      case 'Z':
        // z gives up to three digits without padding; zz and any longer run give exactly three.
        out += Digits(p.MSec, count == 1 ? 1 : 3);
        i += count;
        break;
      case 'T':
        AppendPicture(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, p, fs, depth + 1);
        i += count;
        break;
      case 'C':
        AppendPicture(out, fs.ShortDateFormat, p, fs, depth + 1);
        // The time is left out only when every part is zero, that is at midnight to the
        // millisecond.
        if (p.Hour || p.Min || p.Sec || p.MSec) {
          out += ' ';
          AppendPicture(out, fs.LongTimeFormat, p, fs, depth + 1);
        }
        // Only one c is consumed per step, so "cc" writes the date and time twice.
        i += 1;
        break;
      case 'A': {
        const bool pm = p.Hour >= 12;
        if (StartsWithText(pic, i, "AM/PM")) {
          // am/pm copies the marker's own letters, keeping their case: "am/pm" at 14:00 writes
          // "pm".
          out.append(pic, pm ? i + 3 : i, 2);
          i += 5;
        } else if (StartsWithText(pic, i, "A/P")) {
          // a/p likewise writes the picture's own a or p.
          out += pic[pm ? i + 2 : i];
          i += 3;
        } else if (StartsWithText(pic, i, "AMPM")) {
          // ampm writes the settings' strings instead of the picture's letters.
          out += pm ? fs.TimePMString : fs.TimeAMString;
          i += 4;
        } else {
          // A lone a that starts no marker is copied as text.
          out += c;
          i += 1;
        }
        break;
      }
      // Any other letter, such as e, is copied one at a time, and the run count is ignored.
      default:
        out += c;
        i += 1;
        break;
    }
    lastToken = token;
  }
}

// ---- Parsing ---------------------------------------------------------------------

struct TScanner {
  // The scanner keeps a reference, so the text must outlive it; Pos only moves forward.
  const std::string& S;
  size_t Pos = 0;

  // Only spaces count as blanks. Every read skips them first, so "1 / 2" parses like "1/2".
  void SkipBlanks() {
    while (Pos < S.size() && S[Pos] == ' ') ++Pos;
  }
  bool AtEnd() {
    SkipBlanks();
    return Pos >= S.size();
  }
  // Up to four digits, so that no number can overflow.
  bool Number(unsigned& value, int& digits) {
    SkipBlanks();
    value = 0;
    digits = 0;
    while (Pos < S.size() && S[Pos] >= '0' && S[Pos] <= '9') {
      // A fifth digit fails the number, which keeps value at 9999 or below.
      if (++digits > 4) return false;
      value = value * 10 + static_cast<unsigned>(S[Pos++] - '0');
    }
    return digits > 0;
  }
  bool Char(char c) {
    SkipBlanks();
    if (Pos < S.size() && S[Pos] == c) {
      ++Pos;
      return true;
    }
    return false;
  }
  bool Word(const std::string& word) {
    SkipBlanks();
    // An empty word never matches, so an empty TimeAMString falls through to the literal AM.
    if (word.empty() || S.size() - Pos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (Upper(S[Pos + k]) != Upper(word[k])) return false;
    Pos += word.size();
    return true;
  }
};

enum class TDateOrder { MDY, DMY, YMD };

// The first d, m or y found outside quotes decides the order: "dd/mm/yyyy" is DMY and "yyyy-mm-dd"
// is YMD. An unclosed quote stops the search, and a picture with none of these letters counts as
// MDY.
TDateOrder DateOrderOf(const std::string& picture) {
  for (size_t i = 0; i < picture.size(); ++i) {
    const char c = Upper(picture[i]);
    if (c == '\'' || c == '"') {
      const size_t close = picture.find(picture[i], i + 1);
      if (close == std::string::npos) break;
      i = close;
    } else if (c == 'D') {
      return TDateOrder::DMY;
    } else if (c == 'Y') {
      return TDateOrder::YMD;
    } else if (c == 'M') {
      return TDateOrder::MDY;
    }
  }
  return TDateOrder::MDY;
}

// Reads the current date only to learn the year.
uint16_t CurrentYear() {
  uint16_t year, month, day;
  DecodeDate(Now(), year, month, day);
  return year;
}

bool ScanDate(TScanner& sc, const TFormatSettings& fs, TDateTime& date) {
  unsigned n1, n2, n3 = 0;
  int l1, l2, l3 = 0;
  // A date needs at least two numbers joined by the separator.
  if (!sc.Number(n1, l1) || !sc.Char(fs.DateSeparator) || !sc.Number(n2, l2)) return false;
  const TDateOrder order = DateOrderOf(fs.ShortDateFormat);
  unsigned y, m, d;
  int yearDigits;
  if (sc.Char(fs.DateSeparator)) {
    if (!sc.Number(n3, l3)) return false;
    switch (order) {
      case TDateOrder::MDY: y = n3, yearDigits = l3, m = n1, d = n2; break;
      case TDateOrder::DMY: y = n3, yearDigits = l3, d = n1, m = n2; break;
      // Only YMD takes the year from the first number.
      default: y = n1, yearDigits = l1, m = n2, d = n3; break;
    }
    // For two-digit years with a current year of 2050 and a window of 50, the base is 2000 and 30
    // becomes 2030. With a window of 60 the base is 1990, so 30 first becomes 1930, which is below
    // 1990, and 100 is added to give 2030. A window of 0 always keeps the current century.
    if (yearDigits <= 2) {
      const int centuryBase = CurrentYear() - fs.TwoDigitYearCenturyWindow;
      y += static_cast<unsigned>(centuryBase / 100 * 100);
      if (fs.TwoDigitYearCenturyWindow > 0 && static_cast<int>(y) < centuryBase) y += 100;
    }
  } else {
    // With only two numbers, YMD and MDY both read month then day.
    y = CurrentYear();
    if (order == TDateOrder::DMY)
      d = n1, m = n2;
    else
      m = n1, d = n2;
  }
  // Years above 9999, such as a two-digit year moved into a later century, fail here.
  if (y > 9999) return false;
  return TryEncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), date);
}

bool ScanTime(TScanner& sc, const TFormatSettings& fs, TDateTime& time) {
  unsigned hour, min = 0, sec = 0, msec = 0;
  int digits;
  // A bare hour is accepted only with an am/pm marker: "5 PM" parses, but "5" alone does not.
  if (!sc.Number(hour, digits)) return false;
  bool hasMinutes = false;
  if (sc.Char(fs.TimeSeparator)) {
    if (!sc.Number(min, digits)) return false;
    hasMinutes = true;
    if (sc.Char(fs.TimeSeparator)) {
      if (!sc.Number(sec, digits)) return false;
      if (sc.Char(fs.DecimalSeparator)) {
        if (!sc.Number(msec, digits) || digits > 3) return false;
        // The fraction is scaled to three digits of milliseconds: ".5" is 500 and ".05" is 50,
        // while more than three digits fail.
        for (; digits < 3; ++digits) msec *= 10;
      }
    }
  }
  int half = -1;
  // The settings' strings are tried before the literal AM and PM, each compared without regard to
  // case.
  if (sc.Word(fs.TimeAMString) || sc.Word("AM"))
    half = 0;
  else if (sc.Word(fs.TimePMString) || sc.Word("PM"))
    half = 1;
  if (half < 0 && !hasMinutes) return false;
  if (half >= 0) {
    if (hour == 0 || hour > 12) return false;
    // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
    hour = hour % 12 + (half == 1 ? 12 : 0);
  }
  if (hour > 23 || min > 59 || sec > 59) return false;
  return TryEncodeTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(min),
                       static_cast<uint16_t>(sec), static_cast<uint16_t>(msec), time);
}

// A negative date counts back in days while its time still runs forward through the day, so the
// time is subtracted: date -1 with 6:00 (0.25) gives -1.25.
TDateTime Combine(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

}  // namespace

TDateTime Date() { return std::trunc(Now()); }

TDateTime Time() {
  const TDateTime now = Now();
  // What remains after the whole days are dropped is the time of day.
  return now - std::trunc(now);
}

bool IsLeapYear(uint16_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint16_t DaysInAMonth(uint16_t year, uint16_t month) {
  static const uint16_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // February gains a day in leap years; any month outside 1..12 gives 0.
  return static_cast<uint16_t>(days[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0));
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date) {
  // An invalid month makes DaysInAMonth return 0, so every day fails.
  if (year < 1 || year > 9999 || day < 1 || day > DaysInAMonth(year, month)) return false;
  // 1970-01-01 gives 0 + 25569.
  date = static_cast<TDateTime>(DaysFromCivil(year, month, day) + UnixDateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time) {
  if (hour > 23 || min > 59 || sec > 59 || msec > 999) return false;
  // 12:00:00.000 gives 43200000 / 86400000 = 0.5.
  time = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  TDateTime dt;
  // On failure dt is never read; the exception carries the fixed text.
  if (!TryEncodeDate(year, month, day, dt)) throw EConvertError(SDateEncodeError);
  return dt;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
  TDateTime dt;
  if (!TryEncodeTime(hour, min, sec, msec, dt)) throw EConvertError(STimeEncodeError);
  return dt;
}

void DecodeDate(TDateTime date, uint16_t& year, uint16_t& month, uint16_t& day) {
  const TParts p = Decode(date);
  year = p.Year;
  month = p.Month;
  day = p.Day;
}

void DecodeTime(TDateTime time, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  const TParts p = Decode(time);
  hour = p.Hour;
  min = p.Min;
  sec = p.Sec;
  msec = p.MSec;
}

int DayOfWeek(TDateTime date) { return Decode(date).DayOfWeek; }

std::string FormatDateTime(const std::string& picture, TDateTime dt, const TFormatSettings& settings) {
  // A value that is no date of years 1..9999 has no text; shown as zeros it
  // would pass for one.
  int64_t days, ms;
  if (!Split(dt, days, ms))
    throw EConvertError(Format(PlatformTexts::SInvalidDateTime, {FloatToStr(dt, TFormatSettings::Invariant())}));
  std::string out;
  // Depth starts at 0, so the formats named by c, t, ddddd and dddddd expand, but nothing nested
  // inside them does.
  AppendPicture(out, picture.empty() ? std::string("c") : picture, Decode(dt), settings, 0);
  return out;
}

std::string FormatDateTime(const std::string& picture, TDateTime dt) {
  return FormatDateTime(picture, dt, FormatSettings());
}

std::string DateTimeToStr(TDateTime dt, const TFormatSettings& settings) {
  return FormatDateTime("c", dt, settings);
}
std::string DateTimeToStr(TDateTime dt) { return DateTimeToStr(dt, FormatSettings()); }
std::string DateToStr(TDateTime dt, const TFormatSettings& settings) {
  return FormatDateTime("ddddd", dt, settings);
}
std::string DateToStr(TDateTime dt) { return DateToStr(dt, FormatSettings()); }
std::string TimeToStr(TDateTime dt, const TFormatSettings& settings) {
  // tt gives the long time format.
  return FormatDateTime("tt", dt, settings);
}
std::string TimeToStr(TDateTime dt) { return TimeToStr(dt, FormatSettings()); }

bool TryStrToDate(const std::string& s, TDateTime& value, const TFormatSettings& settings) {
  TScanner sc{s};
  TDateTime date;
  // Trailing blanks are allowed and anything else fails; value stays unchanged on failure.
  if (!ScanDate(sc, settings, date) || !sc.AtEnd()) return false;
  value = date;
  return true;
}

bool TryStrToTime(const std::string& s, TDateTime& value, const TFormatSettings& settings) {
  TScanner sc{s};
  TDateTime time;
  if (!ScanTime(sc, settings, time) || !sc.AtEnd()) return false;
  value = time;
  return true;
}

bool TryStrToDateTime(const std::string& s, TDateTime& value, const TFormatSettings& settings) {
  TScanner sc{s};
  TDateTime date;
  // A date may stand alone or be followed by a time. Otherwise the whole text is parsed again from
  // its start as a time alone, so "12:30" gives just the fraction.
  if (ScanDate(sc, settings, date)) {
    TDateTime time = 0;
    if (sc.AtEnd() || (ScanTime(sc, settings, time) && sc.AtEnd())) {
      value = Combine(date, time);
      return true;
    }
  }
  return TryStrToTime(s, value, settings);
}

bool TryStrToDate(const std::string& s, TDateTime& value) { return TryStrToDate(s, value, FormatSettings()); }
bool TryStrToTime(const std::string& s, TDateTime& value) { return TryStrToTime(s, value, FormatSettings()); }
bool TryStrToDateTime(const std::string& s, TDateTime& value) {
  return TryStrToDateTime(s, value, FormatSettings());
}

TDateTime StrToDate(const std::string& s, const TFormatSettings& settings) {
  TDateTime v;
  // The message quotes the whole input text.
  if (!TryStrToDate(s, v, settings)) throw EConvertError(Format(PlatformTexts::SInvalidDate, {s}));
  return v;
}

TDateTime StrToTime(const std::string& s, const TFormatSettings& settings) {
  TDateTime v;
  if (!TryStrToTime(s, v, settings)) throw EConvertError(Format(PlatformTexts::SInvalidTime, {s}));
  return v;
}

TDateTime StrToDateTime(const std::string& s, const TFormatSettings& settings) {
  TDateTime v;
  if (!TryStrToDateTime(s, v, settings)) throw EConvertError(Format(PlatformTexts::SInvalidDateTime, {s}));
  return v;
}

TDateTime StrToDate(const std::string& s) { return StrToDate(s, FormatSettings()); }
TDateTime StrToTime(const std::string& s) { return StrToTime(s, FormatSettings()); }
TDateTime StrToDateTime(const std::string& s) { return StrToDateTime(s, FormatSettings()); }

}  // namespace platform
