/*
 * Exercises the parameter classes: how each one writes itself through the TQbWriter/TQbReader
 * filer and through variants, how class IDs and data-type codes map to classes, which value
 * accessors each class supports, and how values convert between representations under regional
 * settings. The helpers build expected byte images from integer lists (Bytes), write an object to
 * a byte string (Image) and read a byte string back as a TQbParameter (Read). Most tests therefore
 * compare exact bytes, then read the image back and rewrite it. CommaSettings swaps the global
 * format settings for as long as it lives, so a test must keep it alive while it converts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "uError.h"
#include "uFunc.h"
#include "uParams.h"

using namespace platform;
using testutil::QbErrorCode;

namespace {

// Each int is cut to one char, so 0x80..0xFF become the matching raw byte; this lets expected
// images mix tags, lengths and letters in one list.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Image(TQbPersistent& object) {
  TStringStream stream;
  {
    // The writer lives in its own block so that it is destroyed before DataString reads the
    // stream; anything the writer still holds has to reach the stream by then.
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(&object);
  }
  return stream.DataString();
}

std::unique_ptr<TQbParameter> Read(const std::string& image) {
  TStringStream stream(image);
  TQbReader reader(&stream, 4096);
  // ReadRootObject yields a generic persistent object, and dynamic_cast gives null when the root
  // is not a parameter; the caller owns the result through the unique_ptr.
  return std::unique_ptr<TQbParameter>(dynamic_cast<TQbParameter*>(reader.ReadRootObject(nullptr)));
}

// The error number of what fn raises: a QbError's number, -1 for any other
// exception, 0 for none.
int32_t ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QbError& e) {
    return e.ErrorCode();
  } catch (const Exception&) {
    // The QbError clause comes first, so an exception it catches reports its own number rather
    // than -1.
    return -1;
  }
  return 0;
}

// Regional settings with a comma as decimal separator for one test.
class CommaSettings {
public:
  // The current settings are copied into FSaved before any change and the destructor writes them
  // back, so a failing expectation cannot leave the comma separator active for later tests.
  CommaSettings() : FSaved(FormatSettings()) {
    // Starting from the invariant settings fixes every field not set below, so the results do not
    // depend on the machine's locale.
    FormatSettings() = TFormatSettings::Invariant();
    FormatSettings().DecimalSeparator = ',';
    FormatSettings().ThousandSeparator = '.';
    FormatSettings().DateSeparator = '.';
    FormatSettings().ShortDateFormat = "d/m/yyyy";
    FormatSettings().LongTimeFormat = "h:nn:ss";
  }
  ~CommaSettings() { FormatSettings() = FSaved; }

private:
  TFormatSettings FSaved;
};

// Builds a two-member list, checks its exact image, then reads it back and rewrites it, which must
// give the same bytes.
TEST(uParamsTest, ListWithStringAndRawMemberHasTheseBytes) {
  TQbParameters root;
  root.SetName("Root");
  root.SetKind(ptInput);
  root.NewFromDataType(dtString, "Name", ptUnknown)->SetAsString("Quorb");
  root.NewFromDataType(dtBytes, "Data", ptResult)->SetAsHex("0AFF");
  const std::string image = Image(root);
  EXPECT_EQ(image, Bytes({2, 1, 6, 4, 'R', 'o', 'o', 't', 1, 2, 2,                           // list, 2 members
                          2, 2, 6, 4, 'N', 'a', 'm', 'e', 0, 2, 0, 6, 5, 'Q', 'u', 'o', 'r', 'b',  // string
                          2, 28, 6, 4, 'D', 'a', 't', 'a', 4, 2, 0, 2, 2, 0x0A, 0xFF}));          // bytes
  const auto copy = Read(image);
  ASSERT_EQ(copy->ClassType(), &TQbParameters::ClassRec);
  EXPECT_EQ(copy->GetName(), "Root");
  EXPECT_EQ(copy->GetKind(), ptInput);
  ASSERT_EQ(copy->GetLocalMemberCount(), 2);
  EXPECT_EQ(copy->GetParam(0)->ClassType(), &TQbStringParameter::ClassRec);
  EXPECT_EQ(copy->GetParam(0)->GetAsString(), "Quorb");
  EXPECT_EQ(copy->GetParam(1)->ClassType(), &TQbBytesParameter::ClassRec);
  EXPECT_EQ(copy->GetParam(1)->GetKind(), ptResult);
  // The bytes member returns its raw content as a two-character string, 0x0A then 0xFF, which are
  // the bytes the hex text "0AFF" set.
  EXPECT_EQ(copy->GetParam(1)->GetAsString(), "\x0A\xFF");
  EXPECT_EQ(Image(*copy), image);
}

// Each class ID must map to its class in both directions, lead the class's variant image, and
// restore name and kind when loaded into a fresh object of the same class.
TEST(uParamsTest, EveryClassIDRoundTrips) {
  const struct {
    int32_t ID;
    TQbPersistentClass Class;
    std::string IDBytes;
  } cases[] = {
      {1, &TQbParameters::ClassRec, Bytes({2, 1})},
      {2, &TQbStringParameter::ClassRec, Bytes({2, 2})},
      {3, &TQbBooleanParameter::ClassRec, Bytes({2, 3})},
      {4, &TQbIntegerParameter::ClassRec, Bytes({2, 4})},
      {5, &TQbFloatParameter::ClassRec, Bytes({2, 5})},
      {6, &TQbCurrencyParameter::ClassRec, Bytes({2, 6})},
      {7, &TQbDateTimeParameter::ClassRec, Bytes({2, 7})},
      {26, &TQbGuidParameter::ClassRec, Bytes({2, 26})},
      {27, &TQbRawParameter::ClassRec, Bytes({2, 27})},
      {28, &TQbBytesParameter::ClassRec, Bytes({2, 28})},
      {29, &TQbVarBytesParameter::ClassRec, Bytes({2, 29})},
      {30, &TQbMemoParameter::ClassRec, Bytes({2, 30})},
      {31, &TQbFmtMemoParameter::ClassRec, Bytes({2, 31})},
      {32, &TQbGraphicParameter::ClassRec, Bytes({2, 32})},
      {33, &TQbTypedBinaryParameter::ClassRec, Bytes({2, 33})},
      {34, &TQbCursorParameter::ClassRec, Bytes({2, 34})},
      {66, &TQbWordParameter::ClassRec, Bytes({2, 66})},
      {67, &TQbSmallIntParameter::ClassRec, Bytes({2, 67})},
      {68, &TQbDateParameter::ClassRec, Bytes({2, 68})},
      {69, &TQbTimeParameter::ClassRec, Bytes({2, 69})},
      {61469, &TQbParameter::ClassRec, Bytes({4, 0x1D, 0xF0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Class->ClassName);
    EXPECT_EQ(QbGetPersistentClass(c.ID), c.Class);
    EXPECT_EQ(QbGetPersistentID(c.Class), c.ID);
    const auto param = TQbParameter::CreateParam(c.Class, "P", ptOutput);
    Variant image;
    param->SaveToVariant(image);
    TQbVariantStream stream;
    stream.ReadFromVariant(image);
    // Only the prefix is compared. IDs up to 69 take two bytes, while 61469 (0xF01D) takes five,
    // with its four value bytes in little-endian order.
    EXPECT_EQ(stream.DataString().substr(0, c.IDBytes.size()), c.IDBytes);
    const auto fresh = TQbParameter::CreateParam(c.Class, "", ptUnknown);
    fresh->LoadFromVariant(image);
    EXPECT_EQ(fresh->GetName(), "P");
    EXPECT_EQ(fresh->GetKind(), ptOutput);
    EXPECT_EQ(Read(stream.DataString())->ClassType(), c.Class);
  }
}

// NewFromDataType both creates the class for a code and appends it to the list. Invalid codes
// raise 1300 and append nothing, which is why the final count is 20: twenty accepted rows, and the
// five refused codes add no members.
TEST(uParamsTest, DataTypeCodesClassesAndNames) {
  const struct {
    uint8_t Code;
    TQbPersistentClass Class;
    uint8_t Reported;
    std::string Name;
  } cases[] = {
      {1, &TQbStringParameter::ClassRec, 1, "Znaky"},       {2, &TQbSmallIntParameter::ClassRec, 2, "Celé číslo"},
      {3, &TQbIntegerParameter::ClassRec, 3, "Celé číslo"}, {4, &TQbWordParameter::ClassRec, 4, "Celé číslo"},
      {5, &TQbBooleanParameter::ClassRec, 5, "Ano/Ne"},     {6, &TQbFloatParameter::ClassRec, 6, "Číslo"},
      {7, &TQbCurrencyParameter::ClassRec, 7, "Peníze"},    {9, &TQbDateParameter::ClassRec, 9, "Datum"},
      {10, &TQbTimeParameter::ClassRec, 10, "Čas"},         {11, &TQbDateTimeParameter::ClassRec, 11, "Datum"},
      {12, &TQbBytesParameter::ClassRec, 12, "Bytes"},      {13, &TQbVarBytesParameter::ClassRec, 13, "VarBytes"},
      {15, &TQbVarBytesParameter::ClassRec, 13, "Data"},    {16, &TQbMemoParameter::ClassRec, 16, "Poznámka"},
      {17, &TQbGraphicParameter::ClassRec, 17, "Grafika"},  {18, &TQbFmtMemoParameter::ClassRec, 18, "Poznámka"},
      {19, &TQbTypedBinaryParameter::ClassRec, 19, "Data"}, {20, &TQbCursorParameter::ClassRec, 20, "Cursor"},
      {21, &TQbGuidParameter::ClassRec, 21, "GUID"},        {22, &TQbParameters::ClassRec, 22, "Seznam"},
  };
  TQbParameters list;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Code));
    TQbParameter* p = list.NewFromDataType(c.Code, "X", ptInput);
    EXPECT_EQ(p->ClassType(), c.Class);
    // Code 15 builds a varbytes parameter that reports code 13, so the reported type need not
    // equal the code that was asked for.
    EXPECT_EQ(p->GetDataType(), c.Reported);
    EXPECT_EQ(QbDataTypeName(c.Code), c.Name);
    EXPECT_EQ(list.GetParam(list.GetLocalMemberCount() - 1), p);
  }
  for (const uint8_t code : {0, 8, 14, 23, 255}) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_EQ(QbErrorCode([&] { list.NewFromDataType(code, "Y", ptInput); }), 1300);
  }
  EXPECT_EQ(list.GetLocalMemberCount(), 20);
  EXPECT_EQ(QbDataTypeName(0), "Neznámý");
  // Code 0 has a name but is refused as a type; code 23 is neither named nor accepted.
  EXPECT_EQ(QbDataTypeName(23), "");
  EXPECT_EQ(TQbParameter().GetDataType(), dtUnknown);
  EXPECT_EQ(TQbRawParameter().GetDataType(), dtParameters);
  EXPECT_EQ(QbParamKindName(ptInputOutput), "Input/Output");
  EXPECT_EQ(QbParamKindName(5), "");
}

// Which representations each class supports; all others raise 9.
TEST(uParamsTest, UnsupportedAccessorsRaise9) {
  // The letters index the getters and setters arrays below, so their order must match the order of
  // the lambdas: boolean, currency, date-time, float, GUID, integer, string, variant, hex,
  // normalized string.
  enum { B, C, D, F, G, I, S, V, H, N };
  const struct {
    TQbPersistentClass Class;
    std::vector<int> Supported;
  } cases[] = {
      {&TQbParameter::ClassRec, {}},
      {&TQbParameters::ClassRec, {}},
      {&TQbStringParameter::ClassRec, {B, C, D, F, I, S, V, N}},
      {&TQbFmtMemoParameter::ClassRec, {B, C, D, F, I, S, V, N}},
      {&TQbSmallIntParameter::ClassRec, {C, F, I, S, V, N}},
      {&TQbFloatParameter::ClassRec, {C, D, F, I, S, V, N}},
      {&TQbTimeParameter::ClassRec, {D, F, S, V, N}},
      {&TQbCurrencyParameter::ClassRec, {C, F, I, S, V, N}},
      {&TQbBooleanParameter::ClassRec, {B, S, V, N}},
      {&TQbGuidParameter::ClassRec, {G, S, V, N}},
      {&TQbCursorParameter::ClassRec, {S, V, H, N}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Class->ClassName);
    const auto p = TQbParameter::CreateParam(c.Class, "P", ptUnknown);
    const std::function<void()> getters[] = {
        [&] { p->GetAsBoolean(); }, [&] { p->GetAsCurrency(); }, [&] { p->GetAsDateTime(); },
        [&] { p->GetAsFloat(); },   [&] { p->GetAsGuid(); },     [&] { p->GetAsInteger(); },
        [&] { p->GetAsString(); },  [&] { p->GetAsVariant(); },  [&] { p->GetAsHex(); },
        [&] { p->GetAsNormalizedString(); },
    };
    const std::function<void()> setters[] = {
        [&] { p->SetAsBoolean(true); },   [&] { p->SetAsCurrency(10000); }, [&] { p->SetAsDateTime(1); },
        [&] { p->SetAsFloat(1); },        [&] { p->SetAsGuid(GUID_NULL); }, [&] { p->SetAsInteger(1); },
        [&] { p->SetAsString("A"); },     [&] { p->SetAsVariant(Variant(1)); }, [&] { p->SetAsHex("00"); },
        [&] { p->SetAsNormalizedString("1"); },
    };
    for (int r = B; r <= N; ++r) {
      SCOPED_TRACE(r);
      const bool supported = std::find(c.Supported.begin(), c.Supported.end(), r) != c.Supported.end();
      // Only error 9 marks an accessor as unsupported. A supported accessor may still raise some
      // other error, such as a failed conversion, and ErrorOf then returns something other than 9.
      EXPECT_EQ(ErrorOf(getters[r]) == 9, !supported);
      EXPECT_EQ(ErrorOf(setters[r]) == 9, !supported);
    }
  }
}

TEST(uParamsTest, ConversionsUnderCommaDecimalSeparator) {
  CommaSettings comma;
  TQbFloatParameter f;
  f.SetAsFloat(1.5);
  EXPECT_EQ(f.GetAsString(), "1,5");
  // The normalized text uses a point while the regional text uses the comma.
  EXPECT_EQ(f.GetAsNormalizedString(), "1.5");
  // Currency values are scaled by 10000, so 1.5 becomes 15000.
  EXPECT_EQ(f.GetAsCurrency(), 15000);
  f.SetAsFloat(-2.5);
  EXPECT_EQ(f.GetAsInteger(), -2);
  f.SetAsFloat(1.23456L);
  // 1.23456 * 10000 = 12345.6, which rounds to 12346.
  EXPECT_EQ(f.GetAsCurrency(), 12346);
  f.SetAsString("2,25");
  EXPECT_EQ(f.GetAsFloat(), 2.25L);
  f.SetAsNormalizedString("3.75");
  EXPECT_EQ(f.GetAsFloat(), 3.75L);
  f.SetAsNormalizedString("3,75");
  // Normalized text expects a point, so "3,75" does not parse; it yields 0 rather than an error.
  EXPECT_EQ(f.GetAsFloat(), 0);
  f.SetAsString("");
  EXPECT_EQ(f.GetAsFloat(), 0);

  TQbIntegerParameter i;
  i.SetAsInteger(7);
  EXPECT_EQ(i.GetAsCurrency(), 70000);
  // A failed parse raises EConvertError and leaves the old value in place.
  EXPECT_THROW(i.SetAsString("x"), EConvertError);
  EXPECT_EQ(i.GetAsInteger(), 7);
  // Empty text is taken as zero here, unlike the date-time parameter, which refuses empty text.
  i.SetAsString("");
  EXPECT_EQ(i.GetAsInteger(), 0);
  i.SetAsFloat(-2.7);
  // Conversion to integer truncates toward zero: -2.7 gives -2, and a currency of -15000 (-1.5)
  // gives -1.
  EXPECT_EQ(i.GetAsInteger(), -2);
  i.SetAsCurrency(-15000);
  EXPECT_EQ(i.GetAsInteger(), -1);
  // 3e9 lies above INT32_MAX (2147483647), so it cannot be stored and raises instead.
  EXPECT_THROW(i.SetAsFloat(3e9), EConvertError);
  EXPECT_EQ(i.GetAsVariant().VarType(), varInteger);

  TQbCurrencyParameter c;
  c.SetAsCurrency(-15000);
  EXPECT_EQ(c.GetAsInteger(), -1);
  EXPECT_EQ(c.GetAsString(), "-1,5");
  EXPECT_EQ(c.GetAsNormalizedString(), "-1.5");
  c.SetAsInteger(3);
  EXPECT_EQ(c.GetAsCurrency(), 30000);
  // Four decimal places are kept: 12,3456 becomes 123456.
  c.SetAsString("12,3456");
  EXPECT_EQ(c.GetAsCurrency(), 123456);
  // Large amounts keep all their digits in the normalized text.
  c.SetAsNormalizedString("92233720368547.5807");
  EXPECT_EQ(c.GetAsCurrency(), 922337203685475807);
  EXPECT_EQ(c.GetAsNormalizedString(), "92233720368547.5807");
  // Exponent form is accepted: 1E3 is 1000, stored as 1000 * 10000.
  c.SetAsNormalizedString("1E3");
  EXPECT_EQ(c.GetAsCurrency(), 10000000);

  TQbDateTimeParameter d;
  // A zero date reads as empty text, yet setting empty text is refused.
  EXPECT_EQ(d.GetAsString(), "");
  EXPECT_THROW(d.SetAsString(""), EConvertError);
  d.SetAsString("1.1.2000 6:00:00");
  // 6:00 is a quarter of a day, hence the .25 fraction in the stored day count.
  EXPECT_EQ(d.GetAsDateTime(), 36526.25);
  EXPECT_EQ(d.GetAsString(), "1.1.2000 6:00:00");
  EXPECT_EQ(d.GetAsNormalizedString(), "36526.25");
  d.SetAsNormalizedString("2.5");
  EXPECT_EQ(d.GetAsFloat(), 2.5);

  TQbStringParameter s;
  const struct {
    const char* Text;
    int32_t Integer;
    long double Float;
    bool Boolean;
  } texts[] = {{"abc", 0, 0, false}, {"a", 0, 0, true}, {"", 0, 0, false}, {"12", 12, 12, false},
               {"1,5", 0, 1.5, false}, {"N", 0, 0, false}};
  // Text that does not parse as a number reads as 0, and "1,5" is a float but not an integer under
  // the comma setting. In this table only "a" reads as true, while "N", "abc" and "" read as
  // false.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.Text);
    s.SetAsString(t.Text);
    EXPECT_EQ(s.GetAsInteger(), t.Integer);
    EXPECT_EQ(s.GetAsFloat(), t.Float);
    EXPECT_EQ(s.GetAsBoolean(), t.Boolean);
  }
  s.SetAsFloat(0.5);
  EXPECT_EQ(s.GetAsString(), "0,5");
  s.SetAsDateTime(0);
  // As with the date-time parameter, a zero date is written as empty text.
  EXPECT_EQ(s.GetAsString(), "");
  s.SetAsBoolean(false);
  EXPECT_EQ(s.GetAsString(), "N");
  s.SetAsCurrency(25000);
  EXPECT_EQ(s.GetAsString(), "2,5");

  TQbBooleanParameter b;
  b.SetAsString("a");
  // The boolean's normalized text is upper case: "a" is stored as true and written back as "A".
  EXPECT_EQ(b.GetAsNormalizedString(), "A");
  b.SetAsVariant(Variant(0));
  EXPECT_EQ(b.GetAsString(), "N");
}

TEST(uParamsTest, DateTextOfAValueThatIsNoDateIsNotValidParameter) {
  CommaSettings comma;
  TQbDateTimeParameter d;
  // NaN, the infinities and 1e300 are no day counts at all. 2958466 is the day after the last day
  // checked below, and -693594 is a large negative count. Every one of them gets the fixed text
  // instead of an exception.
  for (const double v : {double{NAN}, double{INFINITY}, -double{INFINITY}, 1e300, 2958466.0, -693594.0}) {
    SCOPED_TRACE(v);
    d.SetAsFloat(v);
    EXPECT_EQ(d.GetAsString(), "NotValidParameter");
  }
  d.SetAsFloat(2958465.5);
  EXPECT_EQ(d.GetAsString(), "31.12.9999 12:00:00");
}

// Every amount must come back exactly through both the normalized and the regional text.
TEST(uParamsTest, CurrencyNormalizedTextComesBackExactly) {
  TQbCurrencyParameter c, back;
  // INT64_MAX and INT64_MIN cover both ends of the 64-bit range.
  std::vector<Currency> amounts = {INT64_MAX, INT64_MIN, 0, 1, -1};
  // Seven amounts are taken around each point. 4.6e18 is far above 2^53, beyond which a double
  // cannot hold every integer, so an exact round trip shows that the texts keep all their digits.
  for (const Currency around : {Currency{1000000000000000}, Currency{4600000000000000000}, -Currency{4600000000000000000}})
    for (Currency a = around - 3; a <= around + 3; ++a) amounts.push_back(a);
  for (const Currency a : amounts) {
    SCOPED_TRACE(a);
    c.SetAsCurrency(a);
    back.SetAsNormalizedString(c.GetAsNormalizedString());
    EXPECT_EQ(back.GetAsCurrency(), a);
    back.SetAsString(c.GetAsString());
    EXPECT_EQ(back.GetAsCurrency(), a);
  }
}

TEST(uParamsTest, HexTexts) {
  TQbVarBytesParameter r;
  // Lower case is accepted and a trailing odd nibble is dropped: "0aFF1" gives the two bytes 0x0A
  // 0xFF, written back in upper case.
  r.SetAsHex("0aFF1");
  EXPECT_EQ(r.GetAsString(), "\x0A\xFF");
  EXPECT_EQ(r.GetAsHex(), "0AFF");
  EXPECT_EQ(r.GetAsNormalizedString(), "0AFF");
  for (const char* bad : {"zz", "0Azz", "g0"}) {
    SCOPED_TRACE(bad);
    // A partly valid text such as "0Azz" is refused as a whole, and the earlier bytes stay.
    EXPECT_EQ(QbErrorCode([&] { r.SetAsHex(bad); }), 1302);
    EXPECT_EQ(r.GetAsHex(), "0AFF");
  }
  r.SetAsNormalizedString("");
  EXPECT_EQ(r.GetDataSize(), 0);
  EXPECT_EQ(r.GetAsHex(), "");
  std::string bytes;
  // char wraps after 255, so byte k is k mod 256. The last three bytes, 297..299, are therefore
  // 0x29 0x2A 0x2B, and 300 bytes give 600 hex digits.
  for (int k = 0; k < 300; ++k) bytes += static_cast<char>(k);
  r.SetAsString(bytes);
  const std::string hex = r.GetAsHex();
  ASSERT_EQ(hex.size(), 600u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(594), "292A2B");
  TQbBytesParameter back;
  // A fixed-size bytes parameter takes all 300 bytes from the same text.
  back.SetAsHex(hex);
  EXPECT_EQ(back.GetAsString(), bytes);
}

TEST(uParamsTest, RawVariantsAndGuidTexts) {
  TQbBytesParameter r;
  Variant empty = r.GetAsVariant();
  // Even with no data the variant is a byte array; a high bound of -1 means zero elements.
  EXPECT_EQ(empty.VarType(), varArray | varByte);
  EXPECT_EQ(empty.HighBound(1), -1);
  const uint8_t data[] = {1, 2, 3};
  r.SetAsVariant(Variant::ByteArray(data, 3));
  EXPECT_EQ(r.GetAsHex(), "010203");
  // The array has bounds 4..5 and variant elements. Each element is converted to a byte, so the
  // text "205" becomes 0xCD, and the lower bound need not be 0.
  Variant shifted = Variant::ArrayCreate(4, 5, varVariant);
  shifted.Put(4, Variant(0xAB));
  shifted.Put(5, Variant("205"));
  r.SetAsVariant(shifted);
  EXPECT_EQ(r.GetAsHex(), "ABCD");
  // A variant that is not an array clears the data.
  r.SetAsVariant(Variant(7));
  EXPECT_EQ(r.GetDataSize(), 0);

  TQbGuidParameter g;
  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  g.SetAsGuid(guid);
  const std::string packed = g.GetAsString();
  EXPECT_EQ(packed, QbPackGUID(guid));
  EXPECT_EQ(g.GetAsVariant().AsString(), packed);
  uint8_t raw[16];
  // The raw form stores the first three GUID fields little-endian and the last eight bytes as they
  // are.
  g.GetData(raw, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 16),
            Bytes({0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Empty text, text missing its first character and text with one extra character all set the
  // null GUID instead of raising.
  for (const std::string& text : {std::string(), packed.substr(1), packed + "0"}) {
    SCOPED_TRACE(text);
    g.SetAsGuid(guid);
    g.SetAsString(text);
    EXPECT_TRUE(g.GetAsGuid() == GUID_NULL);
  }
  g.SetAsNormalizedString(packed);
  EXPECT_TRUE(g.GetAsGuid() == guid);
}

TEST(uParamsTest, AssignCopiesRawBytesKindNameAndMemberClones) {
  TQbStringParameter source;
  source.SetName("S");
  source.SetKind(ptOutput);
  source.SetAsString("12");
  for (const char* name : {"a", "b", "c"}) source.NewFromDataType(dtInteger, name, ptInput)->SetAsInteger(5);
  TQbIntegerParameter target;
  target.NewFromDataType(dtString, "old", ptInput);
  // Assign copies the source's raw value bytes regardless of class, together with name and kind.
  // It replaces the target's members with clones owned by the target.
  target.Assign(&source);
  EXPECT_EQ(target.GetAsInteger(), 0x3231);  // the characters "12" as the low bytes
  EXPECT_EQ(target.GetName(), "S");
  EXPECT_EQ(target.GetKind(), ptOutput);
  ASSERT_EQ(target.GetLocalMemberCount(), 3);
  EXPECT_EQ(target.GetParam(2)->GetName(), "c");
  EXPECT_NE(target.GetParam(2), source.GetParam(2));
  EXPECT_EQ(target.GetParam(2)->GetAsInteger(), 5);
  EXPECT_EQ(target.GetParam(2)->Owner(), &target);

  // Assigning null clears only the value; the name and the members are kept.
  target.Assign(nullptr);
  EXPECT_EQ(target.GetAsInteger(), 0);
  EXPECT_EQ(target.GetName(), "S");
  EXPECT_EQ(target.GetLocalMemberCount(), 3);

  // From one of its own members: the member is read before it goes.
  TQbParameters list;
  TQbParameter* inner = list.NewFromDataType(dtParameters, "inner", ptResult);
  inner->NewFromDataType(dtMemo, "m", ptInput)->SetAsString("kept");
  list.Assign(inner);
  EXPECT_EQ(list.GetName(), "inner");
  ASSERT_EQ(list.GetLocalMemberCount(), 1);
  EXPECT_EQ(list.GetParam(0)->GetAsString(), "kept");
  // Assigning a list to itself leaves its members in place.
  list.Assign(&list);
  EXPECT_EQ(list.GetLocalMemberCount(), 1);

  // A raw parameter's clone keeps its bytes.
  TQbRawParameter raw;
  raw.SetAsHex("C0FFEE");
  // Clone produces a new parameter of the same class holding the same bytes.
  EXPECT_EQ(raw.Clone()->GetAsHex(), "C0FFEE");
  EXPECT_EQ(raw.Clone()->ClassType(), &TQbRawParameter::ClassRec);

  TQbHierarchicalPersistent stranger;
  // A source that is not a parameter raises 1301.
  EXPECT_EQ(QbErrorCode([&] { target.Assign(&stranger); }), 1301);
}

TEST(uParamsTest, ListLookups) {
  TQbParameters list;
  // The name carries a caption after '='. ParamByName compares the whole name, while
  // ParamByNameCap compares only the part before the '='.
  TQbParameter* width = list.NewFromDataType(dtInteger, "Width=Breite", ptInput);
  TQbParameter* name = list.NewFromDataType(dtString, "NAME", ptUnknown);
  name->SetAsString("Quorb");
  // Name lookups ignore case.
  EXPECT_EQ(list.ParamByName("name"), name);
  EXPECT_EQ(list.ParamByName("Width"), nullptr);
  EXPECT_EQ(list.ParamByNameCap("width"), width);
  EXPECT_EQ(width->GetParamNameCap(), "Width");
  EXPECT_EQ(list.IndexOf(name), 1);
  // IndexOf gives -1 for null and for an object that is not a member, here the list itself.
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  EXPECT_EQ(list.IndexOf(&list), -1);
  EXPECT_EQ(list.IndexOfName("Name"), 1);
  EXPECT_EQ(list.IndexOfName("none"), -1);
  EXPECT_TRUE(list.ParamExist("NaMe"));
  EXPECT_FALSE(list.ParamExist("Width"));
  // Indexes out of range give null rather than raising.
  EXPECT_EQ(list.GetParam(2), nullptr);
  EXPECT_EQ(list.GetParam(-1), nullptr);
  EXPECT_EQ(list.ParamAsString("name", "d"), "Quorb");
  EXPECT_EQ(list.ParamAsString("none", "d"), "d");
  EXPECT_EQ(list.ParamAsInteger("none", 42), 42);
  EXPECT_EQ(list.ParamAsVariant("none", Variant(3)).AsInteger(), 3);
  // The default applies only to a missing name. A present string member asked for a GUID raises 9,
  // the error of its unsupported accessor.
  EXPECT_EQ(QbErrorCode([&] { list.ParamAsGUID("name", GUID_NULL); }), 9);

  TQbParameter* x0 = list.NewFromDataType(dtInteger, "X", ptUnknown);
  // GetOrCreateParam matches on name and kind together. "X" exists with ptUnknown, so asking for
  // ptInput creates a second member, and later lookups return the member of the kind asked for.
  TQbParameter* x1 = list.GetOrCreateParam(dtInteger, "x", ptInput);
  EXPECT_NE(x1, x0);
  EXPECT_EQ(list.GetLocalMemberCount(), 4);
  EXPECT_EQ(list.GetOrCreateParam(dtInteger, "X", ptInput), x1);
  EXPECT_EQ(list.GetOrCreateParam(dtInteger, "X", ptUnknown), x0);
  EXPECT_EQ(list.GetLocalMemberCount(), 4);
}

TEST(uParamsTest, ListParameterStoresNameKindAndMembersOnly) {
  TQbParameters list;
  list.SetName("L");
  list.SetKind(ptOutput);
  list.NewFromDataType(dtBoolean, "B", ptInput)->SetAsBoolean(true);
  // The list's image carries its name, its kind and the boolean member, but no value of its own.
  EXPECT_EQ(Image(list), Bytes({2, 1, 6, 1, 'L', 2, 2, 1, 2, 3, 6, 1, 'B', 1, 2, 0, 9}));
  TQbParameter base;
  base.SetName("P");
  // The base class writes the five-byte form of its ID, 61469.
  EXPECT_EQ(Image(base), Bytes({4, 0x1D, 0xF0, 0, 0, 6, 1, 'P', 0, 2, 0}));
}

TEST(uParamsTest, FixedValuesAreStoredLittleEndian) {
  // Each value is checked past the member's header. 40000 is 0x9C40, written 40 9C 00 00. The
  // float 1.0 is an 80-bit extended value ending in 80 FF 3F. The date-time 1.5 is the double
  // 0x3FF8000000000000 with its bytes reversed. A currency of -2 is its 64-bit two's complement,
  // FE followed by seven FF.
  const struct {
    std::function<void(TQbParameters&)> Build;
    std::string Value;
  } cases[] = {
      {[](TQbParameters& l) { l.NewFromDataType(dtInteger, "", 0)->SetAsInteger(40000); }, Bytes({4, 0x40, 0x9C, 0, 0})},
      {[](TQbParameters& l) { l.NewFromDataType(dtFloat, "", 0)->SetAsFloat(1); },
       Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {[](TQbParameters& l) { l.NewFromDataType(dtDateTime, "", 0)->SetAsFloat(1.5); },
       Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {[](TQbParameters& l) { l.NewFromDataType(dtCurrency, "", 0)->SetAsCurrency(-2); },
       Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {[](TQbParameters& l) { l.NewFromDataType(dtBoolean, "", 0)->SetAsBoolean(false); }, Bytes({8})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value.size());
    TQbParameters list;
    c.Build(list);
    const std::string image = Image(*list.GetParam(0));
    EXPECT_EQ(image.substr(7), c.Value);  // ID, empty name, kind, no members
    // Reading the image back and rewriting it must reproduce it byte for byte.
    EXPECT_EQ(Image(*Read(image)), image);
  }
}

TEST(uParamsTest, DamagedRawLengthsAreRefused) {
  const struct {
    const char* Name;
    std::string Image;
  } cases[] = {
      {"negative length", Bytes({2, 28, 6, 0, 0, 2, 0, 2, 0xFF})},
      {"length beyond the data", Bytes({2, 28, 6, 0, 0, 2, 0, 4, 0, 0, 0, 0x40, 1, 2})},
  };
  // In each image the stated length cannot be met from the bytes present, and the reader must
  // refuse it with 1753.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(QbErrorCode([&] { Read(c.Image); }), 1753);
  }
}

}  // namespace
