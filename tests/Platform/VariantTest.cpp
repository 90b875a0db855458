/*
 * Tests Variant: fixed type codes, conversions under explicit format settings, the messages of
 * failed conversions, arrays with their bounds, locks, resizing and copies, moves of large texts
 * into arrays, and reference counting of interface values. Conversions that touch separators or
 * dates are given settings from Comma() so results differ visibly from the invariant record; the
 * other calls use the default settings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "TestUtil.h"
#include "Variant.h"

using namespace platform;

namespace {

// Invariant settings with ',' for decimals, '.' for thousands and dates, and a day-first date
// format without leading zeros, so 1 January 2000 reads "1.1.2000".
TFormatSettings Comma() {
  TFormatSettings s = TFormatSettings::Invariant();
  s.DecimalSeparator = ',';
  s.ThousandSeparator = '.';
  s.DateSeparator = '.';
  s.ShortDateFormat = "d/m/yyyy";
  s.LongTimeFormat = "h:nn:ss";
  return s;
}

// The numeric codes are compared as plain numbers, so each type must keep its value; an array's
// code is 0x2000 combined with its element type.
TEST(VariantTest, TypeCodesKeepTheirValues) {
  const struct {
    Variant Value;
    TVarType Expected;
  } cases[] = {
      {Variant(), 0x0000},
      {Variant::Null(), 0x0001},
      {Variant::FromSmallint(-3), 0x0002},
      {Variant(7), 0x0003},
      {Variant::FromSingle(1.5f), 0x0004},
      {Variant(2.5), 0x0005},
      {Variant::FromCurrency(15000), 0x0006},
      {Variant::FromDate(36526.5), 0x0007},
      {Variant::FromOleStr("x"), 0x0008},
      {Variant::FromError(5), 0x000A},
      {Variant(true), 0x000B},
      {Variant::FromByte(200), 0x0011},
      {Variant("text"), 0x0100},
      {Variant::ArrayCreate(0, 1, varByte), 0x2011},
      {Variant::ArrayCreate(1, 3, varVariant), 0x200C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(c.Value.VarType(), c.Expected);
    // IsArray must agree with the varArray bit of the type code.
    EXPECT_EQ(c.Value.IsArray(), (c.Expected & varArray) != 0);
  }
}

TEST(VariantTest, ConversionsUnderCommaDecimalSeparator) {
  // AsInteger rounds halves to even: 2.5 gives 2 and 3.5 gives 4, and currency -1.5 gives -2. True
  // converts to -1 (-10000 as currency), any nonzero value is true, an empty variant gives 0,
  // false and "", and the text "0" is false.
  const TFormatSettings comma = Comma();
  const struct {
    Variant Value;
    int32_t Integer;
    double Double;
    Currency Curr;
    bool Boolean;
    std::string Text;
  } cases[] = {
      {Variant(), 0, 0, 0, false, ""},
      {Variant(-7), -7, -7, -70000, true, "-7"},
      {Variant(2.5), 2, 2.5, 25000, true, "2,5"},
      {Variant(3.5), 4, 3.5, 35000, true, "3,5"},
      {Variant::FromCurrency(-15000), -2, -1.5, -15000, true, "-1,5"},
      {Variant(true), -1, -1, -10000, true, "True"},
      {Variant(false), 0, 0, 0, false, "False"},
      {Variant::FromByte(255), 255, 255, 2550000, true, "255"},
      {Variant("12,25"), 12, 12.25, 122500, true, "12,25"},
      {Variant("0"), 0, 0, 0, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(c.Value.AsInteger(comma), c.Integer);
    EXPECT_DOUBLE_EQ(c.Value.AsDouble(comma), c.Double);
    EXPECT_EQ(c.Value.AsCurrency(comma), c.Curr);
    EXPECT_EQ(c.Value.AsBoolean(comma), c.Boolean);
    EXPECT_EQ(c.Value.AsString(comma), c.Text);
  }
  // Text: Boolean words in any case, exact decimal currency beyond a double's digits.
  EXPECT_TRUE(Variant("tRUE").AsBoolean());
  EXPECT_FALSE(Variant("false").AsBoolean());
  // Text becomes currency digit for digit, beyond the 15 to 17 significant digits a double holds.
  EXPECT_EQ(Variant("92233720368547,5807").AsCurrency(comma), 922337203685475807);
  // The fraction of a date value is the time of day: .25 is 6:00:00.
  EXPECT_EQ(Variant::FromDate(36526.25).AsString(comma), "1.1.2000 6:00:00");
  EXPECT_DOUBLE_EQ(Variant("1.1.2000 6:00:00").AsDate(comma), 36526.25);
  // AsType gives a variant of the new type; a whole date value prints without a time part.
  const Variant asDate = Variant(36526.0).AsType(varDate);
  EXPECT_EQ(asDate.VarType(), varDate);
  EXPECT_EQ(asDate.AsString(comma), "1.1.2000");
}

TEST(VariantTest, FailedConversionsRaise) {
  // A value that cannot be read as the target type gives "Could not convert"; a value that is
  // readable but out of the target's range gives "Overflow". An array's type name includes its
  // element type.
  const struct {
    const char* Name;
    std::function<void()> Convert;
    std::string Message;
  } cases[] = {
      {"text to integer", [] { Variant("abc").AsInteger(); },
       "Could not convert variant of type (String) into type (Integer)"},
      {"null to text", [] { Variant::Null().AsString(); },
       "Could not convert variant of type (Null) into type (String)"},
      {"array to double", [] { Variant::ArrayCreate(0, 0, varByte).AsDouble(); },
       "Could not convert variant of type (Array Byte) into type (Double)"},
      {"text to date", [] { Variant("soon").AsDate(); },
       "Could not convert variant of type (String) into type (Date)"},
      {"double to integer", [] { Variant(3e10).AsInteger(); },
       "Overflow while converting variant of type (Double) into type (Integer)"},
      {"integer to byte", [] { Variant(256).AsByte(); },
       "Overflow while converting variant of type (Integer) into type (Byte)"},
      {"integer to smallint", [] { Variant(40000).AsType(varSmallint); },
       "Overflow while converting variant of type (Integer) into type (Smallint)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(testutil::ExceptionText<EVariantError>(c.Convert), c.Message);
  }
}

TEST(VariantTest, ByteArrayBoundsLockAndRedim) {
  const uint8_t bytes[] = {1, 2, 3};
  // ByteArray builds a one-dimensional array with a lower bound of 0; Put converts the Integer 9
  // into a byte.
  Variant a = Variant::ByteArray(bytes, 3);
  EXPECT_EQ(a.DimCount(), 1);
  EXPECT_EQ(a.LowBound(1), 0);
  EXPECT_EQ(a.HighBound(1), 2);
  EXPECT_EQ(a.Get(1).VarType(), varByte);
  EXPECT_EQ(a.Get(2).AsInteger(), 3);
  a.Put(0, Variant(9));
  // Lock returns the raw element storage; until Unlock, Redim and Clear raise rather than move or
  // free it.
  void* data = a.Lock();
  EXPECT_EQ(std::memcmp(data, "\x09\x02\x03", 3), 0);
  // Locked data stays where it is: no resize, no clearing.
  EXPECT_EQ(testutil::ExceptionText<EVariantError>([&] { a.Redim(9); }), "Variant or safe array is locked");
  EXPECT_EQ(testutil::ExceptionText<EVariantError>([&] { a.Clear(); }), "Variant or safe array is locked");
  a.Unlock();
  // Redim keeps the existing elements and zero-fills the new ones; Redim(-1) leaves an empty array
  // whose high bound is one below its low bound.
  a.Redim(4);
  EXPECT_EQ(a.HighBound(1), 4);
  EXPECT_EQ(a.Get(0).AsInteger(), 9);
  EXPECT_EQ(a.Get(4).AsInteger(), 0);
  a.Redim(-1);
  EXPECT_EQ(a.ElementCount(), 0);
  EXPECT_EQ(a.HighBound(1), -1);

  // Each row pairs a call with the message it must raise: an index below the bounds, a dimension
  // beyond DimCount, a non-array, crossed bounds, string elements, locking an array of variants,
  // and an Unlock without a Lock.
  const struct {
    const char* Name;
    std::function<void()> Call;
    std::string Message;
  } errors[] = {
      {"index below", [&] { a.Get(-1); }, "Variant or safe array index out of bounds"},
      {"dimension 2", [&] { a.LowBound(2); }, "Variant or safe array index out of bounds"},
      {"not an array", [] { Variant(1).HighBound(1); }, "Variant is not an array"},
      {"bounds crossed", [] { Variant::ArrayCreate(5, 3, varByte); }, "Error creating variant or safe array"},
      {"string elements", [] { Variant::ArrayCreate(0, 1, varString); }, "Error creating variant or safe array"},
      {"lock of variants", [] { Variant::ArrayCreate(0, 1, varVariant).Lock(); }, "Invalid variant operation"},
      {"unlock unlocked", [&] { a.Unlock(); }, "Invalid variant operation"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(testutil::ExceptionText<EVariantError>(c.Call), c.Message);
  }
}

TEST(VariantTest, CopiesOwnTheirElements) {
  // Put converts each value to the element type, so the text "41" is stored as an integer.
  Variant a = Variant::ArrayCreate(-2, 0, varInteger);
  a.Put(-2, Variant("41"));
  EXPECT_EQ(a.Get(-2).VarType(), varInteger);
  EXPECT_EQ(a.Get(0).AsInteger(), 0);
  // The copy owns separate elements, so writing through b leaves a unchanged.
  Variant b = a;
  b.Put(-2, Variant(1));
  EXPECT_EQ(a.Get(-2).AsInteger(), 41);
  // A copy of a locked array is unlocked.
  Variant bytes = Variant::ArrayCreate(0, 0, varByte);
  bytes.Lock();
  // The copy starts unlocked, so it can be resized while the original is still locked.
  Variant copy = bytes;
  copy.Redim(3);
  EXPECT_EQ(copy.ElementCount(), 4);
  bytes.Unlock();
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
}

// Values of megabytes travel through variant arrays; moving one in and
// reading it back must not copy its text.
TEST(VariantTest, TextsMoveIntoArraysAndAreReadWhereTheyLie) {
  // A 1 MiB text whose buffer address is recorded to show the text is moved, not copied.
  std::string text(1 << 20, 'x');
  const char* const data = text.data();
  Variant values = Variant::ArrayCreate(0, 1, varVariant);
  values.Put(0, Variant(std::move(text)));
  // Item gives the element in place, and its text still uses the buffer the moved string owned.
  EXPECT_EQ(values.Item(0).Text().data(), data);
  values.Put(1, Variant(7));
  EXPECT_EQ(values.Item(1).VarType(), varInteger);

  std::string typed(1 << 20, 'y');
  const char* const typedData = typed.data();
  Variant texts = Variant::ArrayCreate(0, 1, varOleStr);
  texts.Put(0, Variant::FromOleStr(std::move(typed)));
  EXPECT_EQ(texts.Item(0).Text().data(), typedData);
  // A value of another type is still converted to the element type.
  texts.Put(1, Variant(12));
  EXPECT_EQ(texts.Item(1).VarType(), varOleStr);
  EXPECT_EQ(texts.Item(1).Text(), "12");

  Variant bytes = Variant::ArrayCreate(0, 0, varByte);
  bytes.Put(0, Variant(200));
  EXPECT_EQ(bytes.Get(0).AsInteger(), 200);
  // Item works only on arrays whose elements are variants or texts; an array of bytes raises,
  // while Get still returns a converted value.
  EXPECT_EQ(testutil::ExceptionText<EVariantError>([&] { bytes.Item(0); }), "Invalid variant operation");
  EXPECT_EQ(testutil::ExceptionText<EVariantError>([&] { values.Item(2); }),
            "Variant or safe array index out of bounds");
  // Text reads only a text variant and never converts another type.
  EXPECT_EQ(testutil::ExceptionText<EVariantTypeCastError>([&] { Variant(1).Text(); }),
            "Could not convert variant of type (Integer) into type (String)");
  EXPECT_EQ(Variant("text").Text(), "text");
}

}  // namespace

// The object is created with a count owned by held; each Variant holding it adds one reference, so
// held, v and copy make 3, and leaving the scope returns the count to 1.
TEST(VariantTest, InterfaceVariantsHoldAReference) {
  auto* object = new TInterfacedObject;
  ComPtr<IUnknown> held(object);
  {
    Variant v = Variant::FromInterface(object);
    Variant copy = v;
    EXPECT_EQ(v.VarType(), varUnknown);
    EXPECT_EQ(object->RefCount(), 3);
    EXPECT_EQ(copy.AsInterface().get(), object);
    EXPECT_EQ(testutil::ExceptionText<EVariantTypeCastError>([&] { v.AsInteger(); }),
              "Could not convert variant of type (Unknown) into type (Integer)");
    EXPECT_THROW(Variant(1).AsInterface(), EVariantTypeCastError);
  }
  EXPECT_EQ(object->RefCount(), 1);
  // ErrorCode reads only an error variant and raises for any other type.
  EXPECT_EQ(Variant::FromError(-3).ErrorCode(), -3);
  EXPECT_THROW(Variant(1).ErrorCode(), EVariantTypeCastError);
}
