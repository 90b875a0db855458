/*
 * Implements a tree of named, typed parameters: each parameter holds one value of a fixed kind
 * (text, integers, float, currency, date-time, boolean, GUID or raw bytes), converts it to and
 * from other kinds on request, and may hold member parameters that are found by name. The base
 * class raises an accessor error for every conversion, and each value class overrides only the
 * ones it supports. A value moves between parameters as raw bytes through GetDataSize, GetData and
 * SetData, which Assign and Clone rely on. ReadData and WriteData carry the base data, name, kind,
 * members and then the value, in that order. The unit's start function registers every parameter
 * class under a stream ID.
 */
#include "uParams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"

namespace {

// Display names of the data-type codes, indexed by code; QbDataTypeName reads entries only up to
// dtParameters.
const char* const kDataTypeNames[] = {
    "Neznámý", "Znaky",  "Celé číslo", "Celé číslo", "Celé číslo", "Ano/Ne",   "Číslo",    "Peníze",
    "BCD",     "Datum",  "Čas",        "Datum",      "Bytes",      "VarBytes", "AutoInc",  "Data",
    "Poznámka", "Grafika", "Poznámka", "Data",       "Cursor",     "GUID",     "Seznam",
};

// Names of the parameter kinds, indexed by kind code up to ptResult.
const char* const kKindNames[] = {"Unknown", "Input", "Output", "Input/Output", "Result"};

// Text for a value that the locale text conversion refused.
constexpr const char* kNotValid = "NotValidParameter";

// Every accessor that the base parameter class cannot serve ends here and raises
// QbErrParamNoAccessor, so an unsupported conversion on any value class raises this error.
[[noreturn]] void Unsupported() { throw QbError(QbErrParamNoAccessor, 2); }

// Copies min(dataSize, size) bytes of a fixed-size value out.
void CopyOut(const uint8_t* value, int32_t dataSize, void* buffer, int32_t size) {
  // A short buffer gets only the first bytes: an integer's four little-endian bytes copied into a
  // 2-byte buffer give its low 16 bits. Buffer bytes beyond dataSize are left as they were.
  const int32_t n = size < dataSize ? size : dataSize;
  // A zero or negative size copies nothing.
  if (n > 0) std::memcpy(buffer, value, static_cast<std::size_t>(n));
}

// Copies min(dataSize, size) bytes over a zeroed fixed-size value.
void CopyIn(uint8_t* value, int32_t dataSize, const void* buffer, int32_t size) {
  // Zeroing first means a short input fills only the low bytes: SetData with the two bytes 34 12
  // on an integer parameter yields 0x1234, which is 4660.
  std::memset(value, 0, static_cast<std::size_t>(dataSize));
  const int32_t n = size < dataSize ? size : dataSize;
  if (n > 0) std::memcpy(value, buffer, static_cast<std::size_t>(n));
}

// A float cut toward zero to a 32-bit integer; out of range is a conversion error.
int32_t TruncToInt(long double value) {
  // Example: 2.9 gives 2 and -2.9 gives -2.
  const long double t = std::trunc(value);
  // The range test is negated so that a NaN, which fails every comparison, also raises.
  if (!(t >= INT32_MIN && t <= INT32_MAX))
    throw EConvertError(Format(PlatformTexts::SInvalidInteger, {FloatToStr(value)}));
  return static_cast<int32_t>(t);
}

// An amount in ten-thousandths, rounded to the nearest, halves to even.
Currency FloatToCurrEven(long double value) {
  // nearbyint rounds in the current rounding mode, which by default is to the nearest value with
  // halves to even: a scaled 12.5 becomes 12 and a scaled 13.5 becomes 14.
  const long double scaled = std::nearbyint(value * CurrencyScale);
  // Anything not below the 64-bit integer limit raises before the cast, including infinities and
  // NaN.
  if (!(std::fabs(scaled) < 9223372036854775807.0L))
    throw EConvertError(Format(PlatformTexts::SInvalidFloat, {FloatToStr(value)}));
  return static_cast<Currency>(scaled);
}

int32_t CurrToInt(Currency value) {
  // The result is cut toward zero: an amount of 2.75 gives 2 and -2.75 gives -2. The range test is
  // applied to the whole units.
  const Currency whole = value / CurrencyScale;
  if (whole < INT32_MIN || whole > INT32_MAX)
    throw EConvertError(Format(PlatformTexts::SInvalidInteger, {CurrToStr(value)}));
  return static_cast<int32_t>(whole);
}

// Gives the value of one hex digit in either case, or -1 for any other character; SetAsHex treats
// -1 as an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Codes above dtParameters give an empty text instead of reading past the table.
std::string QbDataTypeName(uint8_t dataType) {
  return dataType <= dtParameters ? kDataTypeNames[dataType] : std::string();
}

// Codes above ptResult give an empty text.
std::string QbParamKindName(uint8_t kind) { return kind <= ptResult ? kKindNames[kind] : std::string(); }

// --- TQbParameter ---------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbParameter)

std::unique_ptr<TQbParameter> TQbParameter::CreateParam(TQbPersistentClass cls, const std::string& name,
                                                        uint8_t kind) {
  // The class record's constructor builds the object. While object still owns it, an object whose
  // class is not a parameter class is destroyed when the error below is raised.
  std::unique_ptr<TQbPersistent> object(cls->Create());
  std::unique_ptr<TQbParameter> param(dynamic_cast<TQbParameter*>(object.get()));
  if (!param) throw EInvalidArgument(Format("%s is no parameter class", {cls->ClassName}));
  // Until here both pointers own the object; releasing object leaves param as its only owner, so
  // it is destroyed once.
  object.release();
  // Name and kind are set directly, without going through Assign.
  param->FName = name;
  param->FKind = kind;
  return param;
}

std::unique_ptr<TQbParameter> TQbParameter::CreateFromDataType(uint8_t dataType, const std::string& name,
                                                               uint8_t kind) {
  // Indexed by data-type code; a null entry marks a code that has no parameter class. Two codes
  // share the var-bytes class.
  static constexpr TQbPersistentClass kClasses[] = {
      nullptr,
      &TQbStringParameter::ClassRec,
      &TQbSmallIntParameter::ClassRec,
      &TQbIntegerParameter::ClassRec,
      &TQbWordParameter::ClassRec,
      &TQbBooleanParameter::ClassRec,
      &TQbFloatParameter::ClassRec,
      &TQbCurrencyParameter::ClassRec,
      nullptr,
      &TQbDateParameter::ClassRec,
      &TQbTimeParameter::ClassRec,
      &TQbDateTimeParameter::ClassRec,
      &TQbBytesParameter::ClassRec,
      &TQbVarBytesParameter::ClassRec,
      nullptr,
      &TQbVarBytesParameter::ClassRec,
      &TQbMemoParameter::ClassRec,
      &TQbGraphicParameter::ClassRec,
      &TQbFmtMemoParameter::ClassRec,
      &TQbTypedBinaryParameter::ClassRec,
      &TQbCursorParameter::ClassRec,
      &TQbGuidParameter::ClassRec,
      &TQbParameters::ClassRec,
  };
  // Codes beyond the table and codes with a null entry raise QbErrParamUnknownKind, so this
  // function never returns null.
  if (dataType > dtParameters || !kClasses[dataType]) throw QbError(QbErrParamUnknownKind, 2);
  return CreateParam(kClasses[dataType], name, kind);
}

// Returns the name up to its first '=': "Width=10" gives "Width". A name without '=' is returned
// whole, because find yields npos.
std::string TQbParameter::GetParamNameCap() const { return FName.substr(0, FName.find('=')); }

void TQbParameter::Assign(const TQbPersistent* source) {
  // A null source only clears the value; name, kind and members stay as they are.
  if (!source) {
    ClearData();
    return;
  }
  const auto* param = dynamic_cast<const TQbParameter*>(source);
  if (!param) throw QbError(QbErrParamAssign, 2);
  // Self-assignment returns at once; going on would clear the members that are about to be copied.
  if (param == this) return;
  // Everything is taken from the source before anything here changes: the
  // source may be one of the members that ClearMembers destroys.
  std::vector<uint8_t> data(static_cast<std::size_t>(std::max(param->GetDataSize(), 0)));
  // The value travels as raw bytes: GetDataSize bytes from the source go to this class's SetData,
  // so a source of another class hands over its byte form. A string gives its characters without
  // the terminating zero, because the buffer is exactly its length.
  param->GetData(data.data(), static_cast<int32_t>(data.size()));
  std::vector<std::unique_ptr<TQbParameter>> clones;
  // Only the local members are cloned. Each clone is owned by the vector until Add receives it.
  for (int32_t i = 0; i < param->GetLocalMemberCount(); ++i)
    if (const TQbParameter* member = param->GetParam(i)) clones.push_back(member->Clone());
  const uint8_t kind = param->FKind;
  const std::string name = param->FName;
  SetData(data.data(), static_cast<int32_t>(data.size()));
  // The existing members are destroyed only now, after the source's members have been cloned.
  ClearMembers();
  for (auto& clone : clones) Add(clone.release());
  // Kind and name are written last, from the copies saved before anything changed.
  FKind = kind;
  FName = name;
}

void TQbParameter::ReadData(TQbReader& reader) {
  // The field order here must match WriteData: base data, name, one kind byte, members, and then
  // the value through the class's ReadDataOnly.
  TQbHierarchicalPersistent::ReadData(reader);
  FName = reader.ReadString();
  reader.Read(&FKind, 1);
  ReadMembers(reader);
  ReadDataOnly(reader);
}

void TQbParameter::WriteData(TQbWriter& writer) {
  TQbHierarchicalPersistent::WriteData(writer);
  writer.WriteString(FName);
  writer.Write(&FKind, 1);
  WriteMembers(writer);
  WriteDataOnly(writer);
}

std::unique_ptr<TQbParameter> TQbParameter::Clone() const {
  // Creates a new object of exactly this class; Assign then copies the value, members, name and
  // kind.
  std::unique_ptr<TQbParameter> copy = CreateParam(ClassType(), FName, FKind);
  copy->Assign(this);
  return copy;
}

// The base holds no value: its data size is 0, and its GetData and SetData do nothing, so Assign
// between base parameters copies only members, name and kind.
int32_t TQbParameter::GetDataSize() const { return 0; }
uint8_t TQbParameter::GetDataType() const { return dtUnknown; }
// Every typed accessor of the base raises through Unsupported; a value class overrides the
// accessors it can serve.
bool TQbParameter::GetAsBoolean() const { Unsupported(); }
Currency TQbParameter::GetAsCurrency() const { Unsupported(); }
TDateTime TQbParameter::GetAsDateTime() const { Unsupported(); }
long double TQbParameter::GetAsFloat() const { Unsupported(); }
GUID TQbParameter::GetAsGuid() const { Unsupported(); }
int32_t TQbParameter::GetAsInteger() const { Unsupported(); }
std::string TQbParameter::GetAsString() const { Unsupported(); }
Variant TQbParameter::GetAsVariant() const { Unsupported(); }
std::string TQbParameter::GetAsHex() const { Unsupported(); }
void TQbParameter::SetAsBoolean(bool) { Unsupported(); }
void TQbParameter::SetAsCurrency(Currency) { Unsupported(); }
void TQbParameter::SetAsDateTime(TDateTime) { Unsupported(); }
void TQbParameter::SetAsFloat(long double) { Unsupported(); }
void TQbParameter::SetAsGuid(const GUID&) { Unsupported(); }
void TQbParameter::SetAsInteger(int32_t) { Unsupported(); }
void TQbParameter::SetAsString(const std::string&) { Unsupported(); }
void TQbParameter::SetAsVariant(const Variant&) { Unsupported(); }
void TQbParameter::SetAsHex(const std::string&) { Unsupported(); }
std::string TQbParameter::GetAsNormalizedString() const { Unsupported(); }
void TQbParameter::SetAsNormalizedString(const std::string&) { Unsupported(); }
// The base reads and writes no value bytes, so its stream form ends with the members.
void TQbParameter::ReadDataOnly(TQbReader&) {}
void TQbParameter::WriteDataOnly(TQbWriter&) {}
void TQbParameter::GetData(void*, int32_t) const {}
void TQbParameter::SetData(const void*, int32_t) {}

TQbParameter* TQbParameter::New(TQbPersistentClass cls, const std::string& name, uint8_t kind) {
  // If Add raises, the unique_ptr destroys the new parameter; otherwise the pointer is released
  // and returned.
  std::unique_ptr<TQbParameter> param = CreateParam(cls, name, kind);
  Add(param.get());
  return param.release();
}

TQbParameter* TQbParameter::NewFromDataType(uint8_t dataType, const std::string& name, uint8_t kind) {
  // CreateFromDataType raises on an unknown code; otherwise this works as New does.
  std::unique_ptr<TQbParameter> param = CreateFromDataType(dataType, name, kind);
  if (!param) throw EAssertionFailed("Assertion failure (Lib\\QbCore\\uParams, line 974)");
  Add(param.get());
  return param.release();
}

TQbParameter* TQbParameter::GetOrCreateParam(uint8_t dataType, const std::string& name, uint8_t kind) {
  // A match needs the same name without regard to case, the same data type and the same kind. A
  // name that is held with another type or kind gets a second parameter of that name, and
  // ParamByName then finds whichever of them comes first.
  for (int32_t i = 0; i < GetMemberCount(); ++i) {
    TQbParameter* p = GetParam(i);
    if (p && SameText(p->FName, name) && p->GetDataType() == dataType && p->FKind == kind) return p;
  }
  return NewFromDataType(dataType, name, kind);
}

// Returns null for a member that is not a parameter; the lookups below skip such members.
TQbParameter* TQbParameter::GetParam(int32_t index) const { return dynamic_cast<TQbParameter*>(GetMember(index)); }

TQbParameter* TQbParameter::ParamByName(const std::string& name) const {
  // Returns the first parameter in member order whose full name, '=' part included, equals name
  // without regard to case.
  for (int32_t i = 0; i < GetMemberCount(); ++i)
    if (TQbParameter* p = GetParam(i); p && SameText(p->FName, name)) return p;
  return nullptr;
}

TQbParameter* TQbParameter::ParamByNameCap(const std::string& name) const {
  // Works as ParamByName, but compares only the part of each name before '='.
  for (int32_t i = 0; i < GetMemberCount(); ++i)
    if (TQbParameter* p = GetParam(i); p && SameText(p->GetParamNameCap(), name)) return p;
  return nullptr;
}

int32_t TQbParameter::IndexOf(const TQbParameter* param) const {
  // Compares pointers over all members; a null param, or a parameter that is not a member, gives
  // -1.
  if (param)
    for (int32_t i = 0; i < GetMemberCount(); ++i)
      if (GetMember(i) == param) return i;
  return -1;
}

// Gives -1 when no member has the name.
int32_t TQbParameter::IndexOfName(const std::string& name) const { return IndexOf(ParamByName(name)); }

bool TQbParameter::ParamExist(const std::string& name) const { return ParamByName(name) != nullptr; }

// def is returned only when no parameter has the name. A parameter whose class lacks the
// conversion raises instead of falling back to def.
bool TQbParameter::ParamAsBoolean(const std::string& name, bool def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsBoolean() : def;
}

Currency TQbParameter::ParamAsCurrency(const std::string& name, Currency def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsCurrency() : def;
}

TDateTime TQbParameter::ParamAsDateTime(const std::string& name, TDateTime def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsDateTime() : def;
}

long double TQbParameter::ParamAsFloat(const std::string& name, long double def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsFloat() : def;
}

GUID TQbParameter::ParamAsGUID(const std::string& name, const GUID& def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsGuid() : def;
}

int32_t TQbParameter::ParamAsInteger(const std::string& name, int32_t def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsInteger() : def;
}

std::string TQbParameter::ParamAsString(const std::string& name, const std::string& def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsString() : def;
}

Variant TQbParameter::ParamAsVariant(const std::string& name, const Variant& def) const {
  const TQbParameter* p = ParamByName(name);
  return p ? p->GetAsVariant() : def;
}

// --- TQbParameters ----------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbParameters)

uint8_t TQbParameters::GetDataType() const { return dtParameters; }

// --- String parameters ------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbStringParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbMemoParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbFmtMemoParameter)

void TQbStringParameter::ClearData() { FValue.clear(); }
// The character count, without the terminating zero that GetData may add.
int32_t TQbStringParameter::GetDataSize() const { return static_cast<int32_t>(FValue.size()); }
uint8_t TQbStringParameter::GetDataType() const { return dtString; }
uint8_t TQbMemoParameter::GetDataType() const { return dtMemo; }
uint8_t TQbFmtMemoParameter::GetDataType() const { return dtFmtMemo; }

// The text's numeric readings never fail: text that does not parse is 0.
bool TQbStringParameter::GetAsBoolean() const { return QbStrToBool(FValue); }

// Text that does not parse as an amount reads as 0: "abc" gives 0 rather than an error.
Currency TQbStringParameter::GetAsCurrency() const {
  Currency value;
  return TryStrToCurr(FValue, value) ? value : 0;
}

TDateTime TQbStringParameter::GetAsDateTime() const {
  TDateTime value;
  return TryStrToDateTime(FValue, value) ? value : 0;
}

long double TQbStringParameter::GetAsFloat() const {
  long double value;
  return TryStrToFloat(FValue, value) ? value : 0;
}

int32_t TQbStringParameter::GetAsInteger() const {
  int value;
  return TryStrToInt(FValue, value) ? value : 0;
}

std::string TQbStringParameter::GetAsString() const { return FValue; }
Variant TQbStringParameter::GetAsVariant() const { return Variant(FValue); }
void TQbStringParameter::SetAsBoolean(bool value) { FValue = QbBoolToStr(value); }
void TQbStringParameter::SetAsCurrency(Currency value) { FValue = CurrToStr(value); }
// A zero date-time is stored as empty text, matching how a date-time parameter shows zero.
void TQbStringParameter::SetAsDateTime(TDateTime value) { FValue = value == 0 ? std::string() : DateTimeToStr(value); }
void TQbStringParameter::SetAsFloat(long double value) { FValue = FloatToStr(value); }
void TQbStringParameter::SetAsInteger(int32_t value) { FValue = IntToStr(value); }
void TQbStringParameter::SetAsString(const std::string& value) { FValue = value; }
// Uses the Variant's own text conversion.
void TQbStringParameter::SetAsVariant(const Variant& value) { FValue = value.AsString(); }
std::string TQbStringParameter::GetAsNormalizedString() const { return FValue; }
void TQbStringParameter::SetAsNormalizedString(const std::string& value) { FValue = value; }
void TQbStringParameter::ReadDataOnly(TQbReader& reader) { FValue = reader.ReadString(); }
void TQbStringParameter::WriteDataOnly(TQbWriter& writer) { writer.WriteString(FValue); }

// For "abc", a 3-byte buffer gets the three characters without the zero; a buffer of 4 or more
// bytes gets the zero as well.
void TQbStringParameter::GetData(void* buffer, int32_t size) const {
  // The characters and, when there is room, the terminating zero.
  CopyOut(reinterpret_cast<const uint8_t*>(FValue.c_str()), GetDataSize() + 1, buffer, size);
}

void TQbStringParameter::SetData(const void* buffer, int32_t size) {
  // Takes exactly size bytes, zero bytes included; a zero or negative size empties the text.
  if (size > 0) FValue.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
  else FValue.clear();
}

// --- Integer parameters -------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbIntegerParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbWordParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbSmallIntParameter)

void TQbIntegerParameter::ClearData() { FValue = 0; }
// Four bytes, in the little-endian form that GetData and SetData use.
int32_t TQbIntegerParameter::GetDataSize() const { return 4; }
uint8_t TQbIntegerParameter::GetDataType() const { return dtInteger; }
uint8_t TQbWordParameter::GetDataType() const { return dtWord; }
uint8_t TQbSmallIntParameter::GetDataType() const { return dtSmallInt; }
// The whole units are multiplied by CurrencyScale in Currency width, so a large integer is not cut
// to 32 bits.
Currency TQbIntegerParameter::GetAsCurrency() const { return static_cast<Currency>(FValue) * CurrencyScale; }
long double TQbIntegerParameter::GetAsFloat() const { return FValue; }
int32_t TQbIntegerParameter::GetAsInteger() const { return FValue; }
std::string TQbIntegerParameter::GetAsString() const { return IntToStr(FValue); }
Variant TQbIntegerParameter::GetAsVariant() const { return Variant(FValue); }
// Fractions are cut toward zero; amounts outside the 32-bit range raise EConvertError.
void TQbIntegerParameter::SetAsCurrency(Currency value) { FValue = CurrToInt(value); }
// Fractions are cut toward zero; values out of range and NaN raise EConvertError.
void TQbIntegerParameter::SetAsFloat(long double value) { FValue = TruncToInt(value); }
void TQbIntegerParameter::SetAsInteger(int32_t value) { FValue = value; }
// Empty text gives 0. Any other text is parsed by StrToInt, unlike the string class, whose
// readings fall back to 0.
void TQbIntegerParameter::SetAsString(const std::string& value) { FValue = value.empty() ? 0 : StrToInt(value); }
void TQbIntegerParameter::SetAsVariant(const Variant& value) { FValue = value.AsInteger(); }
std::string TQbIntegerParameter::GetAsNormalizedString() const { return GetAsString(); }
void TQbIntegerParameter::SetAsNormalizedString(const std::string& value) { SetAsString(value); }
void TQbIntegerParameter::ReadDataOnly(TQbReader& reader) { FValue = reader.ReadInteger(); }
void TQbIntegerParameter::WriteDataOnly(TQbWriter& writer) { writer.WriteInteger(FValue); }

void TQbIntegerParameter::GetData(void* buffer, int32_t size) const {
  uint8_t bytes[4];
  // Little-endian whatever the host: 258 becomes the bytes 02 01 00 00.
  StoreLE32(bytes, static_cast<uint32_t>(FValue));
  CopyOut(bytes, 4, buffer, size);
}

void TQbIntegerParameter::SetData(const void* buffer, int32_t size) {
  uint8_t bytes[4];
  CopyIn(bytes, 4, buffer, size);
  // The value is rebuilt from the zero-padded four bytes, so fewer input bytes give a small
  // non-negative value.
  FValue = static_cast<int32_t>(LoadLE32(bytes));
}

// --- Float parameter ------------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbFloatParameter)

void TQbFloatParameter::ClearData() { FValue = 0; }
// Ten bytes, the 80-bit extended form that ExtendedToBytes writes.
int32_t TQbFloatParameter::GetDataSize() const { return 10; }
uint8_t TQbFloatParameter::GetDataType() const { return dtFloat; }
// Rounds to the nearest ten-thousandth, halves to even; values out of range raise.
Currency TQbFloatParameter::GetAsCurrency() const { return FloatToCurrEven(FValue); }
TDateTime TQbFloatParameter::GetAsDateTime() const { return static_cast<TDateTime>(FValue); }
long double TQbFloatParameter::GetAsFloat() const { return FValue; }
// Cut toward zero; values out of range and NaN raise EConvertError.
int32_t TQbFloatParameter::GetAsInteger() const { return TruncToInt(FValue); }

std::string TQbFloatParameter::GetAsString() const {
  // A value that FloatToStr refuses reads as the marker text instead of raising.
  try {
    return FloatToStr(FValue);
  } catch (const Exception&) {
    return kNotValid;
  }
}

// The Variant holds a double, so any precision beyond a double is lost.
Variant TQbFloatParameter::GetAsVariant() const { return Variant(static_cast<double>(FValue)); }
void TQbFloatParameter::SetAsCurrency(Currency value) { FValue = CurrToFloat(value); }
void TQbFloatParameter::SetAsDateTime(TDateTime value) { FValue = value; }
void TQbFloatParameter::SetAsFloat(long double value) { FValue = value; }
void TQbFloatParameter::SetAsInteger(int32_t value) { FValue = value; }
void TQbFloatParameter::SetAsString(const std::string& value) { FValue = value.empty() ? 0 : StrToFloat(value); }
void TQbFloatParameter::SetAsVariant(const Variant& value) { FValue = value.AsDouble(); }
// The normalized text comes from QbFloatToIBStr, while the display text comes from FloatToStr.
std::string TQbFloatParameter::GetAsNormalizedString() const { return QbFloatToIBStr(FValue); }
void TQbFloatParameter::SetAsNormalizedString(const std::string& value) { FValue = QbIBStrToFloat(value); }
void TQbFloatParameter::ReadDataOnly(TQbReader& reader) { FValue = reader.ReadFloat(); }
void TQbFloatParameter::WriteDataOnly(TQbWriter& writer) { writer.WriteFloat(FValue); }

void TQbFloatParameter::GetData(void* buffer, int32_t size) const {
  uint8_t bytes[10];
  ExtendedToBytes(FValue, bytes);
  CopyOut(bytes, 10, buffer, size);
}

void TQbFloatParameter::SetData(const void* buffer, int32_t size) {
  uint8_t bytes[10];
  CopyIn(bytes, 10, buffer, size);
  FValue = BytesToExtended(bytes);
}

// --- Date-time parameters -------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbDateTimeParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbDateParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbTimeParameter)

void TQbDateTimeParameter::ClearData() { FValue = 0; }
// Eight bytes, the little-endian double used both on the stream and through GetData.
int32_t TQbDateTimeParameter::GetDataSize() const { return 8; }
uint8_t TQbDateTimeParameter::GetDataType() const { return dtDateTime; }
uint8_t TQbDateParameter::GetDataType() const { return dtDate; }
uint8_t TQbTimeParameter::GetDataType() const { return dtTime; }
TDateTime TQbDateTimeParameter::GetAsDateTime() const { return FValue; }
long double TQbDateTimeParameter::GetAsFloat() const { return FValue; }

std::string TQbDateTimeParameter::GetAsString() const {
  // A zero date-time shows as empty text; other values that DateTimeToStr refuses show as the
  // marker text.
  if (FValue == 0) return std::string();
  try {
    return DateTimeToStr(FValue);
  } catch (const Exception&) {
    return kNotValid;
  }
}

Variant TQbDateTimeParameter::GetAsVariant() const { return Variant::FromDate(FValue); }
void TQbDateTimeParameter::SetAsDateTime(TDateTime value) { FValue = value; }
void TQbDateTimeParameter::SetAsFloat(long double value) { FValue = static_cast<TDateTime>(value); }
// Unlike the other setters, this one does not treat empty text as zero; the text goes to
// StrToDateTime as it is.
void TQbDateTimeParameter::SetAsString(const std::string& value) { FValue = StrToDateTime(value); }
void TQbDateTimeParameter::SetAsVariant(const Variant& value) { FValue = value.AsDate(); }
std::string TQbDateTimeParameter::GetAsNormalizedString() const { return QbFloatToIBStr(FValue); }

void TQbDateTimeParameter::SetAsNormalizedString(const std::string& value) {
  FValue = static_cast<TDateTime>(QbIBStrToFloat(value));
}

// The stream form is the same eight little-endian bytes that GetData gives.
void TQbDateTimeParameter::ReadDataOnly(TQbReader& reader) {
  uint8_t bytes[8];
  reader.Read(bytes, 8);
  FValue = LoadLEDouble(bytes);
}

void TQbDateTimeParameter::WriteDataOnly(TQbWriter& writer) {
  uint8_t bytes[8];
  StoreLEDouble(bytes, FValue);
  writer.Write(bytes, 8);
}

void TQbDateTimeParameter::GetData(void* buffer, int32_t size) const {
  uint8_t bytes[8];
  StoreLEDouble(bytes, FValue);
  CopyOut(bytes, 8, buffer, size);
}

void TQbDateTimeParameter::SetData(const void* buffer, int32_t size) {
  uint8_t bytes[8];
  CopyIn(bytes, 8, buffer, size);
  FValue = LoadLEDouble(bytes);
}

// --- Currency parameter ---------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbCurrencyParameter)

void TQbCurrencyParameter::ClearData() { FValue = 0; }
int32_t TQbCurrencyParameter::GetDataSize() const { return 8; }
uint8_t TQbCurrencyParameter::GetDataType() const { return dtCurrency; }
Currency TQbCurrencyParameter::GetAsCurrency() const { return FValue; }
long double TQbCurrencyParameter::GetAsFloat() const { return CurrToFloat(FValue); }
// Cut toward zero; amounts outside the 32-bit range raise.
int32_t TQbCurrencyParameter::GetAsInteger() const { return CurrToInt(FValue); }

std::string TQbCurrencyParameter::GetAsString() const {
  try {
    return CurrToStr(FValue);
  } catch (const Exception&) {
    return kNotValid;
  }
}

Variant TQbCurrencyParameter::GetAsVariant() const { return Variant::FromCurrency(FValue); }
void TQbCurrencyParameter::SetAsCurrency(Currency value) { FValue = value; }
// Rounds to the nearest ten-thousandth, halves to even.
void TQbCurrencyParameter::SetAsFloat(long double value) { FValue = FloatToCurrEven(value); }
// The multiplication happens in Currency width, so every 32-bit integer fits.
void TQbCurrencyParameter::SetAsInteger(int32_t value) { FValue = static_cast<Currency>(value) * CurrencyScale; }
void TQbCurrencyParameter::SetAsString(const std::string& value) { FValue = value.empty() ? 0 : StrToCurr(value); }
void TQbCurrencyParameter::SetAsVariant(const Variant& value) { FValue = value.AsCurrency(); }

// The invariant decimal text of the amount: the same text as the general
// float form wherever that has the digits (15 significant ones), and all
// four decimals of larger amounts, which a float text would round.
std::string TQbCurrencyParameter::GetAsNormalizedString() const {
  return CurrToStr(FValue, TFormatSettings::Invariant());
}

void TQbCurrencyParameter::SetAsNormalizedString(const std::string& value) {
  Currency amount;
  // Invariant decimal text is taken exactly. Any other text is read by QbIBStrToFloat and then
  // rounded through SetAsFloat.
  if (TryStrToCurr(value, amount, TFormatSettings::Invariant())) FValue = amount;
  else SetAsFloat(QbIBStrToFloat(value));
}

void TQbCurrencyParameter::ReadDataOnly(TQbReader& reader) {
  uint8_t bytes[8];
  reader.Read(bytes, 8);
  // Eight little-endian bytes of the scaled amount, the same form that GetData gives.
  FValue = static_cast<Currency>(LoadLE64(bytes));
}

void TQbCurrencyParameter::WriteDataOnly(TQbWriter& writer) {
  uint8_t bytes[8];
  StoreLE64(bytes, static_cast<uint64_t>(FValue));
  writer.Write(bytes, 8);
}

void TQbCurrencyParameter::GetData(void* buffer, int32_t size) const {
  uint8_t bytes[8];
  StoreLE64(bytes, static_cast<uint64_t>(FValue));
  CopyOut(bytes, 8, buffer, size);
}

void TQbCurrencyParameter::SetData(const void* buffer, int32_t size) {
  uint8_t bytes[8];
  CopyIn(bytes, 8, buffer, size);
  FValue = static_cast<Currency>(LoadLE64(bytes));
}

// --- Boolean parameter ----------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbBooleanParameter)

void TQbBooleanParameter::ClearData() { FValue = 0; }
// One byte; any nonzero byte reads as true.
int32_t TQbBooleanParameter::GetDataSize() const { return 1; }
uint8_t TQbBooleanParameter::GetDataType() const { return dtBoolean; }
bool TQbBooleanParameter::GetAsBoolean() const { return FValue != 0; }
std::string TQbBooleanParameter::GetAsString() const { return QbBoolToStr(FValue != 0); }
Variant TQbBooleanParameter::GetAsVariant() const { return Variant(FValue != 0); }
void TQbBooleanParameter::SetAsBoolean(bool value) { FValue = value ? 1 : 0; }
void TQbBooleanParameter::SetAsString(const std::string& value) { SetAsBoolean(QbStrToBool(value)); }
void TQbBooleanParameter::SetAsVariant(const Variant& value) { SetAsBoolean(value.AsBoolean()); }
std::string TQbBooleanParameter::GetAsNormalizedString() const { return GetAsString(); }
void TQbBooleanParameter::SetAsNormalizedString(const std::string& value) { SetAsString(value); }
// The value is read through SetAsBoolean, so the stored byte is always 0 or 1 afterwards.
void TQbBooleanParameter::ReadDataOnly(TQbReader& reader) { SetAsBoolean(reader.ReadBoolean()); }
void TQbBooleanParameter::WriteDataOnly(TQbWriter& writer) { writer.WriteBoolean(FValue != 0); }
// The stored byte is copied as it is. SetData can leave any byte value, such as 2, which still
// reads as true.
void TQbBooleanParameter::GetData(void* buffer, int32_t size) const { CopyOut(&FValue, 1, buffer, size); }
void TQbBooleanParameter::SetData(const void* buffer, int32_t size) { CopyIn(&FValue, 1, buffer, size); }

// --- GUID parameter -------------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbGuidParameter)

void TQbGuidParameter::ClearData() { FValue = GUID_NULL; }
// Sixteen bytes, laid out as GuidToBytes lays them out; the stream uses the same form.
int32_t TQbGuidParameter::GetDataSize() const { return 16; }
uint8_t TQbGuidParameter::GetDataType() const { return dtGuid; }
GUID TQbGuidParameter::GetAsGuid() const { return FValue; }
// The text form comes from QbPackGUID; SetAsString reads it back through QbUnPackGUID.
std::string TQbGuidParameter::GetAsString() const { return QbPackGUID(FValue); }
Variant TQbGuidParameter::GetAsVariant() const { return Variant(GetAsString()); }
void TQbGuidParameter::SetAsGuid(const GUID& value) { FValue = value; }
void TQbGuidParameter::SetAsString(const std::string& value) { QbUnPackGUID(value, FValue); }
void TQbGuidParameter::SetAsVariant(const Variant& value) { SetAsString(value.AsString()); }
std::string TQbGuidParameter::GetAsNormalizedString() const { return GetAsString(); }
void TQbGuidParameter::SetAsNormalizedString(const std::string& value) { SetAsString(value); }

void TQbGuidParameter::ReadDataOnly(TQbReader& reader) {
  uint8_t bytes[16];
  reader.Read(bytes, 16);
  FValue = GuidFromBytes(bytes);
}

void TQbGuidParameter::WriteDataOnly(TQbWriter& writer) {
  uint8_t bytes[16];
  GuidToBytes(FValue, bytes);
  writer.Write(bytes, 16);
}

void TQbGuidParameter::GetData(void* buffer, int32_t size) const {
  uint8_t bytes[16];
  GuidToBytes(FValue, bytes);
  CopyOut(bytes, 16, buffer, size);
}

void TQbGuidParameter::SetData(const void* buffer, int32_t size) {
  uint8_t bytes[16];
  CopyIn(bytes, 16, buffer, size);
  FValue = GuidFromBytes(bytes);
}

// --- Raw parameters -------------------------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbRawParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbBytesParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbTypedBinaryParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbVarBytesParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbGraphicParameter)
QB_IMPLEMENT_PERSISTENT_CLASS(TQbCursorParameter)

void TQbRawParameter::ClearData() { FData.clear(); }
// The byte count. GetData copies exactly these bytes and, unlike the string class, adds no
// terminating zero.
int32_t TQbRawParameter::GetDataSize() const { return static_cast<int32_t>(FData.size()); }
// The raw base reports the list code, as its stored form always has.
uint8_t TQbRawParameter::GetDataType() const { return dtParameters; }
uint8_t TQbBytesParameter::GetDataType() const { return dtBytes; }
uint8_t TQbTypedBinaryParameter::GetDataType() const { return dtTypedBinary; }
uint8_t TQbVarBytesParameter::GetDataType() const { return dtVarBytes; }
uint8_t TQbGraphicParameter::GetDataType() const { return dtGraphic; }
uint8_t TQbCursorParameter::GetDataType() const { return dtCursor; }
// Returns the bytes unchanged, as a string that may hold zero bytes.
std::string TQbRawParameter::GetAsString() const { return FData; }
Variant TQbRawParameter::GetAsVariant() const { return Variant::ByteArray(FData.data(), GetDataSize()); }

std::string TQbRawParameter::GetAsHex() const {
  // Two upper-case digits per byte, high nibble first: the bytes 0A FF give "0AFF".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(FData.size() * 2);
  for (const char c : FData) {
    const auto b = static_cast<uint8_t>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

void TQbRawParameter::SetAsString(const std::string& value) { FData = value; }

void TQbRawParameter::SetAsVariant(const Variant& value) {
  // Any value that is not an array empties the data.
  if (!value.IsArray()) {
    ClearData();
    return;
  }
  // Every element of a byte array, whatever its lower bound; the elements
  // of other arrays are converted one by one.
  std::string bytes(static_cast<std::size_t>(value.ElementCount()), '\0');
  // A byte array is copied in one block between Lock and Unlock; an empty one is never locked.
  if (value.VarType() == (varArray | varByte)) {
    if (!bytes.empty()) {
      const void* data = value.Lock();
      std::memcpy(bytes.data(), data, bytes.size());
      value.Unlock();
    }
  } else {
    // Elements are read from the first dimension's lower bound onward, each converted through
    // AsByte.
    const int32_t low = value.LowBound(1);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(value.Get(low + static_cast<int32_t>(i)).AsByte());
  }
  FData = std::move(bytes);
}

void TQbRawParameter::SetAsHex(const std::string& value) {
  // Decoded aside and taken over only when the whole text decodes.
  std::string bytes;
  // An odd trailing digit is ignored: "ABC" gives the single byte AB. Both digit cases are
  // accepted, and empty text gives empty data.
  const std::size_t wanted = value.size() / 2;
  while (bytes.size() < wanted) {
    const std::size_t at = bytes.size() * 2;
    const int high = HexDigit(value[at]), low = HexDigit(value[at + 1]);
    // Any character that is not a hex digit raises QbErrParamBadHex and leaves the old data
    // untouched.
    if (high < 0 || low < 0) throw QbError(QbErrParamBadHex, 2);
    bytes += static_cast<char>((high << 4) | low);
  }
  FData = std::move(bytes);
}

std::string TQbRawParameter::GetAsNormalizedString() const { return GetAsHex(); }
void TQbRawParameter::SetAsNormalizedString(const std::string& value) { SetAsHex(value); }

void TQbRawParameter::ReadDataOnly(TQbReader& reader) {
  // The stream form is a 32-bit length followed by that many bytes, as WriteDataOnly writes them.
  const int32_t count = reader.ReadInteger();
  // A negative length is reported as a damaged image, together with the count and the reader's
  // position.
  if (count < 0) QbDamagedImage(Format("záporná délka dat %d před pozicí %d", {count, reader.Position()}));
  // CheckCount receives the count of one-byte items before any memory is sized for them.
  reader.CheckCount(count, 1, "bajtů");
  // The data is sized first so that Read fills it in place.
  SetDataSize(count);
  reader.Read(FData.data(), count);
}

void TQbRawParameter::WriteDataOnly(TQbWriter& writer) {
  writer.WriteInteger(GetDataSize());
  writer.Write(FData.data(), GetDataSize());
}

void TQbRawParameter::GetData(void* buffer, int32_t size) const {
  CopyOut(reinterpret_cast<const uint8_t*>(FData.data()), GetDataSize(), buffer, size);
}

void TQbRawParameter::SetData(const void* buffer, int32_t size) {
  // A negative size gives empty data; a positive size replaces the data with exactly size bytes.
  SetDataSize(std::max(size, 0));
  if (size > 0) std::memcpy(FData.data(), buffer, static_cast<std::size_t>(size));
}

// A negative size counts as 0; growing pads with zero bytes, and shrinking drops the tail.
void TQbRawParameter::SetDataSize(int32_t size) { FData.resize(static_cast<std::size_t>(std::max(size, 0))); }

// --- Unit start and end -----------------------------------------------------------------

void uParams_Initialization() {
  // Pairs each stream class ID with its class record; the IDs are used as given.
  const struct {
    int32_t ID;
    TQbPersistentClass Class;
  } classes[] = {
      {1, &TQbParameters::ClassRec},         {2, &TQbStringParameter::ClassRec},
      {3, &TQbBooleanParameter::ClassRec},   {4, &TQbIntegerParameter::ClassRec},
      {5, &TQbFloatParameter::ClassRec},     {6, &TQbCurrencyParameter::ClassRec},
      {7, &TQbDateTimeParameter::ClassRec},  {26, &TQbGuidParameter::ClassRec},
      {27, &TQbRawParameter::ClassRec},      {28, &TQbBytesParameter::ClassRec},
      {29, &TQbVarBytesParameter::ClassRec}, {30, &TQbMemoParameter::ClassRec},
      {31, &TQbFmtMemoParameter::ClassRec},  {32, &TQbGraphicParameter::ClassRec},
      {33, &TQbTypedBinaryParameter::ClassRec}, {34, &TQbCursorParameter::ClassRec},
      {66, &TQbWordParameter::ClassRec},     {67, &TQbSmallIntParameter::ClassRec},
      {68, &TQbDateParameter::ClassRec},     {69, &TQbTimeParameter::ClassRec},
      {61469, &TQbParameter::ClassRec},
  };
  // The classes are registered in table order through QbRegisterPersistentClass.
  for (const auto& c : classes) QbRegisterPersistentClass(c.ID, c.Class);
}

// Undone through the library's call that unregisters persistent classes.
void uParams_Finalization() { QbUnRegisterAllPersistentClass(); }
