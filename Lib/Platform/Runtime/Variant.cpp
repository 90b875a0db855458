/*
 * Implements a value that holds one of the platform's variant types (integers, booleans, currency,
 * floating and date values, text, error codes, interfaces) or a one-dimensional array of them.
 * Each type keeps its value in one slot: FInt for integers, booleans, error codes and currency
 * ten-thousandths; FDouble for single, double and date values; FText for both text types; FUnknown
 * for interfaces; and FArray for arrays. The As... conversions mostly go through Number, which
 * turns each scalar type into a double, and raise EVariantTypeCastError or EVariantOverflowError
 * naming both types. Byte arrays keep raw bytes that Lock hands out, and a locked array refuses
 * Clear and Redim until each Lock has its Unlock.
 */
#include "Variant.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Format.h"

namespace platform {

using namespace VariantTexts;

// LowBound is the index of the first element; LockCount counts Lock calls not yet matched by
// Unlock.
struct Variant::TArray {
  TVarType ElemType;
  int32_t LowBound;
  int32_t LockCount = 0;
  // Byte arrays keep their bytes together so that Lock can hand them out;
  // every other element type is a variant of that type.
  std::vector<uint8_t> Bytes;
  std::vector<Variant> Items;

  int32_t Count() const {
    return static_cast<int32_t>(ElemType == varByte ? Bytes.size() : Items.size());
  }
};

namespace {

bool IsSimpleType(TVarType type) {
  switch (type) {
    case varEmpty:
    case varNull:
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varOleStr:
    case varError:
    case varBoolean:
    case varByte:
    case varString:
    case varUnknown:
      return true;
    default:
      return false;
  }
}

// Element types accepted by ArrayCreate are varVariant and each simple type except varEmpty,
// varNull and varString, so a text array must use varOleStr.
bool IsArrayElementType(TVarType type) {
  return type == varVariant || (IsSimpleType(type) && type != varEmpty && type != varNull && type != varString);
}

// This is the value each new slot from ArrayCreate and Redim starts with. Numeric, date, currency
// and boolean types go through AsType from the integer 0, giving for example a false Boolean or a
// zero Date.
Variant EmptyElement(TVarType type) {
  switch (type) {
    case varVariant:
      return Variant();
    case varOleStr:
      return Variant::FromOleStr("");
    case varError:
      return Variant::FromError(0);
    case varUnknown:
      return Variant::FromInterface(nullptr);
    default:
      return Variant(0).AsType(type);
  }
}

}  // namespace

std::string VarTypeAsText(TVarType type) {
  static const struct {
    TVarType Type;
    const char* Name;
  } kNames[] = {
      {varEmpty, "Empty"},     {varNull, "Null"},       {varSmallint, "Smallint"}, {varInteger, "Integer"},
      {varSingle, "Single"},   {varDouble, "Double"},   {varCurrency, "Currency"}, {varDate, "Date"},
      {varOleStr, "OleStr"},   {varError, "Error"},     {varBoolean, "Boolean"},   {varVariant, "Variant"},
      {varUnknown, "Unknown"}, {varByte, "Byte"},       {varString, "String"},
  };
  // Codes outside the table keep "Unknown", so they read the same as varUnknown. The array bit is
  // masked off for the lookup and shown as a prefix, e.g. varArray | varByte gives "Array Byte".
  std::string name = "Unknown";
  for (const auto& n : kNames)
    if (n.Type == (type & varTypeMask)) name = n.Name;
  return (type & varArray) ? "Array " + name : name;
}

Variant::Variant() = default;
Variant::Variant(int32_t value) : FType(varInteger), FInt(value) {}
Variant::Variant(double value) : FType(varDouble), FDouble(value) {}
// True is stored as -1, so AsInteger of a true value returns -1 and AsByte of it is out of range.
Variant::Variant(bool value) : FType(varBoolean), FInt(value ? -1 : 0) {}
Variant::Variant(std::string value) : FType(varString), FText(std::move(value)) {}
Variant::Variant(const char* value) : FType(varString), FText(value ? value : "") {}

// The copy gets its own array with LockCount reset, so a copy of a locked array is unlocked and
// its bytes are separate.
Variant::Variant(const Variant& other)
    : FType(other.FType), FInt(other.FInt), FDouble(other.FDouble), FText(other.FText), FUnknown(other.FUnknown) {
  if (other.FArray) {
    FArray = std::make_unique<TArray>(*other.FArray);
    FArray->LockCount = 0;
  }
}

Variant::Variant(Variant&& other) noexcept
    : FType(other.FType), FInt(other.FInt), FDouble(other.FDouble), FText(std::move(other.FText)),
      FUnknown(std::move(other.FUnknown)), FArray(std::move(other.FArray)) {
  // The source is left empty; its number slots keep their values, but nothing reads them for
  // varEmpty.
  other.FType = varEmpty;
}

Variant& Variant::operator=(const Variant& other) {
  // Copies first and then moves the copy in, so if the copy throws, this variant keeps its old
  // contents.
  if (this != &other) *this = Variant(other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    FType = other.FType;
    FInt = other.FInt;
    FDouble = other.FDouble;
    FText = std::move(other.FText);
    FUnknown = std::move(other.FUnknown);
    FArray = std::move(other.FArray);
    other.FType = varEmpty;
  }
  return *this;
}

Variant::~Variant() = default;

Variant Variant::Null() {
  Variant v;
  v.FType = varNull;
  return v;
}

// Each factory builds through a constructor that fills the matching slot, then overwrites the type
// code; a Single is kept widened to double.
Variant Variant::FromSmallint(int16_t value) {
  Variant v(static_cast<int32_t>(value));
  v.FType = varSmallint;
  return v;
}

Variant Variant::FromSingle(float value) {
  Variant v(static_cast<double>(value));
  v.FType = varSingle;
  return v;
}

Variant Variant::FromCurrency(Currency value) {
  Variant v;
  v.FType = varCurrency;
  v.FInt = value;
  return v;
}

Variant Variant::FromDate(TDateTime value) {
  Variant v(value);
  v.FType = varDate;
  return v;
}

Variant Variant::FromOleStr(std::string value) {
  Variant v(std::move(value));
  v.FType = varOleStr;
  return v;
}

Variant Variant::FromError(int32_t code) {
  Variant v(code);
  v.FType = varError;
  return v;
}

Variant Variant::FromByte(uint8_t value) {
  Variant v(static_cast<int32_t>(value));
  v.FType = varByte;
  return v;
}

Variant Variant::FromInterface(IUnknown* value) {
  Variant v;
  v.FType = varUnknown;
  v.FUnknown = value;
  return v;
}

Variant Variant::ArrayCreate(int32_t lowBound, int32_t highBound, TVarType elemType) {
  // Computed in 64 bits so that highBound - lowBound cannot overflow. highBound = lowBound - 1
  // gives an empty array, and anything lower raises.
  const int64_t count = static_cast<int64_t>(highBound) - lowBound + 1;
  if (!IsArrayElementType(elemType) || count < 0) throw EVariantError(SVarArrayCreate);
  Variant v;
  v.FType = static_cast<TVarType>(varArray | elemType);
  v.FArray = std::make_unique<TArray>();
  v.FArray->ElemType = elemType;
  v.FArray->LowBound = lowBound;
  if (elemType == varByte) v.FArray->Bytes.resize(static_cast<std::size_t>(count));
  else v.FArray->Items.resize(static_cast<std::size_t>(count), EmptyElement(elemType));
  return v;
}

Variant Variant::ByteArray(const void* data, int32_t count) {
  // A count of 0 gives the empty array 0..-1, and a negative count raises in ArrayCreate; data is
  // read only when count is above 0.
  Variant v = ArrayCreate(0, count - 1, varByte);
  if (count > 0) std::memcpy(v.FArray->Bytes.data(), data, static_cast<std::size_t>(count));
  return v;
}

TVarType Variant::VarType() const { return FType; }

void Variant::Clear() {
  // A locked array cannot be cleared, since Lock has handed out the address of its bytes.
  if (FArray && FArray->LockCount > 0) throw EVariantError(SVarArrayLocked);
  *this = Variant();
}

void Variant::CastError(TVarType to) const {
  throw EVariantTypeCastError(Format(SVarTypeCouldNotConvert, {VarTypeAsText(FType), VarTypeAsText(to)}));
}

void Variant::RangeError(TVarType to) const {
  throw EVariantOverflowError(Format(SVarTypeRangeCheck, {VarTypeAsText(FType), VarTypeAsText(to)}));
}

// Shared numeric path of the conversions, where `to` serves only the error message. Empty counts
// as 0, currency is divided by 10000 (25000 gives 2.5), and text is parsed as a float with the
// settings' decimal separator. Null, Error, Unknown and arrays raise.
double Variant::Number(TVarType to, const TFormatSettings& settings) const {
  switch (FType) {
    case varEmpty:
      return 0;
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varByte:
      return static_cast<double>(FInt);
    case varCurrency:
      return static_cast<double>(FInt) / CurrencyScale;
    case varSingle:
    case varDouble:
    case varDate:
      return FDouble;
    case varString:
    case varOleStr: {
      double value;
      if (TryStrToFloat(FText, value, settings)) return value;
      break;
    }
    default:
      break;
  }
  // CastError always throws, so control never falls off the end.
  CastError(to);
}

int32_t Variant::AsInteger(const TFormatSettings& settings) const {
  if (FType == varInteger || FType == varSmallint || FType == varByte || FType == varBoolean)
    return static_cast<int32_t>(FInt);
  if (FType == varString || FType == varOleStr) {
    int32_t value;
    // Integer syntax is tried first, so hex text such as "$FF" converts. Text that fails is
    // retried as a float and rounded, e.g. "2.5" becomes 2.
    if (TryStrToInt(FText, value)) return value;
  }
  // Fractions round to the nearest integer, halves to the even one.
  const double rounded = std::nearbyint(Number(varInteger, settings));
  // The negated test also catches NaN.
  if (!(rounded >= INT32_MIN && rounded <= INT32_MAX)) RangeError(varInteger);
  return static_cast<int32_t>(rounded);
}

uint8_t Variant::AsByte(const TFormatSettings& settings) const {
  // Rounded as in AsInteger; a true Boolean (-1) raises, and so does 255.6, which rounds to 256.
  const double rounded = std::nearbyint(Number(varByte, settings));
  if (!(rounded >= 0 && rounded <= 255)) RangeError(varByte);
  return static_cast<uint8_t>(rounded);
}

double Variant::AsDouble(const TFormatSettings& settings) const { return Number(varDouble, settings); }

Currency Variant::AsCurrency(const TFormatSettings& settings) const {
  switch (FType) {
    case varCurrency:
      return FInt;
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varByte:
      // Whole numbers scale exactly, e.g. 3 becomes 30000.
      return FInt * CurrencyScale;
    case varString:
    case varOleStr: {
      // Text goes to the currency parser first: a double holds only about
      // 15 of a currency's 19 digits.
      Currency value;
      if (TryStrToCurr(FText, value, settings)) return value;
      break;
    }
    default:
      break;
  }
  // Other types go through double, e.g. 1.23456 scales to 12345.6 and rounds to 12346. The limit
  // literal becomes 2^63 as a double, so magnitudes of 2^63 and above raise, and so does NaN.
  const double scaled = std::nearbyint(Number(varCurrency, settings) * CurrencyScale);
  if (!(std::fabs(scaled) < 9223372036854775807.0)) RangeError(varCurrency);
  return static_cast<Currency>(scaled);
}

TDateTime Variant::AsDate(const TFormatSettings& settings) const {
  if (FType == varString || FType == varOleStr) {
    TDateTime value;
    // Text must parse as a date-time; failing text raises a cast error without trying the numeric
    // path.
    if (TryStrToDateTime(FText, value, settings)) return value;
    CastError(varDate);
  }
  return Number(varDate, settings);
}

bool Variant::AsBoolean(const TFormatSettings& settings) const {
  if (FType == varString || FType == varOleStr) {
    // Only these two words are accepted, in any ASCII case. Other text must parse as a number, so
    // "0" is false, "2" is true and "yes" raises.
    if (SameText(FText, "True")) return true;
    if (SameText(FText, "False")) return false;
  }
  return Number(varBoolean, settings) != 0;
}

std::string Variant::AsString(const TFormatSettings& settings) const {
  switch (FType) {
    case varEmpty:
      return std::string();
    case varSmallint:
    case varInteger:
    case varByte:
      return IntToStr(FInt);
    case varBoolean:
      return FInt ? "True" : "False";
    case varSingle:
    case varDouble:
      return FloatToStr(FDouble, settings);
    case varCurrency:
      return CurrToStr(FInt, settings);
    case varDate:
      return DateTimeToStr(FDouble, settings);
    case varString:
    case varOleStr:
      return FText;
    // Null, Error, Unknown and arrays have no text form.
    default:
      CastError(varString);
  }
}

ComPtr<IUnknown> Variant::AsInterface() const {
  // An empty variant reads as no interface rather than as an error.
  if (FType == varEmpty) return nullptr;
  if (FType != varUnknown) CastError(varUnknown);
  return FUnknown;
}

int32_t Variant::ErrorCode() const {
  if (FType != varError) CastError(varError);
  return static_cast<int32_t>(FInt);
}

// Builds a new variant of `type`; each case uses the matching As... method plus any narrower range
// check.
Variant Variant::AsType(TVarType type, const TFormatSettings& settings) const {
  switch (type) {
    case varEmpty:
      return Variant();
    case varNull:
      return Null();
    case varSmallint: {
      const int32_t v = AsInteger(settings);
      // Checks the 16-bit range after the 32-bit conversion, e.g. 40000 raises here.
      if (v < INT16_MIN || v > INT16_MAX) RangeError(type);
      return FromSmallint(static_cast<int16_t>(v));
    }
    case varInteger:
      return Variant(AsInteger(settings));
    case varSingle: {
      const double v = AsDouble(settings);
      // Only finite values beyond float range raise; infinities and NaN pass through to the float
      // cast.
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) RangeError(type);
      return FromSingle(static_cast<float>(v));
    }
    case varDouble:
      return Variant(AsDouble(settings));
    case varCurrency:
      return FromCurrency(AsCurrency(settings));
    case varDate:
      return FromDate(AsDate(settings));
    case varOleStr:
      return FromOleStr(AsString(settings));
    case varError:
    case varUnknown:
      // Error and Unknown convert only to themselves.
      if (FType != type) CastError(type);
      return *this;
    case varBoolean:
      return Variant(AsBoolean(settings));
    case varByte:
      return FromByte(AsByte(settings));
    case varString:
      return Variant(AsString(settings));
    case varVariant:
      // varVariant keeps the value and its type unchanged, which lets untyped array elements store
      // anything.
      return *this;
    default:
      CastError(type);
  }
}

const std::string& Variant::Text() const {
  if (FType != varString && FType != varOleStr) CastError(varString);
  return FText;
}

// Only the first dimension exists: a non-array raises SVarNotArray, and any other dim raises
// SVarArrayBounds. It returns a mutable reference even to const methods, which Lock and Unlock
// rely on.
Variant::TArray& Variant::Array(int32_t dim) const {
  if (!FArray) throw EVariantError(SVarNotArray);
  if (dim != 1) throw EVariantError(SVarArrayBounds);
  return *FArray;
}

int32_t Variant::LowBound(int32_t dim) const { return Array(dim).LowBound; }

int32_t Variant::HighBound(int32_t dim) const {
  const TArray& a = Array(dim);
  // For an empty array this is LowBound - 1.
  return static_cast<int32_t>(static_cast<int64_t>(a.LowBound) + a.Count() - 1);
}

int32_t Variant::ElementCount() const { return Array(1).Count(); }

Variant Variant::Get(int32_t index) const {
  const TArray& a = Array(1);
  // Offsets from LowBound in 64 bits, e.g. LowBound 5 and index 7 reach slot 2.
  const int64_t at = static_cast<int64_t>(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError(SVarArrayBounds);
  const auto i = static_cast<std::size_t>(at);
  // Returns a copy; byte elements come back as varByte variants.
  return a.ElemType == varByte ? FromByte(a.Bytes[i]) : a.Items[i];
}

const Variant& Variant::Item(int32_t index) const {
  const TArray& a = Array(1);
  // Byte arrays hold no Variant objects, so there is nothing to return a reference to.
  if (a.ElemType == varByte) throw EVariantError(SVarInvalidOp);
  const int64_t at = static_cast<int64_t>(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError(SVarArrayBounds);
  return a.Items[static_cast<std::size_t>(at)];
}

void Variant::Put(int32_t index, const Variant& value) {
  TArray& a = Array(1);
  const int64_t at = static_cast<int64_t>(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError(SVarArrayBounds);
  const auto i = static_cast<std::size_t>(at);
  // The value is converted to the element type, so a failed conversion raises and leaves the
  // element unchanged.
  if (a.ElemType == varByte) a.Bytes[i] = value.AsByte();
  else a.Items[i] = value.AsType(a.ElemType);
}

void Variant::Put(int32_t index, Variant&& value) {
  const TArray& a = Array(1);
  // A variant element takes any value as it is, a typed one a value of its type.
  if (a.ElemType == varByte || (a.ElemType != varVariant && value.FType != a.ElemType)) {
    Put(index, static_cast<const Variant&>(value));
    return;
  }
  const int64_t at = static_cast<int64_t>(index) - a.LowBound;
  if (at < 0 || at >= a.Count()) throw EVariantError(SVarArrayBounds);
  // Written through FArray because `a` is a const view.
  FArray->Items[static_cast<std::size_t>(at)] = std::move(value);
}

void Variant::Redim(int32_t highBound) {
  TArray& a = Array(1);
  // Resizing could move the bytes whose address Lock handed out.
  if (a.LockCount > 0) throw EVariantError(SVarArrayLocked);
  const int64_t count = static_cast<int64_t>(highBound) - a.LowBound + 1;
  if (count < 0) throw EVariantError(SVarArrayCreate);
  // Keeps LowBound; growing fills the new slots with EmptyElement, and shrinking drops the last
  // elements.
  if (a.ElemType == varByte) a.Bytes.resize(static_cast<std::size_t>(count));
  else a.Items.resize(static_cast<std::size_t>(count), EmptyElement(a.ElemType));
}

void* Variant::Lock() { return const_cast<void*>(std::as_const(*this).Lock()); }

// Only byte arrays can be locked. Each call raises LockCount and needs its own Unlock, and the
// address stays valid while the count is above 0.
const void* Variant::Lock() const {
  TArray& a = Array(1);
  if (a.ElemType != varByte) throw EVariantError(SVarInvalidOp);
  ++a.LockCount;
  return a.Bytes.data();
}

void Variant::Unlock() const {
  TArray& a = Array(1);
  // More Unlocks than Locks raise instead of taking the count below zero.
  if (a.LockCount == 0) throw EVariantError(SVarInvalidOp);
  --a.LockCount;
}

}  // namespace platform
