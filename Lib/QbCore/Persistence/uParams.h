// Typed parameters: named values of one data type that can be read and
// written as text, number, variant, locale-independent text or hex, and that
// hold ordered lists of member parameters. Parameter trees are persistent
// objects; the repository descriptors keep their values in them.
//
// Stored layout of a parameter (its WriteData): the name as a string value,
// the kind as one raw byte, the member count as an integer value and one
// object image per member, then the value as WriteDataOnly writes it.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>

#include "ComBase.h"
#include "DateTime.h"
#include "SysUtils.h"
#include "Variant.h"
#include "uBaseObjects.h"

QUORB_BEGIN_API

// Data type codes (GetDataType, CreateFromDataType).
inline constexpr uint8_t dtUnknown = 0;
inline constexpr uint8_t dtString = 1;
inline constexpr uint8_t dtSmallInt = 2;
inline constexpr uint8_t dtInteger = 3;
inline constexpr uint8_t dtWord = 4;
inline constexpr uint8_t dtBoolean = 5;
inline constexpr uint8_t dtFloat = 6;
inline constexpr uint8_t dtCurrency = 7;
inline constexpr uint8_t dtBCD = 8;
inline constexpr uint8_t dtDate = 9;
inline constexpr uint8_t dtTime = 10;
inline constexpr uint8_t dtDateTime = 11;
inline constexpr uint8_t dtBytes = 12;
inline constexpr uint8_t dtVarBytes = 13;
inline constexpr uint8_t dtAutoInc = 14;
inline constexpr uint8_t dtBlob = 15;
inline constexpr uint8_t dtMemo = 16;
inline constexpr uint8_t dtGraphic = 17;
inline constexpr uint8_t dtFmtMemo = 18;
inline constexpr uint8_t dtTypedBinary = 19;
inline constexpr uint8_t dtCursor = 20;
inline constexpr uint8_t dtGuid = 21;
inline constexpr uint8_t dtParameters = 22;

// Kinds: how a parameter is used. Stored and compared, never interpreted.
inline constexpr uint8_t ptUnknown = 0;
inline constexpr uint8_t ptInput = 1;
inline constexpr uint8_t ptOutput = 2;
inline constexpr uint8_t ptInputOutput = 3;
inline constexpr uint8_t ptResult = 4;

// The display name of a data type code ("Znaky"), empty above 22.
std::string QbDataTypeName(uint8_t dataType);
// The name of a kind ("Input"), empty above 4.
std::string QbParamKindName(uint8_t kind);

// The base of the family: name, kind and members, no value. Every accessor
// that a class does not support raises 9.
class TQbParameter : public TQbHierarchicalPersistent {
  QB_PERSISTENT_CLASS(TQbParameter)
public:
  TQbParameter() = default;

  // A new parameter of the class cls (a TQbParameter class) with name and kind.
  static std::unique_ptr<TQbParameter> CreateParam(TQbPersistentClass cls, const std::string& name, uint8_t kind);
  // The class for a data type code; 0, 8, 14 and codes above 22 raise 1300.
  static std::unique_ptr<TQbParameter> CreateFromDataType(uint8_t dataType, const std::string& name, uint8_t kind);

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& name) { FName = name; }
  uint8_t GetKind() const { return FKind; }
  void SetKind(uint8_t kind) { FKind = kind; }
  // The name up to its first "=" (key=caption names), else the whole name.
  std::string GetParamNameCap() const;

  // Copies value bytes, kind, name and clones of the members of source
  // (1301 when it is no parameter); no source clears the value only.
  void Assign(const TQbPersistent* source) override;
  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  // A new parameter of exactly this class, name and kind, assigned from this one.
  std::unique_ptr<TQbParameter> Clone() const;

  virtual int32_t GetDataSize() const;
  virtual uint8_t GetDataType() const;
  virtual bool GetAsBoolean() const;
  virtual Currency GetAsCurrency() const;
  virtual TDateTime GetAsDateTime() const;
  virtual long double GetAsFloat() const;
  virtual GUID GetAsGuid() const;
  virtual int32_t GetAsInteger() const;
  virtual std::string GetAsString() const;
  virtual platform::Variant GetAsVariant() const;
  virtual std::string GetAsHex() const;
  virtual void SetAsBoolean(bool value);
  virtual void SetAsCurrency(Currency value);
  virtual void SetAsDateTime(TDateTime value);
  virtual void SetAsFloat(long double value);
  virtual void SetAsGuid(const GUID& value);
  virtual void SetAsInteger(int32_t value);
  virtual void SetAsString(const std::string& value);
  virtual void SetAsVariant(const platform::Variant& value);
  virtual void SetAsHex(const std::string& value);
  // The value as text that does not depend on regional settings.
  virtual std::string GetAsNormalizedString() const;
  virtual void SetAsNormalizedString(const std::string& value);

  // The value alone, as stored after name, kind and members.
  virtual void ReadDataOnly(TQbReader& reader);
  virtual void WriteDataOnly(TQbWriter& writer);
  // Raw value bytes: GetData copies at most size bytes out; SetData replaces
  // the value from size bytes, without any conversion.
  virtual void GetData(void* buffer, int32_t size) const;
  virtual void SetData(const void* buffer, int32_t size);

  // Members. The new ones are appended and owned by this parameter.
  TQbParameter* New(TQbPersistentClass cls, const std::string& name, uint8_t kind);
  TQbParameter* NewFromDataType(uint8_t dataType, const std::string& name, uint8_t kind);
  // The first member with that name (ASCII letters without case), data type
  // and kind; a new one when there is none.
  TQbParameter* GetOrCreateParam(uint8_t dataType, const std::string& name, uint8_t kind);
  // Null when index is out of range or the member is no parameter.
  TQbParameter* GetParam(int32_t index) const;
  int32_t GetLocalMemberCount() const { return GetMemberCount(); }
  // The first member whose name (or name up to "=") equals name, ASCII
  // letters without case; null when none does.
  TQbParameter* ParamByName(const std::string& name) const;
  TQbParameter* ParamByNameCap(const std::string& name) const;
  // The index of that very object among the members, else -1.
  int32_t IndexOf(const TQbParameter* param) const;
  int32_t IndexOfName(const std::string& name) const;
  bool ParamExist(const std::string& name) const;
  // The named member's value, or def when there is no such member.
  bool ParamAsBoolean(const std::string& name, bool def) const;
  Currency ParamAsCurrency(const std::string& name, Currency def) const;
  TDateTime ParamAsDateTime(const std::string& name, TDateTime def) const;
  long double ParamAsFloat(const std::string& name, long double def) const;
  GUID ParamAsGUID(const std::string& name, const GUID& def) const;
  int32_t ParamAsInteger(const std::string& name, int32_t def) const;
  std::string ParamAsString(const std::string& name, const std::string& def) const;
  platform::Variant ParamAsVariant(const std::string& name, const platform::Variant& def) const;

private:
  std::string FName;
  uint8_t FKind = ptUnknown;
};

// The list type, parent of every concrete parameter.
class TQbParameters : public TQbParameter {
  QB_PERSISTENT_CLASS(TQbParameters)
public:
  uint8_t GetDataType() const override;
};

class TQbStringParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbStringParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  bool GetAsBoolean() const override;
  Currency GetAsCurrency() const override;
  TDateTime GetAsDateTime() const override;
  long double GetAsFloat() const override;
  int32_t GetAsInteger() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsBoolean(bool value) override;
  void SetAsCurrency(Currency value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsFloat(long double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  std::string FValue;
};

class TQbMemoParameter : public TQbStringParameter {
  QB_PERSISTENT_CLASS(TQbMemoParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbFmtMemoParameter : public TQbStringParameter {
  QB_PERSISTENT_CLASS(TQbFmtMemoParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbIntegerParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbIntegerParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  Currency GetAsCurrency() const override;
  long double GetAsFloat() const override;
  int32_t GetAsInteger() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsCurrency(Currency value) override;
  void SetAsFloat(long double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  int32_t FValue = 0;
};

// Word and small integer keep the whole 32-bit value.
class TQbWordParameter : public TQbIntegerParameter {
  QB_PERSISTENT_CLASS(TQbWordParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbSmallIntParameter : public TQbIntegerParameter {
  QB_PERSISTENT_CLASS(TQbSmallIntParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbFloatParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbFloatParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  Currency GetAsCurrency() const override;
  TDateTime GetAsDateTime() const override;
  long double GetAsFloat() const override;
  int32_t GetAsInteger() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsCurrency(Currency value) override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsFloat(long double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  long double FValue = 0;
};

// Date and time keep the whole date-time value.
class TQbDateTimeParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbDateTimeParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  TDateTime GetAsDateTime() const override;
  long double GetAsFloat() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsDateTime(TDateTime value) override;
  void SetAsFloat(long double value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  TDateTime FValue = 0;
};

class TQbDateParameter : public TQbDateTimeParameter {
  QB_PERSISTENT_CLASS(TQbDateParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbTimeParameter : public TQbDateTimeParameter {
  QB_PERSISTENT_CLASS(TQbTimeParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbCurrencyParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbCurrencyParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  Currency GetAsCurrency() const override;
  long double GetAsFloat() const override;
  int32_t GetAsInteger() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsCurrency(Currency value) override;
  void SetAsFloat(long double value) override;
  void SetAsInteger(int32_t value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  Currency FValue = 0;
};

class TQbBooleanParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbBooleanParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  bool GetAsBoolean() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsBoolean(bool value) override;
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  // Raw data may set any byte; every byte but 0 is true.
  uint8_t FValue = 0;
};

class TQbGuidParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbGuidParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  GUID GetAsGuid() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  void SetAsGuid(const GUID& value) override;
  // The packed 26-character text; any other length gives the null GUID.
  void SetAsString(const std::string& value) override;
  void SetAsVariant(const platform::Variant& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;

private:
  GUID FValue = GUID_NULL;
};

// Raw bytes; as text each byte is one character, as a variant a byte array.
class TQbRawParameter : public TQbParameters {
  QB_PERSISTENT_CLASS(TQbRawParameter)
public:
  void ClearData() override;
  int32_t GetDataSize() const override;
  uint8_t GetDataType() const override;
  std::string GetAsString() const override;
  platform::Variant GetAsVariant() const override;
  // Two upper-case hex digits per byte.
  std::string GetAsHex() const override;
  void SetAsString(const std::string& value) override;
  // A byte array's elements; anything else empties the parameter.
  void SetAsVariant(const platform::Variant& value) override;
  // Pairs of hex digits in either case; a trailing single digit is ignored.
  // A pair that is not hex raises 1302 and keeps the former value.
  void SetAsHex(const std::string& value) override;
  std::string GetAsNormalizedString() const override;
  void SetAsNormalizedString(const std::string& value) override;
  void ReadDataOnly(TQbReader& reader) override;
  void WriteDataOnly(TQbWriter& writer) override;
  void GetData(void* buffer, int32_t size) const override;
  void SetData(const void* buffer, int32_t size) override;
  // Keeps the first bytes; added bytes are zero.
  virtual void SetDataSize(int32_t size);

private:
  std::string FData;
};

class TQbBytesParameter : public TQbRawParameter {
  QB_PERSISTENT_CLASS(TQbBytesParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbTypedBinaryParameter : public TQbBytesParameter {
  QB_PERSISTENT_CLASS(TQbTypedBinaryParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbVarBytesParameter : public TQbRawParameter {
  QB_PERSISTENT_CLASS(TQbVarBytesParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbGraphicParameter : public TQbVarBytesParameter {
  QB_PERSISTENT_CLASS(TQbGraphicParameter)
public:
  uint8_t GetDataType() const override;
};

class TQbCursorParameter : public TQbVarBytesParameter {
  QB_PERSISTENT_CLASS(TQbCursorParameter)
public:
  uint8_t GetDataType() const override;
};

// Registers the parameter classes under their class IDs; the end releases
// the persistent class registry.
void uParams_Initialization();
void uParams_Finalization();

QUORB_END_API
