// The platform's string and number helpers. Texts are UTF-8 bytes; positions
// and counts are 1-based byte positions as on the platform.
#pragma once

#include "QuorbExport.h"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "Exception.h"
#include "FormatSettings.h"

QUORB_BEGIN_API
namespace platform {

// ---- Case and comparison -------------------------------------------------
// The plain forms fold only A-Z/a-z; the Ansi forms fold every Unicode letter
// of the UTF-8 text (č ↔ Č), independent of the user's locale, and keep the
// bytes of every character they leave unchanged (invalid bytes included).
// Comparisons give <0, 0 or >0.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
int CompareStr(const std::string& a, const std::string& b);
int CompareText(const std::string& a, const std::string& b);
bool SameStr(const std::string& a, const std::string& b);
bool SameText(const std::string& a, const std::string& b);

std::string AnsiUpperCase(const std::string& s);
std::string AnsiLowerCase(const std::string& s);
// Orders by letter first and puts a lower-case letter before its capital, as
// the platform's word-sort comparison does ("a" < "A" < "b").
int AnsiCompareStr(const std::string& a, const std::string& b);
int AnsiCompareText(const std::string& a, const std::string& b);
bool AnsiSameStr(const std::string& a, const std::string& b);
bool AnsiSameText(const std::string& a, const std::string& b);

// ---- Substrings ------------------------------------------------------------
// Characters with codes up to 32 (blanks and control characters) are trimmed.
std::string Trim(const std::string& s);
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);
// Index below 1 counts as 1; Index past the end or a negative Count gives "";
// a Count reaching past the end is cut there.
std::string Copy(const std::string& s, int index, int count);
// 1-based position of the first sub at or after offset; 0 when absent or sub is empty.
int Pos(const std::string& sub, const std::string& s, int offset = 1);
int AnsiPos(const std::string& sub, const std::string& s);

enum TReplaceFlag : unsigned { rfReplaceAll = 1u, rfIgnoreCase = 2u };
using TReplaceFlags = unsigned;
// rfIgnoreCase compares with the Unicode folding of AnsiUpperCase; the text
// between the matches keeps its bytes. An empty oldPattern changes nothing.
std::string StringReplace(const std::string& s, const std::string& oldPattern,
                          const std::string& newPattern, TReplaceFlags flags);

// ---- Integers --------------------------------------------------------------
std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
std::string IntToHexBits(uint64_t value, int digits);
// At least `digits` upper-case hex digits; a negative value shows the two's
// complement in the width of its type (8 digits for 32 bits, 16 for 64).
template <std::integral T>
std::string IntToHex(T value, int digits) {
  if constexpr (sizeof(T) <= 4)
    return IntToHexBits(static_cast<uint32_t>(value), digits);
  else
    return IntToHexBits(static_cast<uint64_t>(value), digits);
}
// Leading blanks, an optional sign, then decimal digits or hex digits behind
// "$" or "0x"; nothing may follow. Out of range or malformed text raises
// EConvertError "'...' is not a valid integer value". Hex text may use every
// bit of the type ("$FFFFFFFF" is -1).
int StrToInt(const std::string& s);
int64_t StrToInt64(const std::string& s);
int StrToIntDef(const std::string& s, int def);
int64_t StrToInt64Def(const std::string& s, int64_t def);
bool TryStrToInt(const std::string& s, int& value);
bool TryStrToInt64(const std::string& s, int64_t& value);

// ---- Floating point (long double is the platform's Extended) ---------------
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// ffGeneral: shortest of fixed and scientific with `precision` significant
// digits (scientific below 0.00001 or with more integer digits than that), the
// exponent at least `digits` digits. ffExponent: "d.dddE+ddd" with `precision`
// digits. ffFixed / ffNumber / ffCurrency: `digits` decimals; ffNumber and
// ffCurrency group thousands, ffCurrency adds CurrencyString in the settings'
// layout. Halves round away from zero. NaN and infinities give "NAN", "INF", "-INF".
std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits);
std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& settings);
// ffGeneral with 15 digits.
std::string FloatToStr(long double value);
std::string FloatToStr(long double value, const TFormatSettings& settings);
// A picture of "0" and "#" digit places, the first "." as decimal separator,
// "," for thousands, "E+"/"E-" for an exponent, quoted literal text, and up
// to three sections "positive;negative;zero".
std::string FormatFloat(const std::string& picture, long double value);
std::string FormatFloat(const std::string& picture, long double value,
                        const TFormatSettings& settings);
// Blanks around, an optional sign, digits with the settings' decimal separator
// and an optional exponent. Failure raises EConvertError
// "'...' is not a valid floating point value".
long double StrToFloat(const std::string& s);
long double StrToFloat(const std::string& s, const TFormatSettings& settings);
long double StrToFloatDef(const std::string& s, long double def);
long double StrToFloatDef(const std::string& s, long double def, const TFormatSettings& settings);
bool TryStrToFloat(const std::string& s, long double& value);
bool TryStrToFloat(const std::string& s, long double& value, const TFormatSettings& settings);
bool TryStrToFloat(const std::string& s, double& value);
bool TryStrToFloat(const std::string& s, double& value, const TFormatSettings& settings);

// ---- Currency: a 64-bit integer counting ten-thousandths --------------------
using Currency = int64_t;
inline constexpr Currency CurrencyScale = 10000;
long double CurrToFloat(Currency value);
// Rounds to the nearest ten-thousandth; out of range raises EConvertError.
Currency FloatToCurr(long double value);
// Up to four decimals, trailing zeros dropped ("12.5").
std::string CurrToStr(Currency value);
std::string CurrToStr(Currency value, const TFormatSettings& settings);
Currency StrToCurr(const std::string& s);
Currency StrToCurr(const std::string& s, const TFormatSettings& settings);
bool TryStrToCurr(const std::string& s, Currency& value);
bool TryStrToCurr(const std::string& s, Currency& value, const TFormatSettings& settings);

// Wide (UTF-16) text and the 8-bit (UTF-8) text of the same characters.
// A lone surrogate, or bytes that start no valid UTF-8 character, become
// U+FFFD.
std::string WideStringToString(std::u16string_view s);
std::u16string StringToWideString(const std::string& s);

// Appends the UTF-8 bytes of one code point.
void AppendUtf8(std::string& out, char32_t cp);
// Length (1 to 4) of the well-formed UTF-8 sequence at s[i], with its code
// point in cp; 0 when the byte there starts none (overlong forms and
// surrogates included). i must be below s.size().
std::size_t DecodeUtf8(const std::string& s, std::size_t i, char32_t& cp);
// One character as AnsiUpperCase and AnsiLowerCase fold it (Unicode simple
// case mapping, independent of the user's locale).
char32_t AnsiUpperChar(char32_t cp);
char32_t AnsiLowerChar(char32_t cp);
// The C library's conversion of a decimal text in the C locale's form
// ("-1.5e3"); false when the value is too large.
bool StrToLongDoubleC(const std::string& text, long double& value);

}  // namespace platform
QUORB_END_API
