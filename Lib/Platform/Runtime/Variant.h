// The OLE automation variant: a value tagged with its type code, or a
// one-dimensional array of such values with its own bounds. It converts
// between its types on request, texts under regional settings. A variant owns
// its value: copying a variant copies an array's elements too.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ComBase.h"
#include "DateTime.h"
#include "Exception.h"
#include "FormatSettings.h"
#include "SysUtils.h"

QUORB_BEGIN_API
namespace platform {

using TVarType = uint16_t;

// The type codes keep their OLE values; varString is the platform's 8-bit text.
inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;
inline constexpr TVarType varInteger = 0x0003;
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;
inline constexpr TVarType varDate = 0x0007;
inline constexpr TVarType varOleStr = 0x0008;
inline constexpr TVarType varError = 0x000A;
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varVariant = 0x000C;
inline constexpr TVarType varUnknown = 0x000D;
inline constexpr TVarType varByte = 0x0011;
inline constexpr TVarType varString = 0x0100;
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;

// A conversion that the types do not allow, or text that does not parse.
QUORB_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
// A value outside the range of the target type.
QUORB_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError);

namespace VariantTexts {
inline constexpr const char* SVarTypeCouldNotConvert = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* SVarTypeRangeCheck = "Overflow while converting variant of type (%s) into type (%s)";
inline constexpr const char* SVarArrayCreate = "Error creating variant or safe array";
inline constexpr const char* SVarArrayBounds = "Variant or safe array index out of bounds";
inline constexpr const char* SVarArrayLocked = "Variant or safe array is locked";
inline constexpr const char* SVarNotArray = "Variant is not an array";
inline constexpr const char* SVarInvalidOp = "Invalid variant operation";
}  // namespace VariantTexts

// The type's name as the conversion errors show it ("Integer", "Array Byte").
std::string VarTypeAsText(TVarType type);

class Variant {
public:
  Variant();
  Variant(int32_t value);
  Variant(double value);
  Variant(bool value);
  Variant(std::string value);
  Variant(const char* value);
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // The types without a C++ type of their own.
  static Variant Null();
  static Variant FromSmallint(int16_t value);
  static Variant FromSingle(float value);
  static Variant FromCurrency(Currency value);
  static Variant FromDate(TDateTime value);
  static Variant FromOleStr(std::string value);
  static Variant FromError(int32_t code);
  static Variant FromByte(uint8_t value);
  // An interface reference; the variant holds a reference of its own.
  static Variant FromInterface(IUnknown* value);

  // A one-dimensional array lowBound..highBound of elemType (not empty, null
  // or varString); highBound may be lowBound - 1 for an array without
  // elements. Elements start empty, zero or as the empty text.
  static Variant ArrayCreate(int32_t lowBound, int32_t highBound, TVarType elemType);
  // A byte array 0..count-1 holding a copy of data.
  static Variant ByteArray(const void* data, int32_t count);

  // The type code; arrays carry varArray with the element type.
  TVarType VarType() const;
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsArray() const { return FArray != nullptr; }
  // Back to empty; a locked array cannot be cleared.
  void Clear();

  // Conversions. Empty converts to zero, false or the empty text; Null,
  // errors and arrays convert to nothing (EVariantTypeCastError), as does
  // text that does not parse; a value beyond the target's range raises
  // EVariantOverflowError. True is -1 as a number. Texts use settings.
  int32_t AsInteger(const TFormatSettings& settings = FormatSettings()) const;
  double AsDouble(const TFormatSettings& settings = FormatSettings()) const;
  Currency AsCurrency(const TFormatSettings& settings = FormatSettings()) const;
  TDateTime AsDate(const TFormatSettings& settings = FormatSettings()) const;
  bool AsBoolean(const TFormatSettings& settings = FormatSettings()) const;
  uint8_t AsByte(const TFormatSettings& settings = FormatSettings()) const;
  std::string AsString(const TFormatSettings& settings = FormatSettings()) const;
  // The reference of an interface variant (null for empty); other types
  // raise EVariantTypeCastError.
  ComPtr<IUnknown> AsInterface() const;
  // The code of an error variant; other types raise EVariantTypeCastError.
  int32_t ErrorCode() const;
  // A variant of the simple type `type` holding this value converted.
  Variant AsType(TVarType type, const TFormatSettings& settings = FormatSettings()) const;
  // The text of a varString or varOleStr variant itself, without a copy (a
  // value may be megabytes); other types raise EVariantTypeCastError.
  const std::string& Text() const;

  // Arrays: dimension 1 is the only one; other dimensions and non-arrays
  // raise EVariantError.
  int32_t DimCount() const { return FArray ? 1 : 0; }
  int32_t LowBound(int32_t dim) const;
  int32_t HighBound(int32_t dim) const;
  int32_t ElementCount() const;
  Variant Get(int32_t index) const;
  // The element itself, without a copy; a byte array holds bytes, not
  // variants, and raises EVariantError.
  const Variant& Item(int32_t index) const;
  // Stores value converted to the element type.
  void Put(int32_t index, const Variant& value);
  // The same, taking value over without a copy when it needs no conversion.
  void Put(int32_t index, Variant&& value);
  // A new upper bound, keeping the lower bound and the leading elements.
  void Redim(int32_t highBound);
  // The element data of a byte array, valid until the matching Unlock; while
  // locked the array cannot be resized or cleared.
  void* Lock();
  const void* Lock() const;
  void Unlock() const;

private:
  struct TArray;
  // The array, never null for an array variant; a failed check raises.
  TArray& Array(int32_t dim) const;
  [[noreturn]] void CastError(TVarType to) const;
  [[noreturn]] void RangeError(TVarType to) const;
  // The value of a numeric variant (Boolean and empty included) as a double;
  // text is parsed; anything else raises the cast error for `to`.
  double Number(TVarType to, const TFormatSettings& settings) const;

  TVarType FType = varEmpty;
  int64_t FInt = 0;
  double FDouble = 0;
  std::string FText;
  ComPtr<IUnknown> FUnknown;
  std::unique_ptr<TArray> FArray;
};

}  // namespace platform
QUORB_END_API
