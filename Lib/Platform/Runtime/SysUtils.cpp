/*
 * Provides the platform's text helpers: ASCII and UTF-8 case folding and comparison, one-based
 * substring functions, conversions between text and integers, floats and Currency, and
 * UTF-8/UTF-16 conversion. Float formatting goes through ToDecimal, which turns a long double into
 * at most 18 rounded decimal digits and an exponent. FloatToStrF lays those digits out in one of
 * its fixed formats. FormatFloat splits a picture into sections, parses the chosen one into
 * placeholder counts, renders the digits and then walks the section again to emit them. Currency
 * text is parsed with exact decimal arithmetic and never passes through a float. Each overload
 * without a TFormatSettings argument uses FormatSettings().
 */
#include "SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Exception.h"
#include "Format.h"

namespace platform {

namespace {

// ---- UTF-8 ------------------------------------------------------------------

char32_t FoldChar(char32_t cp, bool upper) {
  // ASCII letters are folded inline; every other code point goes to AnsiUpperChar or
  // AnsiLowerChar.
  if (cp < 0x80) {
    if (upper && cp >= 'a' && cp <= 'z') return cp - 32;
    if (!upper && cp >= 'A' && cp <= 'Z') return cp + 32;
    return cp;
  }
  return upper ? AnsiUpperChar(cp) : AnsiLowerChar(cp);
}

// Folds every character; `origin`, when given, receives for each output byte
// the offset of the source character that produced it, plus s.size() at the end.
std::string FoldUtf8(const std::string& s, bool upper, std::vector<size_t>* origin = nullptr) {
  std::string out;
  out.reserve(s.size());
  if (origin) {
    origin->clear();
    origin->reserve(s.size() + 1);
  }
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = DecodeUtf8(s, i, cp);
    const size_t before = out.size();
    // A byte that does not start a valid sequence is copied unchanged, one byte at a time, so
    // malformed input survives folding.
    if (len == 0) {
      len = 1;
      out += s[i];
    } else {
      const char32_t folded = FoldChar(cp, upper);
      if (folded == cp)
        out.append(s, i, len);
      else
        AppendUtf8(out, folded);
    }
    // A folded character can have a different byte length from its source, so every output byte
    // records its source offset. A 2-byte character at offset 3 that folds to 3 bytes adds three
    // entries of 3, which lets StringReplace map match positions back to the source.
    if (origin) origin->insert(origin->end(), out.size() - before, i);
    i += len;
  }
  if (origin) origin->push_back(s.size());
  return out;
}

int Sign(int v) { return (v > 0) - (v < 0); }

int CompareBytes(const std::string& a, const std::string& b) { return Sign(a.compare(b)); }

std::string AsciiFold(const std::string& s, bool upper) {
  std::string out = s;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Every byte at or below space counts as blank, control characters included; bytes of 0x80 and
// above do not, because of the unsigned cast.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// ---- Integers ---------------------------------------------------------------

bool ParseInteger(const std::string& s, int bits, int64_t& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned base = 10;
  if (i < n && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it fails, and so does an empty string.
  if (i >= n) return false;
  // Decimal text may reach signedMax, or one more when negative, so the minimum fits: with 32 bits
  // "2147483647" and "-2147483648" parse, and "2147483648" fails. Hex text may fill every bit, so
  // "$FFFFFFFF" passes the 32-bit limit.
  const uint64_t signedMax = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = base == 16 ? (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1)
                                    : (negative ? signedMax + 1 : signedMax);
  uint64_t acc = 0;
  for (; i < n; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // acc * base + d stays within limit exactly when acc <= (limit - d) / base, so overflow is
    // caught before the multiplication happens.
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  // Hex text fills the type's bits, so the top bit makes it negative.
  if (base == 16 && bits == 32) acc = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(acc)));
  // Negation is done in unsigned arithmetic, so a magnitude of 2^63 for "-9223372036854775808"
  // wraps to INT64_MIN when cast at the next line.
  if (negative) acc = 0 - acc;
  value = static_cast<int64_t>(acc);
  return true;
}

// ---- Floating point -----------------------------------------------------------

// value = 0.Digits × 10^Exponent; Digits has no trailing zeros and is empty for zero.
struct TDecimal {
  bool Negative = false;
  int Exponent = 0;
  std::string Digits;
};

// The value rounded to at most `precision` significant digits and at most
// `decimals` digits after the point. The value is first taken to 18 digits
// and then rounded half away from zero, as the platform's conversion does.
TDecimal ToDecimal(long double value, int precision, int decimals) {
  TDecimal d;
  if (value == 0) return d;
  d.Negative = std::signbit(value);
  char buffer[64];
  // %.17Le prints one digit, the point, 17 digits, 'e' and a signed exponent. That makes buffer[0]
  // the first digit, buffer+2 the 17 digits after the point and buffer+20 the exponent. The +1
  // moves from d.ddd × 10^e to the 0.ddd × 10^exponent form: 123.456 gives digits "123456…" with
  // exponent 3.
  std::snprintf(buffer, sizeof buffer, "%.17Le", std::fabs(value));
  std::string digits;
  digits += buffer[0];
  digits.append(buffer + 2, 17);
  int exponent = std::atoi(buffer + 20) + 1;
  // Digits are limited by significant precision and by decimals after the point, which sit
  // exponent + decimals digits from the first. For 0.006 with 2 decimals, keep is 0; the dropped
  // '6' rounds up, giving digits "1" at exponent -1, which is 0.01.
  const long keepLong = std::min<long>(precision, static_cast<long>(exponent) + decimals);
  if (keepLong < 0) return TDecimal{};
  const auto keep = static_cast<size_t>(keepLong);
  if (keep < digits.size()) {
    const bool roundUp = digits[keep] >= '5';
    digits.resize(keep);
    if (roundUp) {
      size_t k = digits.size();
      while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
      if (k == 0) {
        digits.insert(digits.begin(), '1');
        ++exponent;
      } else {
        ++digits[k - 1];
      }
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // When every digit rounds away, the result is a plain zero with Negative false, so a tiny
  // negative value loses its sign.
  if (digits.empty()) return TDecimal{};
  d.Exponent = exponent;
  d.Digits = std::move(digits);
  return d;
}

char DigitAt(const TDecimal& d, long index) {
  // Positions before or after the stored digits read as '0', which supplies integer padding such
  // as the zeros of 1200 ("12", exponent 4) and the fraction padding.
  return index >= 0 && index < static_cast<long>(d.Digits.size()) ? d.Digits[static_cast<size_t>(index)]
                                                                  : '0';
}

std::string ExponentText(int exponent, bool alwaysSign, int minDigits) {
  std::string text = std::to_string(std::abs(exponent));
  // ExponentText(5, true, 3) gives "+005", and ExponentText(-12, false, 0) gives "-12".
  if (static_cast<int>(text.size()) < minDigits) text.insert(0, static_cast<size_t>(minDigits) - text.size(), '0');
  if (exponent < 0) return "-" + text;
  return alwaysSign ? "+" + text : text;
}

void GroupThousands(std::string& intPart, char separator) {
  if (separator == 0) return;
  // Inserts from the right at every third position: "1234567" becomes "1234,567" and then
  // "1,234,567"; a separator of 0 turns grouping off.
  for (long k = static_cast<long>(intPart.size()) - 3; k > 0; k -= 3)
    intPart.insert(static_cast<size_t>(k), 1, separator);
}

std::string ApplyCurrency(const std::string& number, bool negative, const TFormatSettings& fs) {
  static const char* const positive[] = {"$1", "1$", "$ 1", "1 $"};
  static const char* const negativeLayouts[] = {"($1)", "-$1",  "$-1",  "$1-",   "(1$)",  "-1$",
                                                "1-$",  "1$-",  "-1 $", "-$ 1",  "1 $-",  "$ 1-",
                                                "$ -1", "1- $", "($ 1)", "(1 $)"};
  // In a layout, '$' becomes CurrencyString and '1' becomes the number; the settings are reduced
  // modulo the table sizes. NegCurrFormat 8 with CurrencyString "kr" and number "12.50" gives
  // "-12.50 kr".
  const char* layout = negative ? negativeLayouts[fs.NegCurrFormat % 16] : positive[fs.CurrencyFormat % 4];
  std::string out;
  for (const char* p = layout; *p; ++p) {
    if (*p == '$')
      out += fs.CurrencyString;
    else if (*p == '1')
      out += number;
    else
      out += *p;
  }
  return out;
}

bool ParseFloat(const std::string& s, char decimalSeparator, long double& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  std::string text;
  // Rebuilds the number in C form, with the locale separator replaced by '.', so StrToLongDoubleC
  // needs no settings. Digits are counted on both sides of the separator, so ".5" and "5." parse
  // and "." alone fails.
  if (i < n && (s[i] == '+' || s[i] == '-')) text += s[i++];
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') text += s[i++], ++digits;
  if (i < n && s[i] == decimalSeparator) {
    text += '.';
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') text += s[i++], ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    text += 'e';
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) text += s[i++];
    size_t expDigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') text += s[i++], ++expDigits;
    if (expDigits == 0) return false;
  }
  while (i < n && s[i] == ' ') ++i;
  // Spaces are allowed only around the number; any other leftover character rejects the whole
  // text.
  if (i != n) return false;
  return StrToLongDoubleC(text, value);
}

// ---- FormatFloat picture ----------------------------------------------------------

struct TPicture {
  int IntPlaces = 0;
  int MinInt = 0;
  int DecPlaces = 0;
  int MinDec = 0;
  bool Thousands = false;
  bool Scientific = false;
};

TPicture ParsePicture(const std::string& section) {
  TPicture p;
  bool afterPoint = false;
  bool seenZero = false;
  // Counts placeholders before and after the first '.'. Quoted text is skipped, and an unclosed
  // quote runs to the end. Parsing stops at E+ or E-, so exponent digits are not counted. "#0.0#"
  // gives IntPlaces 2, MinInt 1, DecPlaces 2 and MinDec 1. Integer placeholders from the first '0'
  // onward are required, and MinDec is the index of the last fraction '0'.
  for (size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"' || c == '\'') {
      const size_t close = section.find(c, i + 1);
      i = close == std::string::npos ? section.size() : close;
    } else if ((c == 'E' || c == 'e') && i + 1 < section.size() &&
               (section[i + 1] == '+' || section[i + 1] == '-')) {
      p.Scientific = true;
      break;
    } else if (c == '.' && !afterPoint) {
      afterPoint = true;
    } else if (c == ',' && !afterPoint) {
      p.Thousands = true;
    } else if (c == '0' || c == '#') {
      if (afterPoint) {
        ++p.DecPlaces;
        if (c == '0') p.MinDec = p.DecPlaces;
      } else {
        ++p.IntPlaces;
        if (c == '0') seenZero = true;
        if (seenZero) ++p.MinInt;
      }
    }
  }
  return p;
}

std::vector<std::string> SplitSections(const std::string& picture) {
  std::vector<std::string> sections(1);
  // Splits on ';' into at most three sections, with a ';' inside quotes kept as text; the third
  // ';' and everything after it are dropped. Quotes stay in the text so that LayOut can emit the
  // literals.
  for (size_t i = 0; i < picture.size(); ++i) {
    const char c = picture[i];
    if (c == '"' || c == '\'') {
      const size_t close = picture.find(c, i + 1);
      const size_t end = close == std::string::npos ? picture.size() : close + 1;
      sections.back().append(picture, i, end - i);
      i = end - 1;
    } else if (c == ';') {
      if (sections.size() == 3) break;
      sections.emplace_back();
    } else {
      sections.back() += c;
    }
  }
  return sections;
}

struct TPictureNumber {
  std::string IntDigits;
  std::string FracDigits;
  int Exponent = 0;
  bool Zero = true;
  bool Negative = false;
};

TPictureNumber RenderNumber(long double value, const TPicture& p) {
  TPictureNumber r;
  if (p.Scientific) {
    // Takes intCount + DecPlaces significant digits, at most 18, with no decimal limit, then
    // shifts the exponent so that intCount digits stand before the point. 1234.5 with "0.00E+00"
    // gives digits "123" at exponent 4, so IntDigits "1", FracDigits "23" and exponent 3.
    const int intCount = std::max(p.IntPlaces, 1);
    const TDecimal d = ToDecimal(value, std::min(intCount + p.DecPlaces, 18), 9999);
    r.Zero = d.Digits.empty();
    r.Negative = d.Negative;
    r.Exponent = r.Zero ? 0 : d.Exponent - intCount;
    for (int k = 0; k < intCount; ++k) r.IntDigits += DigitAt(d, k);
    for (int k = 0; k < p.DecPlaces; ++k) r.FracDigits += DigitAt(d, intCount + k);
  } else {
    // Rounds to DecPlaces decimals; IntDigits gets one digit per positive exponent step and stays
    // empty for values below one.
    const TDecimal d = ToDecimal(value, 18, p.DecPlaces);
    r.Zero = d.Digits.empty();
    r.Negative = d.Negative;
    for (int k = 0; k < d.Exponent; ++k) r.IntDigits += DigitAt(d, k);
    for (int k = 0; k < p.DecPlaces; ++k) r.FracDigits += DigitAt(d, d.Exponent + k);
  }
  // IntDigits is left-padded to the required count, so 0.5 with "#.##" keeps no integer digit and
  // prints ".5", while "0.##" prints "0.5".
  if (static_cast<int>(r.IntDigits.size()) < p.MinInt)
    r.IntDigits.insert(0, static_cast<size_t>(p.MinInt) - r.IntDigits.size(), '0');
  // Optional fraction digits that are zero are trimmed down to MinDec, so "0.0#" prints 2.5 as
  // "2.5" and 2 as "2.0".
  while (static_cast<int>(r.FracDigits.size()) > p.MinDec && r.FracDigits.back() == '0')
    r.FracDigits.pop_back();
  return r;
}

std::string LayOut(const std::string& section, const TPicture& p, const TPictureNumber& n,
                   const TFormatSettings& fs) {
  std::string out;
  // offset is how many more integer digits there are than integer placeholders. A positive offset
  // makes the first placeholder emit the extras: 12345 with "#0" gives offset 3, and the first '#'
  // writes "1234". A negative offset makes the leading placeholders emit nothing.
  const long offset = static_cast<long>(n.IntDigits.size()) - p.IntPlaces;
  auto emitInt = [&](long pos) {
    out += n.IntDigits[static_cast<size_t>(pos)];
    const long rest = static_cast<long>(n.IntDigits.size()) - 1 - pos;
    // A separator follows a digit when the digits to its right are a positive multiple of three,
    // which gives "1,234,567"; there is no grouping in scientific form.
    if (p.Thousands && !p.Scientific && rest > 0 && rest % 3 == 0 && fs.ThousandSeparator)
      out += fs.ThousandSeparator;
  };
  int intSeen = 0;
  int fracSeen = 0;
  bool afterPoint = false;
  for (size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"' || c == '\'') {
      const size_t close = section.find(c, i + 1);
      const size_t end = close == std::string::npos ? section.size() : close;
      // Quoted text is emitted without its quote marks.
      out.append(section, i + 1, end - i - 1);
      i = end;
    } else if ((c == 'E' || c == 'e') && p.Scientific && i + 1 < section.size() &&
               (section[i + 1] == '+' || section[i + 1] == '-')) {
      // "E+" always prints a sign on the exponent while "E-" prints only a minus; the zeros that
      // follow set the minimum number of exponent digits. i is left on the last zero because the
      // loop adds one.
      const bool alwaysSign = section[i + 1] == '+';
      i += 2;
      int minDigits = 0;
      while (i < section.size() && section[i] == '0') ++minDigits, ++i;
      --i;
      out += c;
      out += ExponentText(n.Exponent, alwaysSign, minDigits);
    } else if (c == '.' && !afterPoint) {
      afterPoint = true;
      // The separator appears only when fraction digits survived trimming, so "0.##" prints 3 as
      // "3", not "3.".
      if (!n.FracDigits.empty()) out += fs.DecimalSeparator;
    } else if (c == '0' || c == '#') {
      if (afterPoint) {
        // Fraction placeholders beyond the remaining digits emit nothing.
        if (fracSeen < static_cast<int>(n.FracDigits.size())) out += n.FracDigits[static_cast<size_t>(fracSeen)];
        ++fracSeen;
      } else {
        if (intSeen == 0)
          for (long pos = 0; pos < offset; ++pos) emitInt(pos);
        if (offset + intSeen >= 0) emitInt(offset + intSeen);
        ++intSeen;
      }
    } else if (c != ',' || afterPoint) {
      // A comma among the integer places only switches grouping on.
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Case and comparison ------------------------------------------------------

std::string UpperCase(const std::string& s) { return AsciiFold(s, true); }
std::string LowerCase(const std::string& s) { return AsciiFold(s, false); }
int CompareStr(const std::string& a, const std::string& b) { return CompareBytes(a, b); }
int CompareText(const std::string& a, const std::string& b) {
  // Folds both sides to upper case before a byte compare, so punctuation sorts against the
  // upper-case codes: '_' sorts after 'Z'.
  return CompareBytes(AsciiFold(a, true), AsciiFold(b, true));
}
bool SameStr(const std::string& a, const std::string& b) { return a == b; }
bool SameText(const std::string& a, const std::string& b) {
  // ASCII folding keeps the length, so a size mismatch decides inequality without folding.
  return a.size() == b.size() && CompareText(a, b) == 0;
}

std::string AnsiUpperCase(const std::string& s) { return FoldUtf8(s, true); }
std::string AnsiLowerCase(const std::string& s) { return FoldUtf8(s, false); }

int AnsiCompareText(const std::string& a, const std::string& b) {
  // Byte order of UTF-8 matches code point order, so comparing the folded bytes orders by folded
  // code points.
  return CompareBytes(FoldUtf8(a, true), FoldUtf8(b, true));
}

int AnsiCompareStr(const std::string& a, const std::string& b) {
  // Case is only a tie-breaker: "apple" sorts before "Banana" by letters, and of "abc" and "Abc"
  // the lower-case one comes first.
  if (const int byLetter = AnsiCompareText(a, b); byLetter != 0) return byLetter;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    size_t la = DecodeUtf8(a, i, ca);
    size_t lb = DecodeUtf8(b, j, cb);
    // When only one side has an invalid byte here, the sequences no longer line up, so the raw
    // bytes decide.
    if ((la == 0) != (lb == 0)) return CompareBytes(a, b);
    if (la == 0) {
      la = lb = 1;
    } else if (ca != cb) {
      // Same letter in different case: the lower-case one sorts first. Two
      // characters that fold alike in the same case (long s and s, micro
      // and mu) go by their code points, so that the order stays strict.
      const bool lowerA = FoldChar(ca, false) == ca;
      const bool lowerB = FoldChar(cb, false) == cb;
      if (lowerA != lowerB) return lowerA ? -1 : 1;
      return ca < cb ? -1 : 1;
    }
    i += la;
    j += lb;
  }
  // Reached when the walk found no difference, so the bytes decide; equal strings give 0.
  return CompareBytes(a, b);
}

bool AnsiSameStr(const std::string& a, const std::string& b) { return a == b; }
bool AnsiSameText(const std::string& a, const std::string& b) { return AnsiCompareText(a, b) == 0; }

// ---- Substrings -------------------------------------------------------------------

std::string Trim(const std::string& s) { return TrimLeft(TrimRight(s)); }

std::string TrimLeft(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string TrimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string Copy(const std::string& s, int index, int count) {
  // One-based like Pascal: Copy("hello", 2, 3) gives "ell". An index below 1 counts as 1, so
  // Copy("hello", 0, 2) gives "he". An index past the end or a negative count gives an empty
  // string, and a count running past the end is cut short.
  if (index < 1) index = 1;
  if (count < 0 || static_cast<size_t>(index) > s.size()) return std::string();
  return s.substr(static_cast<size_t>(index) - 1, static_cast<size_t>(count));
}

int Pos(const std::string& sub, const std::string& s, int offset) {
  // Returns a one-based position, or 0 for no match, an empty pattern or an offset below 1:
  // Pos("lo", "hello", 1) gives 4.
  if (sub.empty() || offset < 1) return 0;
  const size_t p = s.find(sub, static_cast<size_t>(offset) - 1);
  return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
}

int AnsiPos(const std::string& sub, const std::string& s) { return Pos(sub, s); }

std::string StringReplace(const std::string& s, const std::string& oldPattern,
                          const std::string& newPattern, TReplaceFlags flags) {
  if (oldPattern.empty()) return s;
  std::vector<size_t> origin;
  const bool ignoreCase = (flags & rfIgnoreCase) != 0;
  // With rfIgnoreCase both strings are searched upper-folded, and origin maps each match back to
  // source bytes, so the replaced span and all untouched text keep their original case: replacing
  // "x" with "-" in "aXbx" with both flags gives "a-b-".
  const std::string hay = ignoreCase ? FoldUtf8(s, true, &origin) : s;
  const std::string needle = ignoreCase ? FoldUtf8(oldPattern, true) : oldPattern;
  // origin holds one entry per folded byte plus the end offset, so found + needle.size() always
  // has an entry.
  auto sourceOffset = [&](size_t folded) { return ignoreCase ? origin[folded] : folded; };
  std::string out;
  size_t from = 0;
  size_t copied = 0;
  while (from <= hay.size()) {
    const size_t found = hay.find(needle, from);
    if (found == std::string::npos) break;
    const size_t start = sourceOffset(found);
    const size_t end = sourceOffset(found + needle.size());
    out.append(s, copied, start - copied);
    out += newPattern;
    copied = end;
    // Scanning resumes after the match, so matches never overlap; without rfReplaceAll only the
    // first match is replaced.
    from = found + needle.size();
    if ((flags & rfReplaceAll) == 0) break;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

// ---- Integers -------------------------------------------------------------------------

std::string IntToStr(int64_t value) { return std::to_string(value); }
std::string UIntToStr(uint64_t value) { return std::to_string(value); }

std::string IntToHexBits(uint64_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The do-while gives at least one digit, so 0 prints "0"; padding only lengthens the text and
  // never cuts it: (255, 4) gives "00FF".
  do {
    out.insert(out.begin(), hex[value & 15]);
    value >>= 4;
  } while (value != 0);
  if (digits > static_cast<int>(out.size())) out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  return out;
}

bool TryStrToInt64(const std::string& s, int64_t& value) { return ParseInteger(s, 64, value); }

bool TryStrToInt(const std::string& s, int& value) {
  int64_t v;
  if (!ParseInteger(s, 32, v)) return false;
  // ParseInteger has already range-checked for 32 bits, so the cast loses nothing; "$FFFFFFFF"
  // arrives here as -1.
  value = static_cast<int>(v);
  return true;
}

int StrToInt(const std::string& s) {
  int v;
  if (!TryStrToInt(s, v)) throw EConvertError(Format(PlatformTexts::SInvalidInteger, {s}));
  return v;
}

int64_t StrToInt64(const std::string& s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError(Format(PlatformTexts::SInvalidInteger, {s}));
  return v;
}

int StrToIntDef(const std::string& s, int def) {
  int v;
  return TryStrToInt(s, v) ? v : def;
}

int64_t StrToInt64Def(const std::string& s, int64_t def) {
  int64_t v;
  return TryStrToInt64(s, v) ? v : def;
}

// ---- Floating point ----------------------------------------------------------------------

std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& fs) {
  // NaN and infinities are answered before ToDecimal, which expects digit text from snprintf.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // ToDecimal holds 18 digits, so precision is clamped to 1 through 18.
  precision = std::clamp(precision, 1, 18);
  switch (format) {
    case ffGeneral: {
      const TDecimal d = ToDecimal(value, precision, 9999);
      if (d.Digits.empty()) return "0";
      std::string out = d.Negative ? "-" : "";
      // Scientific form is used when there are more integer digits than precision, or when the
      // value is below 0.00001: 1234567 at precision 4 gives "1.235E6", 1e-5 stays "0.00001", and
      // 1e-6 gives "1E-6".
      if (d.Exponent > precision || d.Exponent < -4) {
        out += d.Digits[0];
        if (d.Digits.size() > 1) out += fs.DecimalSeparator + d.Digits.substr(1);
        return out + "E" + ExponentText(d.Exponent - 1, false, std::clamp(digits, 0, 4));
      }
      if (d.Exponent <= 0) {
        out += '0';
        out += fs.DecimalSeparator;
        // Zeros after the point come from the negative exponent: 0.00123 has digits "123" at
        // exponent -2 and prints "0.00123".
        out.append(static_cast<size_t>(-d.Exponent), '0');
        return out + d.Digits;
      }
      for (int k = 0; k < d.Exponent; ++k) out += DigitAt(d, k);
      if (static_cast<int>(d.Digits.size()) > d.Exponent)
        out += fs.DecimalSeparator + d.Digits.substr(static_cast<size_t>(d.Exponent));
      return out;
    }
    case ffExponent: {
      const TDecimal d = ToDecimal(value, precision, 9999);
      std::string out = d.Negative ? "-" : "";
      // The mantissa always has precision digits, padded with '0' by DigitAt, and the exponent
      // always has a sign: 1234.5 at precision 3 with 2 exponent digits gives "1.23E+03", and zero
      // gives "0.00E+00".
      out += DigitAt(d, 0);
      if (precision > 1) out += fs.DecimalSeparator;
      for (int k = 1; k < precision; ++k) out += DigitAt(d, k);
      const int exponent = d.Digits.empty() ? 0 : d.Exponent - 1;
      return out + "E" + ExponentText(exponent, true, std::clamp(digits, 0, 4));
    }
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      digits = std::clamp(digits, 0, 18);
      // Rounds to both precision and digits decimals. A value whose integer part needs more digits
      // than precision falls back to general format: 123456 at precision 4 gives "1.235E5".
      const TDecimal d = ToDecimal(value, precision, digits);
      if (d.Exponent > precision) return FloatToStrF(value, ffGeneral, precision, 0, fs);
      std::string number;
      if (d.Exponent <= 0) number = "0";
      for (int k = 0; k < d.Exponent; ++k) number += DigitAt(d, k);
      // ffNumber and ffCurrency group the integer part: 1234567.891 with 2 digits gives
      // "1,234,567.89".
      if (format != ffFixed) GroupThousands(number, fs.ThousandSeparator);
      if (digits > 0) {
        number += fs.DecimalSeparator;
        for (int k = 0; k < digits; ++k) number += DigitAt(d, d.Exponent + k);
      }
      if (format == ffCurrency) return ApplyCurrency(number, d.Negative, fs);
      // The sign comes from the rounded value, so -0.001 with 2 digits prints "0.00" without a
      // minus.
      return d.Negative ? "-" + number : number;
    }
  }
  return std::string();
}

std::string FloatToStrF(long double value, TFloatFormat format, int precision, int digits) {
  return FloatToStrF(value, format, precision, digits, FormatSettings());
}

std::string FloatToStr(long double value, const TFormatSettings& settings) {
  return FloatToStrF(value, ffGeneral, 15, 0, settings);
}

std::string FloatToStr(long double value) { return FloatToStr(value, FormatSettings()); }

std::string FormatFloat(const std::string& picture, long double value,
                        const TFormatSettings& fs) {
  if (picture.empty() || !std::isfinite(value)) return FloatToStr(value, fs);
  const std::vector<std::string> sections = SplitSections(picture);
  size_t chosen = 0;
  // The second section serves negatives unless it is empty. Digits are always rendered from the
  // magnitude, so the section carries its own sign text.
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) chosen = 1;
  TPicture p = ParsePicture(sections[chosen]);
  TPictureNumber n = RenderNumber(std::fabs(value), p);
  // The third section takes over when the value rounds to zero under the chosen section:
  // "0.0;-0.0;nil" formats 0.01 as "nil".
  if (n.Zero && sections.size() >= 3 && !sections[2].empty()) {
    chosen = 2;
    p = ParsePicture(sections[chosen]);
    n = RenderNumber(0, p);
  }
  const std::string body = LayOut(sections[chosen], p, n, fs);
  // A minus is added only for a negative value formatted by the first section that did not round
  // to zero, so -0.001 with "0.00" prints "0.00".
  return value < 0 && chosen == 0 && !n.Zero ? "-" + body : body;
}

std::string FormatFloat(const std::string& picture, long double value) {
  return FormatFloat(picture, value, FormatSettings());
}

bool TryStrToFloat(const std::string& s, long double& value, const TFormatSettings& settings) {
  return ParseFloat(s, settings.DecimalSeparator, value);
}

bool TryStrToFloat(const std::string& s, long double& value) {
  return TryStrToFloat(s, value, FormatSettings());
}

bool TryStrToFloat(const std::string& s, double& value, const TFormatSettings& settings) {
  long double v;
  // Texts beyond the double range fail instead of becoming infinity.
  if (!ParseFloat(s, settings.DecimalSeparator, v) || std::fabs(v) > static_cast<long double>(DBL_MAX))
    return false;
  value = static_cast<double>(v);
  return true;
}

bool TryStrToFloat(const std::string& s, double& value) {
  return TryStrToFloat(s, value, FormatSettings());
}

long double StrToFloat(const std::string& s, const TFormatSettings& settings) {
  long double v;
  if (!ParseFloat(s, settings.DecimalSeparator, v))
    throw EConvertError(Format(PlatformTexts::SInvalidFloat, {s}));
  return v;
}

long double StrToFloat(const std::string& s) { return StrToFloat(s, FormatSettings()); }

long double StrToFloatDef(const std::string& s, long double def, const TFormatSettings& settings) {
  long double v;
  return ParseFloat(s, settings.DecimalSeparator, v) ? v : def;
}

long double StrToFloatDef(const std::string& s, long double def) {
  return StrToFloatDef(s, def, FormatSettings());
}

// ---- Currency ----------------------------------------------------------------------------

namespace {

bool FloatToCurrChecked(long double value, Currency& result) {
  const long double scaled = value * CurrencyScale;
  // The largest long double below 2^63 still rounds into range.
  if (!(std::fabs(scaled) < 9223372036854775807.0L)) return false;
  result = static_cast<Currency>(std::llroundl(scaled));
  return true;
}

}  // namespace

long double CurrToFloat(Currency value) {
  return static_cast<long double>(value) / CurrencyScale;
}

Currency FloatToCurr(long double value) {
  Currency c;
  if (!FloatToCurrChecked(value, c))
    throw EConvertError(Format(PlatformTexts::SInvalidFloat, {FloatToStr(value)}));
  return c;
}

std::string CurrToStr(Currency value, const TFormatSettings& settings) {
  // The magnitude is computed in unsigned arithmetic, so the most negative Currency, whose
  // negation overflows int64_t, prints correctly.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = value < 0 ? "-" : "";
  out += std::to_string(magnitude / CurrencyScale);
  std::string fraction = std::to_string(magnitude % CurrencyScale);
  // The fraction is padded to four digits, then trailing zeros are dropped, so whole amounts print
  // without a separator.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += settings.DecimalSeparator + fraction;
  return out;
}

std::string CurrToStr(Currency value) { return CurrToStr(value, FormatSettings()); }

namespace {

// The decimal text of an amount, read exactly into ten-thousandths: the same
// syntax as a float text (blanks around, sign, digits, one decimal separator,
// exponent), without passing through a float, which would change the last
// units of amounts above about 4.6e14 and miss the range's ends. Digits
// beyond the fourth decimal round to the nearest unit, halves to even.
bool ParseCurrency(const std::string& s, char decimalSeparator, Currency& value) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The significant digits, without leading zeros, and the power of ten
  // that scales them to ten-thousandths.
  std::string digits;
  // The amount in ten-thousandths is the digit string times 10^scale, with scale falling by one
  // per fraction digit: "12.5" gives digits "125" and scale 3, which is 125000.
  int64_t scale = 4;
  size_t count = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++count)
    if (!digits.empty() || s[i] != '0') digits += s[i];
  if (i < n && s[i] == decimalSeparator) {
    for (++i; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++count) {
      if (!digits.empty() || s[i] != '0') digits += s[i];
      --scale;
    }
  }
  if (count == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    int64_t exponent = 0;
    size_t expDigits = 0;
    // Held below a bound that no text of this size can compensate.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++expDigits)
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), int64_t{1} << 40);
    if (expDigits == 0) return false;
    scale += expNegative ? -exponent : exponent;
  }
  while (i < n && s[i] == ' ') ++i;
  if (i != n) return false;
  // A negative magnitude may reach 2^63, so the minimum Currency is reachable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (digits.empty()) {
    value = 0;
    return true;
  }
  // Whole units: the digits left of the scaled point.
  const int64_t whole = static_cast<int64_t>(digits.size()) + scale;
  // 2^63 has 19 digits, and digits starts with a non-zero digit, so more whole places than that
  // cannot fit.
  if (whole > 19) return false;
  uint64_t amount = 0;
  for (int64_t k = 0; k < whole; ++k) {
    const uint64_t digit = k < static_cast<int64_t>(digits.size()) ? static_cast<uint64_t>(digits[k] - '0') : 0;
    // The same pre-multiplication overflow test as in ParseInteger.
    if (amount > (limit - digit) / 10) return false;
    amount = amount * 10 + digit;
  }
  // A value that starts below the first decimal of a unit rounds to 0;
  // otherwise the first dropped digit decides, a 5 with only zeros after it
  // being a half.
  if (whole >= 0 && whole < static_cast<int64_t>(digits.size())) {
    const auto first = static_cast<size_t>(whole);
    const int dropped = digits[first] - '0';
    const bool half = dropped == 5 && digits.find_first_not_of('0', first + 1) == std::string::npos;
    // "0.00005" has digits "5" and whole 0; the 5 is an exact half and 0 is even, so the result
    // stays 0. "0.00015" gives amount 1, which is odd, so it rounds to 2.
    if (dropped > 5 || (dropped == 5 && (!half || amount % 2 == 1))) {
      if (amount == limit) return false;
      ++amount;
    }
  }
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the minimum
  // Currency.
  value = negative ? static_cast<Currency>(0 - amount) : static_cast<Currency>(amount);
  return true;
}

}  // namespace

bool TryStrToCurr(const std::string& s, Currency& value, const TFormatSettings& settings) {
  return ParseCurrency(s, settings.DecimalSeparator, value);
}

bool TryStrToCurr(const std::string& s, Currency& value) {
  return TryStrToCurr(s, value, FormatSettings());
}

Currency StrToCurr(const std::string& s, const TFormatSettings& settings) {
  Currency c;
  if (!TryStrToCurr(s, c, settings)) throw EConvertError(Format(PlatformTexts::SInvalidFloat, {s}));
  return c;
}

Currency StrToCurr(const std::string& s) { return StrToCurr(s, FormatSettings()); }

void AppendUtf8(std::string& out, char32_t cp) {
  // The encoded length follows the code point's range: U+00E9 becomes the two bytes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Precondition: i < s.size(). Returns the sequence length, or 0 for a continuation or invalid lead
// byte, a truncated sequence, a bad continuation byte, an overlong form, a value above U+10FFFF or
// a surrogate. Callers treat 0 by stepping over one byte.
size_t DecodeUtf8(const std::string& s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string WideStringToString(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives
    // U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD.
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string StringToWideString(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, i, cp);
    // Each byte that cannot be decoded becomes one U+FFFD.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // Code points above U+FFFF are split into a high and a low surrogate, the reverse of
    // WideStringToString.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace platform
