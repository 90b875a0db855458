/*
 * Converts Variant values to the TYPE TEXT form and to JSON, and reads that text back. kTypeNames
 * maps each supported variant type to its word in both directions. ValueText and JsonValue recurse
 * through arrays with a depth counter capped at kMaxValueNesting, and they show a byte array with
 * lower bound 0 as hex. TValueParser works on one line: Value reads the type word and hands off to
 * Array, Bytes, Quoted or Scalar. Each of these leaves FPos at the next unread character and
 * reports problems through Fail, which uses FWhere and the column.
 */
#include "ValueText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "Filer.h"
#include "Streams.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "uRepObj.h"

namespace qbrepo {

using namespace tool;

namespace {

// varVariant has a word so that arrays of variants can be named. As a value of its own it is
// refused by both ValueText and Value.
const struct {
  TVarType Type;
  const char* Name;
} kTypeNames[] = {
    {varEmpty, "empty"},       {varNull, "null"},     {varSmallint, "smallint"}, {varInteger, "int"},
    {varSingle, "single"},     {varDouble, "double"}, {varCurrency, "currency"}, {varDate, "date"},
    {varOleStr, "olestr"},     {varError, "error"},   {varBoolean, "bool"},      {varByte, "byte"},
    {varString, "string"},     {varVariant, "variant"},
};

// Day, month, year, hour, minute, second and millisecond back to the value.
bool EncodeDateTime(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms,
                    TDateTime& value) {
  TDateTime date, time;
  // Fails when any part is out of range, as TryEncodeDate or TryEncodeTime decide. DateText relies
  // on this to test its round trip.
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return false;
  // Before 1899-12-30 the day is negative and the time of day counts away
  // from zero.
  value = date < 0 ? date - time : date + time;
  return true;
}

std::string ByteArrayBytes(const Variant& value) {
  const int32_t count = value.ElementCount();
  // The element data is copied out between Lock and Unlock. Callers only pass byte arrays with
  // lower bound 0.
  const auto* data = static_cast<const char*>(value.Lock());
  std::string bytes(data, static_cast<std::size_t>(count));
  value.Unlock();
  return bytes;
}

// A byte array holding the image of a stored connection carries a password.
bool IsProtected(const std::string& bytes) {
  // Reads the image's first integer the way a TReader does. A match with the persistent ID of
  // TQbPersistConnectionDescriptor marks a stored connection. Any read failure, such as too few
  // bytes, counts as not protected.
  TStringStream stream(bytes);
  TReader reader(&stream, 16);
  try {
    return reader.ReadInteger() == QbGetPersistentID(&TQbPersistConnectionDescriptor::ClassRec);
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

const char* TypeName(TVarType type) {
  // A linear search of the table. The null it returns for a missing type becomes an error in
  // ValueText.
  for (const auto& t : kTypeNames)
    if (t.Type == type) return t.Name;
  return nullptr;
}

bool TypeByName(const std::string& name, TVarType& type) {
  for (const auto& t : kTypeNames)
    if (name == t.Name) {
      type = t.Type;
      return true;
    }
  return false;
}

std::string DoubleText(double value) {
  char buf[64];
  // to_chars without a format writes the shortest text that reads back exactly, so 0.1 gives 0.1
  // and not a long expansion.
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string CurrencyText(Currency value) {
  const bool negative = value < 0;
  // The magnitude is taken in unsigned arithmetic, so negating works for every value. For example,
  // -12500 gives 12500, whole part 1 and remainder 2500.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string text = std::to_string(magnitude / 10000);
  if (const uint64_t fraction = magnitude % 10000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(fraction));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return negative ? "-" + text : text;
}

// The date as yyyy-mm-ddThh:nn:ss.zzz when that reads back to the very same
// value, else the number itself.
std::string DateText(TDateTime value) {
  // Infinities, NaN and values of magnitude 2958466 or more skip the calendar form and are written
  // as a number.
  if (std::isfinite(value) && std::fabs(value) < 2958466) {
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDate(value, y, mo, d);
    DecodeTime(value, h, mi, s, ms);
    TDateTime back;
    // Only dates with a positive year that encode back to the identical double take the calendar
    // form. Anything lost to millisecond rounding falls back to the number.
    if (y > 0 && EncodeDateTime(y, mo, d, h, mi, s, ms, back) && back == value) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", y, mo, d, h, mi, s, ms);
      return buf;
    }
  }
  return DoubleText(value);
}

std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Two upper-case digits per byte: a byte of 10 gives 0A, and one of 255 gives FF.
  for (const unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// TYPE VALUE, the form the dump and the listings share. Protected images
// show as *** unless the dump asks for them.
std::string ValueText(const Variant& value, bool revealProtected, int depth) {
  if (depth > kMaxValueNesting) throw TInputError{"the storage holds arrays nested too deep"};
  if (value.IsArray()) {
    const TVarType elem = value.VarType() & varTypeMask;
    // Only byte arrays with lower bound 0 take the compact hex form. Other byte arrays go through
    // the general branch below, which writes their lower bound.
    if (elem == varByte && value.LowBound(1) == 0) {
      const std::string bytes = ByteArrayBytes(value);
      if (!revealProtected && IsProtected(bytes)) return "bytes ***";
      return bytes.empty() ? "bytes" : "bytes " + HexText(bytes);
    }
    // Each element carries its own type word because Value reads TYPE VALUE per item. For example,
    // ints 5 and 6 from index 1 give array 1 int [int 5, int 6].
    std::string text = "array " + std::to_string(value.LowBound(1)) + " " + TypeName(elem) + " [";
    for (int32_t i = value.LowBound(1); i <= value.HighBound(1); ++i)
      text += (i > value.LowBound(1) ? ", " : "") + ValueText(value.Get(i), revealProtected, depth + 1);
    return text + "]";
  }
  const TVarType type = value.VarType();
  const char* name = TypeName(type);
  // Types outside the table, and a bare varVariant, have no text form and end the listing with an
  // input error.
  if (!name || type == varVariant) throw TInputError{"the storage holds a value of type " + VarTypeAsText(type)};
  const std::string prefix = std::string(name) + " ";
  switch (type) {
    case varEmpty:
    case varNull:
      // Empty and null have no value part: just the word.
      return name;
    case varSmallint:
    case varInteger:
    case varByte:
      return prefix + std::to_string(value.AsInteger());
    case varError:
      return prefix + std::to_string(value.ErrorCode());
    case varSingle:
    case varDouble:
      return prefix + DoubleText(value.AsDouble());
    case varCurrency:
      return prefix + CurrencyText(value.AsCurrency());
    case varDate:
      return prefix + DateText(value.AsDate());
    case varBoolean:
      return prefix + (value.AsBoolean() ? "true" : "false");
    default:
      // Strings and olestrs reach this branch and are quoted by JsonString, which Quoted reads
      // back.
      return prefix + JsonString(value.AsString());
  }
}

// The value as JSON: numbers as numbers, texts and dates as strings,
// Booleans as Booleans, bytes as a hex string, arrays as arrays of their
// elements' values; empty and null as null.
std::string JsonValue(const Variant& value, int depth) {
  if (depth > kMaxValueNesting) throw TInputError{"the storage holds arrays nested too deep"};
  if (value.IsArray()) {
    const TVarType elem = value.VarType() & varTypeMask;
    if (elem == varByte && value.LowBound(1) == 0) {
      const std::string bytes = ByteArrayBytes(value);
      // JSON output always hides protected images; it has no way to reveal them.
      return JsonString(IsProtected(bytes) ? "***" : HexText(bytes));
    }
    std::string json = "[";
    for (int32_t i = value.LowBound(1); i <= value.HighBound(1); ++i)
      json += (i > value.LowBound(1) ? ", " : "") + JsonValue(value.Get(i), depth + 1);
    return json + "]";
  }
  switch (value.VarType()) {
    case varEmpty:
    case varNull:
      return "null";
    case varSmallint:
    case varInteger:
    case varByte:
      return std::to_string(value.AsInteger());
    case varError:
      return std::to_string(value.ErrorCode());
    case varSingle:
    case varDouble: {
      // JSON has no infinity and no NaN: those stay texts.
      const double d = value.AsDouble();
      // Infinity becomes the JSON string "inf" rather than a bare word that JSON cannot hold.
      return std::isfinite(d) ? DoubleText(d) : JsonString(DoubleText(d));
    }
    case varCurrency:
      // An amount is a bare JSON number, such as 1.25, with no quotes.
      return CurrencyText(value.AsCurrency());
    case varDate:
      return JsonString(DateText(value.AsDate()));
    case varBoolean:
      return value.AsBoolean() ? "true" : "false";
    default:
      return JsonString(value.AsString());
  }
}

// {"name": ..., "type": ..., "value": ...}: the type as the listings give
// it, the value as JSON.
std::string ValueJson(const std::string& name, const Variant& value) {
  // The type is the first word of the listing text: int from int 5, and array for any array that
  // is not a zero-based byte array.
  const std::string text = ValueText(value, false);
  return "{\"name\": " + JsonString(name) + ", \"type\": " + JsonString(text.substr(0, text.find(' '))) +
         ", \"value\": " + JsonValue(value) + "}";
}

// --- Reading values -------------------------------------------------------------

bool TValueParser::AtEnd() {
  SkipBlanks();
  // Blanks are skipped first, so trailing spaces count as the end.
  return FPos >= FText.size();
}

void TValueParser::Fail(const std::string& what) const {
  // The column is one-based: a failure at FPos 0 reports column 1.
  throw TInputError{FWhere + ": " + what + " (column " + std::to_string(FPos + 1) + ")"};
}

std::string TValueParser::Word() {
  SkipBlanks();
  const std::size_t start = FPos;
  // A word stops at a blank or at , [ ]. In [int 1, int 2], the word 1 stops before the comma.
  while (FPos < FText.size() && FText[FPos] != ' ' && FText[FPos] != ',' && FText[FPos] != ']' &&
         FText[FPos] != '[')
    ++FPos;
  if (FPos == start) Fail("a word is missing");
  return FText.substr(start, FPos - start);
}

void TValueParser::Expect(char c) {
  SkipBlanks();
  if (FPos >= FText.size() || FText[FPos] != c) Fail(std::string("'") + c + "' expected");
  ++FPos;
}

bool TValueParser::Next(char c) {
  SkipBlanks();
  return FPos < FText.size() && FText[FPos] == c;
}

// A JSON string, as JsonString writes it.
std::string TValueParser::Quoted() {
  SkipBlanks();
  // On a bad string, the callback moves FPos to where ReadJsonString stopped, so the column points
  // at the fault.
  return ReadJsonString(FText, FPos, [this](std::size_t at, const std::string& what) {
    FPos = at;
    Fail(what);
  });
}

Variant TValueParser::Value(int depth) {
  if (depth > kMaxValueNesting) Fail("arrays nest too deep");
  const std::string type = Word();
  if (type == "array") return Array(depth);
  // An empty byte array is the word alone.
  if (type == "bytes") return Bytes(AtEnd() || Next(',') || Next(']') ? "" : Word());
  TVarType code;
  // varVariant is refused here because it has no text of its own; it can only name an array's
  // element type.
  if (!TypeByName(type, code) || code == varVariant) Fail("unknown type " + type);
  if (code == varEmpty) return Variant();
  if (code == varNull) return Variant::Null();
  if (code == varString || code == varOleStr) {
    const std::string text = Quoted();
    // Both types are quoted on the line; only the Variant built from the text differs.
    return code == varString ? Variant(text) : Variant::FromOleStr(text);
  }
  return Scalar(code, Word());
}

// One value of a type from its text; Fail names what is wrong.
Variant TValueParser::Scalar(TVarType code, const std::string& text) {
  switch (code) {
    case varSmallint:
    case varInteger:
    case varByte:
    case varError: {
      // The ranges are -32768 to 32767 for smallint, 0 to 255 for byte, and the full 32-bit range
      // for int and error.
      const int64_t n = Integer(text, code == varSmallint ? INT16_MIN : code == varByte ? 0 : INT32_MIN,
                                code == varSmallint ? INT16_MAX : code == varByte ? 255 : INT32_MAX);
      if (code == varSmallint) return Variant::FromSmallint(static_cast<int16_t>(n));
      if (code == varByte) return Variant::FromByte(static_cast<uint8_t>(n));
      if (code == varError) return Variant::FromError(static_cast<int32_t>(n));
      return Variant(static_cast<int32_t>(n));
    }
    case varSingle:
      return Variant::FromSingle(static_cast<float>(Real(text)));
    case varDouble:
      return Variant(Real(text));
    case varCurrency:
      return Variant::FromCurrency(CurrencyValue(text));
    case varDate:
      return Variant::FromDate(DateValue(text));
    case varBoolean:
      return Variant(BoolValue(text));
    case varString:
      return Variant(text);
    default:
      // Value handles empty, null and the quoted types itself. Any other type code has no plain
      // text form here.
      Fail("no value of this type can be given");
  }
}

Variant TValueParser::Bytes(const std::string& hex) {
  // For example, 0AF fails, while 0AFF gives the two bytes 10 and 255.
  if (hex.size() % 2) Fail("hex digits come in pairs");
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned b = 0;
    // from_chars must take both characters, so a sign, a blank or a non-hex character fails.
    if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, b, 16).ptr != hex.data() + 2 * i + 2)
      Fail("'" + hex + "' is no hex text");
    bytes[i] = static_cast<char>(b);
  }
  return Variant::ByteArray(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TValueParser::SkipBlanks() {
  while (FPos < FText.size() && FText[FPos] == ' ') ++FPos;
}

Variant TValueParser::Array(int depth) {
  // The lower bound comes first, then the element type word, then the bracketed items.
  const int64_t low = Integer(Word(), INT32_MIN, INT32_MAX);
  TVarType elem;
  const std::string elemName = Word();
  // String, empty and null cannot be element types.
  if (!TypeByName(elemName, elem) || elem == varString || elem == varEmpty || elem == varNull)
    Fail("no array of " + elemName);
  std::vector<Variant> items;
  Expect('[');
  // [] gives no items. From the second item on, a comma must come before each item.
  while (!Next(']')) {
    if (!items.empty()) Expect(',');
    items.push_back(Value(depth + 1));
  }
  Expect(']');
  // With low at INT32_MAX and two items, the high bound would pass INT32_MAX, so this fails.
  if (static_cast<int64_t>(items.size()) - 1 + low > INT32_MAX) Fail("the array's bounds do not fit");
  Variant array = Variant::ArrayCreate(static_cast<int32_t>(low),
                                       static_cast<int32_t>(low + static_cast<int64_t>(items.size()) - 1), elem);
  try {
    for (std::size_t i = 0; i < items.size(); ++i) array.Put(static_cast<int32_t>(low + static_cast<int64_t>(i)), items[i]);
  } catch (const EVariantError& e) {
    Fail(e.Message());
  }
  return array;
}

int64_t TValueParser::Integer(const std::string& text, int64_t least, int64_t most) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number within least..most, so 5x and 70000 as a smallint both fail.
  if (ec != std::errc() || end != text.data() + text.size() || n < least || n > most)
    Fail("'" + text + "' is no integer from " + std::to_string(least) + " to " + std::to_string(most));
  return n;
}

double TValueParser::Real(const std::string& text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Only finite numbers are accepted; inf and nan fail even though from_chars can read them.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) Fail("'" + text + "' is no number");
  return d;
}

// An exact decimal amount with at most four decimals.
Currency TValueParser::CurrencyValue(const std::string& text) {
  // For example, -1.25 gives negative, whole part 1 and fraction 25, padded to 2500; the result is
  // 12500 ten-thousandths, negated to -12500.
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  const std::size_t dot = digits.find('.');
  const std::string whole = digits.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
  if (whole.empty() || fraction.size() > 4 || whole.find_first_not_of("0123456789") != std::string::npos ||
      fraction.find_first_not_of("0123456789") != std::string::npos)
    Fail("'" + text + "' is no amount with at most four decimals");
  fraction.resize(4, '0');
  // The range of a signed 64-bit count of ten-thousandths.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t units = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
  const uint64_t fractionValue = std::stoull(fraction);
  // Both tests keep units * 10000 + fractionValue within limit without overflowing before the sum
  // is formed.
  if (ec != std::errc() || end != whole.data() + whole.size() || units > limit / 10000 ||
      units * 10000 > limit - fractionValue)
    Fail("'" + text + "' is beyond the range of an amount");
  const uint64_t amount = units * 10000 + fractionValue;
  return negative ? static_cast<Currency>(0 - amount) : static_cast<Currency>(amount);
}

// yyyy-mm-dd, optionally with Thh:nn[:ss[.zzz]] (or a blank for the T),
// or the day number itself.
TDateTime TValueParser::DateValue(const std::string& text) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
  char sep = 0;
  int used = 0;
  // fields counts year, month, day, separator, hour and minute. used records the position after
  // the last %n reached: after the day, or after the minutes.
  const int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%n%c%2u:%2u%n", &y, &mo, &d, &used, &sep, &h, &mi, &used);
  if (fields >= 3) {
    std::size_t pos = static_cast<std::size_t>(used);
    // With all six fields and a T or blank separator, seconds and then milliseconds may follow
    // from pos. If the text goes on in any other way, pos stays short of the end.
    if (fields == 6 && (sep == 'T' || sep == ' ')) {
      int more = 0;
      if (pos < text.size() && std::sscanf(text.c_str() + pos, ":%2u%n", &s, &more) == 1) pos += more;
      // Milliseconds come as three digits, as they are written.
      if (pos < text.size() && std::sscanf(text.c_str() + pos, ".%3u%n", &ms, &more) == 1 && more == 4) pos += more;
    } else if (fields != 3) {
      // Four or five fields mean the text goes on after the day without a full time. This pos can
      // never match the size, so the date fails.
      pos = std::string::npos;
    }
    TDateTime value;
    // The date is accepted only if the whole text was used and every part encodes.
    if (pos == text.size() && EncodeDateTime(y, mo, d, h, mi, s, ms, value)) return value;
    Fail("'" + text + "' is no date yyyy-mm-dd[Thh:nn[:ss[.zzz]]]");
  }
  // Text with fewer than three date fields is read as the day number itself, so 45000.5 is
  // accepted.
  return Real(text);
}

bool TValueParser::BoolValue(const std::string& text) {
  // The text is lowered first, so TRUE and Yes are read the same as true and yes.
  const std::string t = LowerCase(text);
  if (t == "true" || t == "1" || t == "yes" || t == "a") return true;
  if (t == "false" || t == "0" || t == "no" || t == "n") return false;
  Fail("'" + text + "' is no Boolean (true or false)");
}

}  // namespace qbrepo
