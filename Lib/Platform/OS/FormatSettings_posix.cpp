#include "FormatSettings.h"

#include <climits>
#include <clocale>
#include <langinfo.h>
#include <locale.h>

#include <map>
#include <mutex>
#include <string>

namespace platform {

namespace {

// A separator is one byte in the settings; the blanks that some UTF-8 locales
// use between thousands (no-break and narrow no-break space) become a plain space.
char SeparatorOf(const char* text, char fallback) {
  const std::string s = text ? text : "";
  if (s.size() == 1) return s[0];
  if (s == "\xC2\xA0" || s == "\xE2\x80\xAF" || s == "\xE2\x80\x89") return ' ';
  return fallback;
}

struct TConvertedFormat {
  std::string Format;
  char Separator = 0;
};

// Turns a C library date or time format ("%d.%m.%Y", "%H:%M:%S") into the
// platform's picture ("dd/mm/yyyy", "hh:nn:ss"). The first punctuation
// between two fields becomes the separator that the picture writes as `sepToken`.
// With dropTime, time fields and the literal text just before each are left out.
TConvertedFormat ConvertCFormat(const std::string& c, char sepToken, bool longNames,
                                bool dropTime) {
  TConvertedFormat out;
  std::string pendingLiteral;
  auto flushLiteral = [&] {
    for (char ch : pendingLiteral) {
      const bool isLetter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      const bool isPunct = !isLetter && ch != ' ' && static_cast<unsigned char>(ch) < 0x80 &&
                           ch != '"' && ch != '\'';
      if (isPunct && sepToken && !out.Format.empty()) {
        if (out.Separator == 0) out.Separator = ch;
        if (ch == out.Separator) {
          out.Format += sepToken;
          continue;
        }
      }
      if (isLetter || ch == '/' || ch == ':' || ch == '"') {
        out.Format += ch == '"' ? std::string("'\"'") : std::string("\"") + ch + "\"";
      } else {
        out.Format += ch;
      }
    }
    pendingLiteral.clear();
  };
  auto field = [&](const std::string& picture) {
    flushLiteral();
    out.Format += picture;
  };
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '%' || i + 1 >= c.size()) {
      pendingLiteral += c[i];
      continue;
    }
    ++i;
    bool noPad = false;
    while (i < c.size() && (c[i] == '-' || c[i] == '_' || c[i] == '0' || c[i] == '^' ||
                            c[i] == '#' || c[i] == 'E' || c[i] == 'O')) {
      if (c[i] == '-') noPad = true;
      ++i;
    }
    if (i >= c.size()) break;
    const char conv = c[i];
    const bool timeField = std::string("HkIlMSpPrRTZz").find(conv) != std::string::npos;
    if (dropTime && timeField) {
      pendingLiteral.clear();
      continue;
    }
    switch (conv) {
      case 'd': field(noPad ? "d" : "dd"); break;
      case 'e': field("d"); break;
      case 'm': field(noPad ? "m" : "mm"); break;
      case 'y': field("yy"); break;
      case 'Y': field("yyyy"); break;
      case 'a': field(longNames ? "dddd" : "ddd"); break;
      case 'A': field("dddd"); break;
      case 'b':
      case 'h': field(longNames ? "mmmm" : "mmm"); break;
      case 'B': field("mmmm"); break;
      case 'H':
      case 'I': field(noPad ? "h" : "hh"); break;
      case 'k':
      case 'l': field("h"); break;
      case 'M': field("nn"); break;
      case 'S': field("ss"); break;
      case 'p':
      case 'P': field("AMPM"); break;
      case 'T': field(sepToken == ':' ? "hh:nn:ss" : "hh\":\"nn\":\"ss"); break;
      case 'R': field(sepToken == ':' ? "hh:nn" : "hh\":\"nn"); break;
      case 'F': field("yyyy-mm-dd"); break;
      case 'D': field("mm/dd/yy"); break;
      case '%': pendingLiteral += '%'; break;
      default: break;
    }
    if ((conv == 'T' || conv == 'R') && out.Separator == 0) out.Separator = ':';
    if (conv == 'D' && out.Separator == 0) out.Separator = '/';
  }
  if (!dropTime) flushLiteral();
  while (!out.Format.empty() && (out.Format.back() == ' ' || out.Format.back() == ','))
    out.Format.pop_back();
  return out;
}

// The long time picture without its seconds and the separator before them.
std::string WithoutSeconds(const std::string& picture) {
  const size_t s = picture.find("ss");
  if (s == std::string::npos) return picture;
  size_t from = s;
  while (from > 0 && picture[from - 1] != 'n') --from;
  return picture.substr(0, from) + picture.substr(s + 2);
}

uint8_t NegCurrFormatOf(int precedes, int space, int signPosn, uint8_t fallback) {
  static const uint8_t table[2][2][5] = {
      // symbol after the number: no space, space
      {{4, 5, 7, 6, 7}, {15, 8, 10, 13, 10}},
      // symbol before the number: no space, space
      {{0, 1, 3, 1, 2}, {14, 9, 11, 9, 12}},
  };
  if (precedes == CHAR_MAX || space == CHAR_MAX || signPosn == CHAR_MAX || signPosn < 0 ||
      signPosn > 4)
    return fallback;
  return table[precedes ? 1 : 0][space ? 1 : 0][signPosn];
}

// A locale of that name, loaded once and kept for the whole process. Freed,
// the user's locale had its files unmapped here and mapped again at once by
// the GUI's own setlocale: about a millisecond of every program start.
locale_t LoadedLocale(const std::string& name) {
  static std::mutex lock;
  // Never destroyed, so the kept locales stay reachable until the end.
  static auto* loaded = new std::map<std::string, locale_t>;
  std::lock_guard<std::mutex> guard(lock);
  const auto [at, added] = loaded->emplace(name, static_cast<locale_t>(nullptr));
  if (added) at->second = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  return at->second;
}

}  // namespace

TFormatSettings TFormatSettings::Create(const std::string& localeName) {
  TFormatSettings fs;
  locale_t loc = LoadedLocale(localeName);
  if (!loc) loc = LoadedLocale("C");
  if (!loc) return fs;
  // localeconv reads the calling thread's locale; switching it only for this
  // thread and only here leaves the process's C locale (and printf) alone.
  const locale_t previous = uselocale(loc);
  const lconv* lc = localeconv();
  fs.DecimalSeparator = SeparatorOf(lc->decimal_point, fs.DecimalSeparator);
  fs.ThousandSeparator = SeparatorOf(lc->thousands_sep, fs.ThousandSeparator);
  if (fs.ThousandSeparator == fs.DecimalSeparator) fs.ThousandSeparator = ' ';
  if (lc->currency_symbol && *lc->currency_symbol) fs.CurrencyString = lc->currency_symbol;
  if (lc->frac_digits != CHAR_MAX && lc->frac_digits >= 0 && lc->frac_digits <= 18)
    fs.CurrencyDecimals = static_cast<uint8_t>(lc->frac_digits);
  if (lc->p_cs_precedes != CHAR_MAX && lc->p_sep_by_space != CHAR_MAX)
    fs.CurrencyFormat = static_cast<uint8_t>((lc->p_cs_precedes ? 0 : 1) + (lc->p_sep_by_space ? 2 : 0));
  fs.NegCurrFormat =
      NegCurrFormatOf(lc->n_cs_precedes, lc->n_sep_by_space, lc->n_sign_posn, fs.NegCurrFormat);
  uselocale(previous);

  const TConvertedFormat shortDate = ConvertCFormat(nl_langinfo_l(D_FMT, loc), '/', false, false);
  if (!shortDate.Format.empty()) fs.ShortDateFormat = shortDate.Format;
  if (shortDate.Separator) fs.DateSeparator = shortDate.Separator;
  const TConvertedFormat longDate = ConvertCFormat(nl_langinfo_l(D_T_FMT, loc), 0, true, true);
  if (!longDate.Format.empty()) fs.LongDateFormat = longDate.Format;
  const TConvertedFormat longTime = ConvertCFormat(nl_langinfo_l(T_FMT, loc), ':', false, false);
  if (!longTime.Format.empty()) {
    fs.LongTimeFormat = longTime.Format;
    fs.ShortTimeFormat = WithoutSeconds(longTime.Format);
  }
  if (longTime.Separator) fs.TimeSeparator = longTime.Separator;
  const std::string am = nl_langinfo_l(AM_STR, loc);
  const std::string pm = nl_langinfo_l(PM_STR, loc);
  if (!am.empty() && !pm.empty()) {
    fs.TimeAMString = am;
    fs.TimePMString = pm;
  }
  for (int i = 0; i < 12; ++i) {
    const std::string shortName = nl_langinfo_l(static_cast<nl_item>(ABMON_1 + i), loc);
    const std::string longName = nl_langinfo_l(static_cast<nl_item>(MON_1 + i), loc);
    if (!shortName.empty()) fs.ShortMonthNames[i] = shortName;
    if (!longName.empty()) fs.LongMonthNames[i] = longName;
  }
  for (int i = 0; i < 7; ++i) {
    const std::string shortName = nl_langinfo_l(static_cast<nl_item>(ABDAY_1 + i), loc);
    const std::string longName = nl_langinfo_l(static_cast<nl_item>(DAY_1 + i), loc);
    if (!shortName.empty()) fs.ShortDayNames[i] = shortName;
    if (!longName.empty()) fs.LongDayNames[i] = longName;
  }
  return fs;
}

}  // namespace platform
