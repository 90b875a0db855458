#include "SysUtils.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace platform {

namespace {

// Unicode case mapping from the C library's UTF-8 locale, fixed so that the
// user's locale never changes how texts fold.
locale_t CaseLocale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

locale_t NumericCLocale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t MapCase(char32_t cp, bool upper) {
  const locale_t loc = CaseLocale();
  if (!loc) return cp;
  const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
  return static_cast<char32_t>(mapped);
}

}  // namespace

char32_t AnsiUpperChar(char32_t cp) { return MapCase(cp, true); }
char32_t AnsiLowerChar(char32_t cp) { return MapCase(cp, false); }

bool StrToLongDoubleC(const std::string& text, long double& value) {
  const locale_t loc = NumericCLocale();
  if (!loc) return false;
  errno = 0;
  const long double v = strtold_l(text.c_str(), nullptr, loc);
  // Too large is an error; too small is the nearest value, zero included.
  if (errno == ERANGE && std::isinf(v)) return false;
  value = v;
  return true;
}

}  // namespace platform
