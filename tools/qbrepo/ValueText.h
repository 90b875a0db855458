// Values as qbrepo shows and reads them, as TYPE TEXT: string "text",
// int 5, bytes 0AFF, array 0 int [1, 2], ... The listings, the dump and set
// share this text; --json shows the same values as JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "QbBase.h"
#include "DateTime.h"
#include "Variant.h"

namespace qbrepo {

// Arrays inside values nest at most this deep.
constexpr int kMaxValueNesting = 64;

// The type's word in a value text; null for a type without one.
const char* TypeName(TVarType type);
bool TypeByName(const std::string& name, TVarType& type);

// The shortest text that reads back to the same double.
std::string DoubleText(double value);
// An amount without the zeros that end its decimals.
std::string CurrencyText(Currency value);
// yyyy-mm-ddThh:nn:ss.zzz when that reads back to the very value, else the
// number.
std::string DateText(TDateTime value);
std::string HexText(const std::string& bytes);

// TYPE VALUE, the form the dump and the listings share. Protected images
// (a stored connection with its password) show as *** unless
// revealProtected, as the dump asks.
std::string ValueText(const Variant& value, bool revealProtected, int depth = 0);
// The value as JSON; protected images as "***".
std::string JsonValue(const Variant& value, int depth = 0);
// {"name": ..., "type": ..., "value": ...}
std::string ValueJson(const std::string& name, const Variant& value);

// Reads value texts word by word; every failure is a tool::TInputError that
// names where (a file and line, or an argument) and the column.
class TValueParser {
public:
  TValueParser(std::string text, std::string where) : FText(std::move(text)), FWhere(std::move(where)) {}

  bool AtEnd();
  [[noreturn]] void Fail(const std::string& what) const;
  std::string Word();
  void Expect(char c);
  bool Next(char c);
  // A JSON string, as JsonString writes it.
  std::string Quoted();
  // TYPE VALUE, as ValueText writes it.
  Variant Value(int depth = 0);
  // One value of a type from its text.
  Variant Scalar(TVarType code, const std::string& text);
  // Pairs of hex digits as a byte array.
  Variant Bytes(const std::string& hex);

private:
  void SkipBlanks();
  Variant Array(int depth);
  int64_t Integer(const std::string& text, int64_t least, int64_t most);
  double Real(const std::string& text);
  Currency CurrencyValue(const std::string& text);
  TDateTime DateValue(const std::string& text);
  bool BoolValue(const std::string& text);

  std::string FText;
  std::string FWhere;
  std::size_t FPos = 0;
};

}  // namespace qbrepo
