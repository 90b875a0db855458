// Tagged values: a type code with either a small value or a reference to the
// value, as in the platform's argument lists of mixed types. Buckets keep one
// and the object stream transfers lists of them. A tagged value owns nothing.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "ComBase.h"
#include "Object.h"
#include "SysUtils.h"
#include "Variant.h"

QUORB_BEGIN_API
namespace platform {

// The type codes keep the platform's values; -1 marks "no type given" in
// type lists, -2 and -3 raw 4- and 8-byte values at an address.
enum TTaggedType : int32_t {
  ttNone = -1,
  ttInteger = 0,
  ttBoolean = 1,
  ttChar = 2,
  ttExtended = 3,
  ttString = 4,
  ttPointer = 5,
  ttPChar = 6,
  ttObject = 7,
  ttClass = 8,
  ttWideChar = 9,
  ttPWideChar = 10,
  ttAnsiString = 11,
  ttCurrency = 12,
  ttVariant = 13,
  ttInterface = 14,
  ttWideString = 15,
  ttInt64 = 16,
  ttRaw4 = -2,
  ttRaw8 = -3,
};

// The platform's short string: a length byte and up to 255 characters in 256
// bytes, stored and copied whole.
struct ShortString {
  uint8_t Length = 0;
  char Chars[255] = {};

  // The first 255 bytes of text.
  static ShortString From(std::string_view text) {
    ShortString s;
    s.Length = static_cast<uint8_t>(text.size() < 255 ? text.size() : 255);
    text.copy(s.Chars, s.Length);
    return s;
  }
  std::string Text() const { return std::string(Chars, Length); }
};
static_assert(sizeof(ShortString) == 256, "a short string fills 256 bytes");

struct TTaggedValue {
  int32_t VType = ttInteger;
  union {
    int32_t VInteger = 0;
    bool VBoolean;
    char VChar;
    long double* VExtended;
    ShortString* VString;
    void* VPointer;
    char* VPChar;
    TObject* VObject;
    TClass VClass;
    char16_t VWideChar;
    char16_t* VPWideChar;
    std::string* VAnsiString;
    Currency* VCurrency;
    Variant* VVariant;
    IUnknown* VInterface;
    std::u16string* VWideString;
    int64_t* VInt64;
  };

  static TTaggedValue Integer(int32_t v) { return Make(ttInteger, [&](TTaggedValue& t) { t.VInteger = v; }); }
  static TTaggedValue Boolean(bool v) { return Make(ttBoolean, [&](TTaggedValue& t) { t.VBoolean = v; }); }
  static TTaggedValue Char(char v) { return Make(ttChar, [&](TTaggedValue& t) { t.VChar = v; }); }
  static TTaggedValue Extended(long double* v) { return Make(ttExtended, [&](TTaggedValue& t) { t.VExtended = v; }); }
  static TTaggedValue String(ShortString* v) { return Make(ttString, [&](TTaggedValue& t) { t.VString = v; }); }
  static TTaggedValue Pointer(void* v) { return Make(ttPointer, [&](TTaggedValue& t) { t.VPointer = v; }); }
  static TTaggedValue PChar(char* v) { return Make(ttPChar, [&](TTaggedValue& t) { t.VPChar = v; }); }
  static TTaggedValue Object(TObject* v) { return Make(ttObject, [&](TTaggedValue& t) { t.VObject = v; }); }
  static TTaggedValue Class(TClass v) { return Make(ttClass, [&](TTaggedValue& t) { t.VClass = v; }); }
  static TTaggedValue WideChar(char16_t v) { return Make(ttWideChar, [&](TTaggedValue& t) { t.VWideChar = v; }); }
  static TTaggedValue PWideChar(char16_t* v) { return Make(ttPWideChar, [&](TTaggedValue& t) { t.VPWideChar = v; }); }
  static TTaggedValue AnsiString(std::string* v) { return Make(ttAnsiString, [&](TTaggedValue& t) { t.VAnsiString = v; }); }
  static TTaggedValue CurrencyRef(Currency* v) { return Make(ttCurrency, [&](TTaggedValue& t) { t.VCurrency = v; }); }
  static TTaggedValue VariantRef(Variant* v) { return Make(ttVariant, [&](TTaggedValue& t) { t.VVariant = v; }); }
  static TTaggedValue Interface(IUnknown* v) { return Make(ttInterface, [&](TTaggedValue& t) { t.VInterface = v; }); }
  static TTaggedValue WideString(std::u16string* v) { return Make(ttWideString, [&](TTaggedValue& t) { t.VWideString = v; }); }
  static TTaggedValue Int64(int64_t* v) { return Make(ttInt64, [&](TTaggedValue& t) { t.VInt64 = v; }); }
  // Only a type: the value lies at the address that goes with the item.
  static TTaggedValue Typed(int32_t type) { return Make(type, [](TTaggedValue&) {}); }

private:
  template <class F>
  static TTaggedValue Make(int32_t type, F set) {
    TTaggedValue t;
    t.VType = type;
    set(t);
    return t;
  }
};

}  // namespace platform
QUORB_END_API
