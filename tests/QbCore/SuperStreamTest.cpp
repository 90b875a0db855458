/*
 * Tests TObjStream, which writes and reads tagged items, arrays, raw blocks, variants and
 * registered objects through an underlying stream. Written and ReadError wrap a TStringStream for
 * one write or one failing read, and expected bytes are built with Bytes and Le32. The object
 * tests register TBase and TLeaf with transfer procedures and version numbers in the fixture's
 * SetUp and drop every registration in TearDown; TMiddle stays unregistered, so writing a TLeaf
 * walks past it to TBase. Other tests feed hostile input and expect clear errors: counts beyond
 * the remaining data, nesting past 64 levels, and a decoding budget checked before anything is
 * allocated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Streams.h"
#include "SuperStream.h"
#include "TestUtil.h"

using namespace platform;

namespace {

// Each int is cut to a char, so 0xFF becomes the byte 255.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Little-endian four bytes: Le32(0x2011) gives 11 20 00 00, and Le32(-1) gives FF FF FF FF because
// each shifted value is masked to its low byte.
std::string Le32(int32_t v) {
  return Bytes({v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF});
}

// Writes with fn and returns the bytes.
std::string Written(const std::function<void(TObjStream&)>& fn, TObjStreamOptions options = 0) {
  // The heap stream is handed over with true and never deleted here; its bytes are copied out in
  // the return expression, before the TObjStream is destroyed.
  auto* data = new TStringStream;
  TObjStream stream(data, true, options);
  fn(stream);
  return data->DataString();
}

// The text of the TObjStreamException that reading bytes with fn raises.
std::string ReadError(const std::string& bytes, const std::function<void(TObjStream&)>& fn,
                      TObjStreamOptions options = 0) {
  // Here the data lives on the stack and is handed over with false.
  TStringStream data(bytes);
  TObjStream stream(&data, false, options);
  return testutil::ExceptionText<TObjStreamException>([&] { fn(stream); });
}

// One item with one address; items that carry their own value pass nullptr.
void WriteItem(TObjStream& s, const TTaggedValue& item, void* address = nullptr) {
  s.TransferItems({item}, {address}, QbTransferWrite);
}

// The check that the whole input was consumed makes a reader that stops early fail the calling
// test.
Variant ReadVariantFrom(const std::string& bytes) {
  TStringStream data(bytes);
  TObjStream stream(&data, false, 0);
  Variant v;
  stream.ReadVariant(v);
  EXPECT_EQ(data.Position(), data.Size());
  return v;
}

// Each element of a Boolean array costs one byte on the wire and a whole
// variant in memory; the decoding budget counts the memory, before anything
// is allocated, across every read of the stream.
TEST(SuperStream, DecodingIsHeldToItsBudget) {
  // The Boolean array has bounds 0..999, so 1000 elements of one byte each on the wire; its budget
  // is 1000 times sizeof(Variant), and one byte less is refused.
  const std::string booleans = Le32(0x200B) + Le32(0) + Le32(999) + std::string(1000, '\0');
  // The same 1000 elements as a byte array cost one byte each, so 1000 passes and 999 is refused.
  const std::string bytes = Le32(0x2011) + Le32(0) + Le32(999) + std::string(1000, '\0');
  // Each text costs its 600 bytes; two reads add up to 1200, so a budget of 1199 refuses the
  // second text.
  const std::string text = Le32(8) + Le32(600) + std::string(600, 'a');
  struct Case {
    const char* Name;
    std::string Bytes;
    int Reads;
    int64_t Budget;
    bool Refused;
  } cases[] = {
      {"Boolean array within the budget", booleans, 1, 1000 * static_cast<int64_t>(sizeof(Variant)), false},
      {"Boolean array beyond it", booleans, 1, 1000 * static_cast<int64_t>(sizeof(Variant)) - 1, true},
      {"byte array of the budget", bytes, 1, 1000, false},
      {"byte array beyond it", bytes, 1, 999, true},
      {"two texts within it", text + text, 2, 1200, false},
      {"the second text beyond it", text + text, 2, 1199, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringStream data(c.Bytes);
    TObjStream stream(&data, false, 0);
    stream.SetDecodeBudget(c.Budget);
    Variant v;
    const auto readAll = [&] {
      for (int i = 0; i < c.Reads; ++i) stream.ReadVariant(v);
    };
    if (c.Refused) {
      EXPECT_THROW(readAll(), EObjStreamBudgetExceeded);
    } else {
      EXPECT_NO_THROW(readAll());
      // DecodedBytes keeps counting across every read on this stream.
      EXPECT_LE(stream.DecodedBytes(), c.Budget);
    }
  }
}

// Registered sample classes: a base with an integer, a middle class that is
// not registered, and a leaf with a text and an optional child object.
class TBase : public TObject {
public:
  int32_t Number = 0;
};
class TMiddle : public TBase {};
class TLeaf : public TMiddle {
public:
  ~TLeaf() override { delete Child; }
  std::string Name;
  TObject* Child = nullptr;
};
class TLonely : public TObject {};

// The parent pointers give TLeaf the ancestry TLeaf, TMiddle, TBase.
constinit const TClassRec kBaseClass = ClassRecOf<TBase>("TBase", nullptr);
constinit const TClassRec kMiddleClass = ClassRecOf<TMiddle>("TMiddle", &kBaseClass);
constinit const TClassRec kLeafClass = ClassRecOf<TLeaf>("TLeaf", &kMiddleClass);

// Set by one test to stop the walk at TLeaf; TearDown resets it.
bool gStopAtLeaf = false;

// One procedure serves both ways: direction decides whether Number's four bytes are written or
// filled in.
void TransferBase(TObject* object, TObjStream& stream, uint8_t direction, int32_t, bool&) {
  auto* base = static_cast<TBase*>(object);
  stream.TransferItems({TTaggedValue::Typed(ttRaw4)}, {&base->Number}, direction);
}

// The name is followed by the child object, which is written or read as a nested object.
void TransferLeaf(TObject* object, TObjStream& stream, uint8_t direction, int32_t, bool& continueWalk) {
  auto* leaf = static_cast<TLeaf*>(object);
  stream.TransferItems({TTaggedValue::AnsiString(&leaf->Name), TTaggedValue::Object(leaf->Child)},
                       {&leaf->Name, &leaf->Child}, direction);
  if (gStopAtLeaf) continueWalk = false;
}

class ObjStreamObjects : public ::testing::Test {
protected:
  void SetUp() override {
    // The versions 7 and 2 appear in the images below, written right after each class's name or
    // marker.
    RegisterObjStreamClass(&kBaseClass, TransferBase, 7);
    RegisterObjStreamClass(&kLeafClass, TransferLeaf, 2);
  }
  void TearDown() override {
    UnRegisterAllObjStreamClasses();
    gStopAtLeaf = false;
  }
};

}  // namespace

TEST(SuperStream, ItemBytesAndReadingBack) {
  long double ext = 1.0L;
  ShortString shortText = ShortString::From("ab");
  char pchar[] = "hi";
  std::string text = "abc";
  std::string empty;
  Currency cur = 15000;
  std::u16string wide = u"ab";
  int64_t big = 5;
  uint32_t raw4 = 0x01020304;
  uint64_t raw8 = 0x0102030405060708ull;
  struct Case {
    const char* Name;
    TTaggedValue Item;
    void* Address;
    std::string Bytes;
  };
  // Integer 1 gives four little-endian bytes, a short string one length byte, a zero-terminated or
  // long string a four-byte length, the wide character U+017D two bytes 7D 01, and currency 15000
  // the eight bytes of 0x3A98.
  const Case cases[] = {
      {"integer", TTaggedValue::Integer(1), nullptr, Bytes({1, 0, 0, 0})},
      {"Boolean", TTaggedValue::Boolean(true), nullptr, Bytes({1})},
      {"character", TTaggedValue::Char('A'), nullptr, "A"},
      {"extended", TTaggedValue::Extended(&ext), nullptr, Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"short string", TTaggedValue::String(&shortText), nullptr, Bytes({2, 'a', 'b'})},
      {"zero-terminated", TTaggedValue::PChar(pchar), nullptr, Bytes({2, 0, 0, 0, 'h', 'i'})},
      {"wide character", TTaggedValue::WideChar(u'Ž'), nullptr, Bytes({0x7D, 0x01})},
      {"long string", TTaggedValue::AnsiString(&text), nullptr, Bytes({3, 0, 0, 0, 'a', 'b', 'c'})},
      {"empty long string", TTaggedValue::AnsiString(&empty), nullptr, Bytes({0, 0, 0, 0})},
      {"currency", TTaggedValue::CurrencyRef(&cur), nullptr, Bytes({0x98, 0x3A, 0, 0, 0, 0, 0, 0})},
      {"wide string", TTaggedValue::WideString(&wide), nullptr, Bytes({4, 0, 0, 0, 'a', 0, 'b', 0})},
      {"64-bit integer", TTaggedValue::Int64(&big), nullptr, ""},
      {"4 bytes at the address", TTaggedValue::Typed(ttRaw4), &raw4, Bytes({4, 3, 2, 1})},
      {"8 bytes at the address", TTaggedValue::Typed(ttRaw8), &raw8, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Written([&](TObjStream& s) { WriteItem(s, c.Item, c.Address); }), c.Bytes);
  }

  // Reading the same bytes back into fresh variables.
  TStringStream data(Bytes({1, 0, 0, 0, 1, 'A', 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F, 2, 'a', 'b', 2, 0, 0, 0, 'h',
                            'i', 0x7D, 0x01, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0x98, 0x3A, 0, 0, 0, 0, 0, 0, 4, 3,
                            2, 1, 8, 7, 6, 5, 4, 3, 2, 1}));
  TObjStream reader(&data, false, 0);
  int32_t i = 0;
  bool b = false;
  char ch = 0;
  long double e = 0;
  ShortString ss;
  char* pc = nullptr;
  char16_t wc = 0;
  // els starts as a non-empty text to show that a zero length clears it.
  std::string ls, els = "not empty";
  Currency cu = 0;
  uint32_t r4 = 0;
  uint64_t r8 = 0;
  // All twelve values are read in one call, each type paired with the address at the same
  // position.
  reader.TransferItems({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttBoolean), TTaggedValue::Typed(ttChar),
                        TTaggedValue::Typed(ttExtended), TTaggedValue::Typed(ttString), TTaggedValue::Typed(ttPChar),
                        TTaggedValue::Typed(ttWideChar), TTaggedValue::Typed(ttAnsiString),
                        TTaggedValue::Typed(ttAnsiString), TTaggedValue::Typed(ttCurrency),
                        TTaggedValue::Typed(ttRaw4), TTaggedValue::Typed(ttRaw8)},
                       {&i, &b, &ch, &e, &ss, &pc, &wc, &ls, &els, &cu, &r4, &r8}, QbTransferRead);
  // The read allocates the zero-terminated text and hands it to pc; this takes ownership so it is
  // freed.
  std::unique_ptr<char[]> owned(pc);
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(b);
  EXPECT_EQ(ch, 'A');
  EXPECT_EQ(e, 1.0L);
  EXPECT_EQ(ss.Text(), "ab");
  // Three bytes are compared, so the read text must end with its terminating zero.
  EXPECT_EQ(std::memcmp(pc, "hi\0", 3), 0);
  EXPECT_EQ(wc, u'Ž');
  EXPECT_EQ(ls, "abc");
  EXPECT_EQ(els, "");
  EXPECT_EQ(cu, 15000);
  EXPECT_EQ(r4, raw4);
  EXPECT_EQ(r8, raw8);
  EXPECT_EQ(data.Position(), data.Size());
  EXPECT_TRUE(reader.HeaderTransferred());
}

TEST(SuperStream, ItemsThatCannotBeTransferred) {
  int dummy = 0;
  struct Case {
    TTaggedValue Item;
    const char* WriteText;
    const char* ReadText;
  };
  // Each kind has one text for writing and another for reading; writing a wide string with no
  // address fails before the kind is checked.
  const Case cases[] = {
      {TTaggedValue::Pointer(&dummy), "Can't stream raw pointers.", "Can't read in pointers."},
      {TTaggedValue::Class(nullptr), "Can't write class objects.", "Can't read in class objects."},
      {TTaggedValue::PWideChar(nullptr), "Pointers to wide char not supported yet.",
       "Can't read in pointers to wide char."},
      {TTaggedValue::Interface(nullptr), "Interface not supported yet.", "Can't read in interfaces."},
      {TTaggedValue::WideString(nullptr), "No value or address given for an item of type 15.",
       "Can't read in wide strings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.WriteText);
    TStringStream data;
    TObjStream stream(&data, false, 0);
    EXPECT_EQ(testutil::ExceptionText<TObjStreamException>([&] { WriteItem(stream, c.Item, &dummy); }), c.WriteText);
    // The input holds a count of 4 and four bytes, so a reader that did accept the item would have
    // data to read.
    EXPECT_EQ(ReadError(Bytes({4, 0, 0, 0, 1, 2, 3, 4}),
                        [&](TObjStream& s) { s.TransferItems({c.Item}, {&dummy}, QbTransferRead); }),
              c.ReadText);
  }
}

TEST(SuperStream, ListLengthsAreAsserted) {
  int32_t a = 1, b = 2;
  int64_t wide = 0;
  TStringStream data;
  TObjStream stream(&data, false, 0);
  const std::vector<TTaggedValue> two = {TTaggedValue::Integer(1), TTaggedValue::Integer(2)};
  EXPECT_EQ(testutil::ExceptionText<EAssertionFailed>([&] { stream.TransferItems(two, {&a, &b, &a}, QbTransferWrite); }),
            "The number of addresses must match the number of items (Lib\\QbCore\\SuperStream, line 1309)");
  EXPECT_EQ(testutil::ExceptionText<EAssertionFailed>(
                [&] { stream.TransferItemsEx(two, {&a}, {}, QbTransferWrite); }),
            "Number of addresses must match number of items (Lib\\QbCore\\SuperStream, line 1774)");
  // Both failed asserts wrote nothing.
  EXPECT_EQ(data.Size(), 0);
  // The type list overrides an item's own type unless its entry is -1.
  stream.TransferItemsEx(two, {&wide, &b}, {ttRaw8, ttNone}, QbTransferWrite);
  EXPECT_EQ(data.Size(), 12);
}

TEST(SuperStream, ArraysAndBlocks) {
  int32_t ints[3] = {1, 2, -1};
  std::string texts[2] = {"ab", ""};
  ShortString shorts[2] = {ShortString::From("x"), ShortString::From("yz")};
  const std::string bytes = Written([&](TObjStream& s) {
    s.TransferArrays({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttAnsiString), TTaggedValue::Typed(ttString)},
                     {ints, texts, shorts}, {3, 2, 2}, QbTransferWrite);
  });
  // Each array starts with its count: three ints, two long strings each with a four-byte length,
  // and two short strings each with a one-byte length.
  EXPECT_EQ(bytes, Le32(3) + Le32(1) + Le32(2) + Le32(-1) + Le32(2) + Le32(2) + "ab" + Le32(0) + Le32(2) +
                       Bytes({1, 'x', 2, 'y', 'z'}));

  int32_t backInts[3] = {};
  std::string backTexts[2];
  ShortString backShorts[2];
  TStringStream data(bytes);
  TObjStream reader(&data, false, 0);
  reader.TransferArrays({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttAnsiString),
                         TTaggedValue::Typed(ttString)},
                        {backInts, backTexts, backShorts}, {3, 2, 2}, QbTransferRead);
  EXPECT_EQ(std::vector<int32_t>(backInts, backInts + 3), std::vector<int32_t>(ints, ints + 3));
  EXPECT_EQ(backTexts[0], "ab");
  EXPECT_EQ(backShorts[1].Text(), "yz");

  // The stream holds the count 3, so asking for 4 fails; direction 0 reads, as elsewhere in these
  // tests.
  int32_t four[4];
  EXPECT_EQ(ReadError(bytes, [&](TObjStream& s) { s.TransferArrays({TTaggedValue::Typed(ttInteger)}, {four}, {4}, 0); }),
            "object count differs from expected.");

  // Unsupported element types: the count is written, then the error.
  struct Case {
    int32_t Type;
    const char* Text;
  };
  const Case unsupported[] = {{ttPointer, "Can't stream raw pointers."},
                              {ttClass, "Can't write class objects."},
                              {ttPWideChar, "Pointers to wide char not supported yet."},
                              {ttInterface, "Interface not supported yet."},
                              {ttVariant, "Variant not supported yet."},
                              {ttWideString, "Wide string not supported yet."}};
  for (const Case& c : unsupported) {
    SCOPED_TRACE(c.Text);
    TStringStream out;
    TObjStream writer(&out, false, 0);
    EXPECT_EQ(testutil::ExceptionText<TObjStreamException>(
                  [&] { writer.TransferArrays({TTaggedValue::Typed(c.Type)}, {ints}, {1}, QbTransferWrite); }),
              c.Text);
    // The count of 1 reaches the output before the unsupported type raises.
    EXPECT_EQ(out.DataString(), Le32(1));
    EXPECT_EQ(ReadError(Le32(1) + Le32(0),
                        [&](TObjStream& s) { s.TransferArrays({TTaggedValue::Typed(c.Type)}, {ints}, {1}, 0); }),
              c.Text);
  }

  // Blocks carry no count: two 16-byte blocks give exactly 32 bytes.
  uint8_t blockA[16], blockB[16];
  for (int k = 0; k < 16; ++k) {
    blockA[k] = static_cast<uint8_t>(k);
    blockB[k] = static_cast<uint8_t>(0xF0 + k);
  }
  const std::string blocks = Written([&](TObjStream& s) { s.TransferBlocks({blockA, blockB}, {16, 16}, QbTransferWrite); });
  ASSERT_EQ(blocks.size(), 32u);
  EXPECT_EQ(blocks.substr(0, 16), std::string(reinterpret_cast<char*>(blockA), 16));
  EXPECT_EQ(blocks.substr(16), std::string(reinterpret_cast<char*>(blockB), 16));
  // One byte short, so the second block cannot be filled.
  EXPECT_EQ(ReadError(blocks.substr(0, 31), [&](TObjStream& s) { s.TransferBlocks({blockA, blockB}, {16, 16}, 0); }),
            "Fixed read failed -- incorrect number of bytes read.");
}

TEST(SuperStream, VariantBytes) {
  struct Case {
    const char* Name;
    Variant Value;
    std::string Bytes;
  };
  Variant byteArray = Variant::ByteArray("\x01\x02\x03", 3);
  Variant intArray = Variant::ArrayCreate(1, 2, varInteger);
  intArray.Put(1, 10);
  intArray.Put(2, -1);
  Variant variantArray = Variant::ArrayCreate(0, 1, varVariant);
  variantArray.Put(0, Variant("a"));
  variantArray.Put(1, byteArray);
  const std::string extendedOne = Bytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F});
  // Each variant starts with its type word; single and double both become a ten-byte extended, a
  // byte becomes four bytes, and arrays give the type with 0x2000, the low and high bounds, then
  // the elements, where a variant array's elements each carry their own type word.
  const Case cases[] = {
      {"empty", Variant(), Le32(0)},
      {"null", Variant::Null(), Le32(1)},
      {"small integer", Variant::FromSmallint(-2), Le32(2) + Le32(-2)},
      {"integer", Variant(1), Le32(3) + Le32(1)},
      {"single", Variant::FromSingle(1.0f), Le32(4) + extendedOne},
      {"double", Variant(1.0), Le32(5) + extendedOne},
      {"currency", Variant::FromCurrency(15000), Le32(6) + Bytes({0x98, 0x3A, 0, 0, 0, 0, 0, 0})},
      {"date", Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250)),
       Le32(7) + Le32(23) + "2024-02-29 13:45:30.250"},
      {"OLE string", Variant::FromOleStr("č"), Le32(8) + Le32(2) + "č"},
      {"error", Variant::FromError(-5), Le32(10) + Le32(-5)},
      {"Boolean", Variant(true), Le32(11) + Bytes({1})},
      {"byte", Variant::FromByte(200), Le32(17) + Le32(200)},
      {"string", Variant("ab"), Le32(0x100) + Le32(2) + "ab"},
      {"byte array", byteArray, Le32(0x2011) + Le32(0) + Le32(2) + Bytes({1, 2, 3})},
      {"integer array", intArray, Le32(0x2003) + Le32(1) + Le32(2) + Le32(10) + Le32(-1)},
      {"variant array", variantArray,
       Le32(0x200C) + Le32(0) + Le32(1) + Le32(0x100) + Le32(1) + "a" + Le32(0x2011) + Le32(0) + Le32(2) +
           Bytes({1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each value is written, read back and written again; the second write must give the same
    // bytes, so nothing was lost.
    EXPECT_EQ(Written([&](TObjStream& s) { s.WriteVariant(c.Value); }), c.Bytes);
    const Variant back = ReadVariantFrom(c.Bytes);
    EXPECT_EQ(back.VarType(), c.Value.VarType());
    // The variant written again gives the same bytes: nothing was lost.
    EXPECT_EQ(Written([&](TObjStream& s) { s.WriteVariant(back); }), c.Bytes);
  }
  // An item of type variant reads into the variant that the item references.
  Variant target;
  TStringStream data(Le32(3) + Le32(9));
  TObjStream stream(&data, false, 0);
  // The address is null: the item itself references the variant to read into.
  stream.TransferItems({TTaggedValue::VariantRef(&target)}, {nullptr}, QbTransferRead);
  EXPECT_EQ(target.AsInteger(), 9);
}

TEST(SuperStream, VariantDatesDoNotDependOnRegionalSettings) {
  const TDateTime when = EncodeDate(1890, 7, 4) + EncodeTime(6, 30, 15, 5);
  // FormatSettings returns the shared settings, which this test changes and restores below.
  const TFormatSettings saved = FormatSettings();
  FormatSettings().ShortDateFormat = "m/d/yyyy";
  FormatSettings().DateSeparator = '/';
  // Written under one date format and read under another, so the stored text must not follow
  // either.
  const std::string bytes = Written([&](TObjStream& s) { s.WriteVariant(Variant::FromDate(when)); });
  FormatSettings().ShortDateFormat = "d.m.yyyy";
  FormatSettings().DateSeparator = '.';
  const Variant back = ReadVariantFrom(bytes);
  // A text in the regional form (older writers) still reads.
  const std::string regional = DateTimeToStr(EncodeDate(2001, 12, 24));
  const Variant old = ReadVariantFrom(Le32(7) + Le32(static_cast<int32_t>(regional.size())) + regional);
  // Restored before the checks, so the changed format does not reach later tests.
  FormatSettings() = saved;
  EXPECT_EQ(back.VarType(), varDate);
  EXPECT_DOUBLE_EQ(back.AsDate(), when);
  EXPECT_DOUBLE_EQ(old.AsDate(), EncodeDate(2001, 12, 24));
}

TEST(SuperStream, UnsupportedVariants) {
  auto unknown = Variant::FromInterface(nullptr);
  TStringStream data;
  TObjStream stream(&data, false, 0);
  EXPECT_EQ(testutil::ExceptionText<TObjStreamException>([&] { stream.WriteVariant(unknown); }),
            "This kind of variant not supported yet.");
  Variant v;
  struct Case {
    std::string Bytes;
    const char* Text;
  };
  // The type word is shown in decimal: 0x4003 is 16387, 0x2100 is 8448 and 0x2001 is 8193.
  const Case cases[] = {
      {Le32(9), "This kind of variant not supported yet. 9"},
      {Le32(0x4003), "This kind of variant not supported yet. 16387"},
      {Le32(0x2100) + Le32(0) + Le32(0), "This kind of variant not supported yet. 8448"},
      {Le32(0x2001) + Le32(0) + Le32(0), "This kind of variant not supported yet. 8193"},
      {Le32(13), "This kind of variant not supported yet. 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ReadError(c.Bytes, [&](TObjStream& s) { s.ReadVariant(v); }), c.Text);
  }
}

TEST(SuperStream, HostileCountsAndNestingAreRefused) {
  std::string s;
  char* pc = nullptr;
  Variant v;
  std::string deep;
  // 65 variant arrays with bounds 0..0, each the single element of the one before, ending in an
  // empty variant; one level past the limit of 64.
  for (int i = 0; i < 65; ++i) deep += Le32(0x200C) + Le32(0) + Le32(0);
  deep += Le32(0);
  struct Case {
    const char* Name;
    std::string Bytes;
    std::function<void(TObjStream&)> Read;
    const char* Text;
  };
  const auto readString = [&](TObjStream& st) { st.TransferItems({TTaggedValue::Typed(ttAnsiString)}, {&s}, 0); };
  const auto readPChar = [&](TObjStream& st) { st.TransferItems({TTaggedValue::Typed(ttPChar)}, {&pc}, 0); };
  const auto readVariant = [&](TObjStream& st) { st.ReadVariant(v); };
  // Offsets count from the start of the input; the bounds start at byte 4, right after the type
  // word.
  const Case cases[] = {
      {"negative string count", Le32(-1), readString, "Negative string count -1 at byte 0 of the object stream."},
      {"string beyond the end", Le32(5) + "abc", readString,
       "The string count 5 at byte 0 exceeds the 3 bytes left in the object stream."},
      {"huge zero-terminated string", Le32(0x7FFFFFFF), readPChar,
       "The string count 2147483647 at byte 0 exceeds the 0 bytes left in the object stream."},
      {"reversed bounds", Le32(0x2003) + Le32(5) + Le32(3), readVariant,
       "Invalid variant array bounds 5..3 at byte 4 of the object stream."},
      {"huge byte array", Le32(0x2011) + Le32(INT32_MIN) + Le32(INT32_MAX), readVariant,
       "The variant array element count 4294967296 at byte 4 exceeds the 0 bytes left in the object stream."},
      {"integer array beyond the end", Le32(0x2003) + Le32(0) + Le32(2) + Le32(1), readVariant,
       "The variant array element count 3 at byte 4 exceeds the 4 bytes left in the object stream."},
      {"arrays nested too deep", deep, readVariant,
       "Objects or variant arrays nested deeper than 64 levels in the object stream."},
      {"truncated type word", Bytes({3, 0}), readVariant, "Fixed read failed -- incorrect number of bytes read."},
      {"byte out of range", Le32(17) + Le32(300), readVariant,
       "Invalid variant value in the object stream: Overflow while converting variant of type (Integer) into type (Byte)"},
      {"date that is no date", Le32(7) + Le32(3) + "abc", readVariant, "'abc' is not a valid date in the object stream."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ReadError(c.Bytes, c.Read), c.Text);
  }
  // Frees whatever the zero-terminated read may have allocated.
  delete[] pc;
}

TEST_F(ObjStreamObjects, MissingObjectMarkers) {
  // A null object is 0x7FFFFFFF with the object list and a single 0 byte without it.
  EXPECT_EQ(Written([](TObjStream& s) { s.WriteObject(nullptr); }, osObjectList), Bytes({0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(Written([](TObjStream& s) { s.WriteObject(nullptr); }), Bytes({0}));
  for (TObjStreamOptions options : {TObjStreamOptions{0}, osObjectList}) {
    SCOPED_TRACE(int(options));
    TStringStream data(options ? Bytes({0xFF, 0xFF, 0xFF, 0x7F}) : Bytes({0}));
    TObjStream stream(&data, false, options);
    // Both markers read back as null and are consumed in full.
    EXPECT_EQ(stream.ReadObject(), nullptr);
    EXPECT_EQ(data.Position(), data.Size());
  }
}

TEST_F(ObjStreamObjects, ObjectsWithTheirAncestryAndTheObjectList) {
  TLeaf leaf;
  leaf.Number = 5;
  leaf.Name = "x";
  // The class name is written with a one-byte length of 5; the null child appears as the list
  // mode's missing-object marker, then TBase's version 7 and Number.
  const std::string once = Le32(-1) + Bytes({5}) + "TLeaf" + Le32(2) + Le32(1) + "x" + Le32(0x7FFFFFFF) + Le32(7) +
                           Le32(5);
  const std::string bytes = Written(
      [&](TObjStream& s) {
        s.WriteObject(&leaf);
        s.WriteObject(&leaf);
      },
      osObjectList);
  // With the list, the second write of the same object is just Le32(0).
  EXPECT_EQ(bytes, once + Le32(0));

  TStringStream data(bytes);
  TObjStream reader(&data, false, osObjectList);
  std::vector<int32_t> versions;
  reader.OnObjectCreated = [&](TObject*, TObjStream& s, int32_t version) {
    EXPECT_EQ(&s, &reader);
    versions.push_back(version);
  };
  // Both reads return the same object, so only first owns it.
  std::unique_ptr<TObject> first(reader.ReadObject());
  TObject* second = reader.ReadObject();
  EXPECT_EQ(first.get(), second);
  auto* back = dynamic_cast<TLeaf*>(first.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Name, "x");
  EXPECT_EQ(back->Number, 5);
  // OnObjectCreated ran once, with the created class's version 2, not once per ancestor.
  EXPECT_EQ(versions, std::vector<int32_t>{2});

  // Without the list the object is written in full each time; a procedure
  // that stops the walk leaves the ancestors out.
  gStopAtLeaf = true;
  // Without the list the null child is a single 0 byte, and the stopped walk leaves out TBase's
  // version and Number.
  EXPECT_EQ(Written([&](TObjStream& s) { s.WriteObject(&leaf); }), Bytes({5}) + "TLeaf" + Le32(2) + Le32(1) + "x" +
                                                                     Bytes({0}));
}

TEST_F(ObjStreamObjects, FlushingTheObjectList) {
  TBase base;
  const std::string full = Le32(-1) + Bytes({5}) + "TBase" + Le32(7) + Le32(0);
  EXPECT_EQ(Written(
                [&](TObjStream& s) {
                  s.WriteObject(&base);
                  // After the flush the list no longer knows base, so the second write is full
                  // again.
                  s.FlushObjectList();
                  s.WriteObject(&base);
                },
                osObjectList),
            full + full);
  TStringStream data;
  TObjStream plain(&data, false, 0);
  plain.FlushObjectList();
  // A stream without osObjectList has no list to flush.
  EXPECT_EQ(plain.ObjectList(), nullptr);
}

TEST_F(ObjStreamObjects, UnregisteredClassesAndDeepObjects) {
  TLonely lonely;
  TStringStream data;
  TObjStream stream(&data, false, 0);
  EXPECT_EQ(testutil::ExceptionText<TObjStreamException>([&] { stream.WriteObject(&lonely); }),
            "Trying to write unregistered class (TLonely).");
  EXPECT_EQ(ReadError(Bytes({5}) + "TNone", [](TObjStream& s) { s.ReadObject(); }),
            "Cannot read - unregistered class (TNone).");

  // 65 leaves, each the child of the one before.
  std::string deep;
  // Each leaf has version 2 and an empty name, and the next leaf is its child: 65 levels, one past
  // the limit.
  for (int i = 0; i < 65; ++i) deep += Bytes({5}) + "TLeaf" + Le32(2) + Le32(0);
  EXPECT_EQ(ReadError(deep, [](TObjStream& s) { delete s.ReadObject(); }),
            "Objects or variant arrays nested deeper than 64 levels in the object stream.");
  auto* root = new TLeaf;
  TLeaf* tip = root;
  // root plus 64 children makes 65 levels, which the writer refuses as the reader does.
  for (int i = 0; i < 64; ++i) tip = static_cast<TLeaf*>(tip->Child = new TLeaf);
  std::unique_ptr<TLeaf> owner(root);
  EXPECT_EQ(testutil::ExceptionText<TObjStreamException>([&] { stream.WriteObject(root); }),
            "Objects or variant arrays nested deeper than 64 levels in the object stream.");
}

TEST_F(ObjStreamObjects, FailedReadsTakeBackTheirObjects) {
  // A leaf whose child is cut short: the leaf is destroyed and the list
  // holds nothing that refers to it.
  const std::string bytes = Le32(-1) + Bytes({5}) + "TLeaf" + Le32(2) + Le32(1) + "x" + Le32(-1) + Bytes({5}) + "TBa";
  TStringStream data(bytes);
  TObjStream reader(&data, false, osObjectList);
  EXPECT_THROW(reader.ReadObject(), TObjStreamException);
  // The leaf created before the failure is destroyed, and the list keeps no entry for it.
  EXPECT_TRUE(reader.ObjectList()->empty());
}

TEST_F(ObjStreamObjects, WriteAndReadWithTheCallersProcedure) {
  TLeaf leaf;
  leaf.Number = 3;
  const auto proc = [](TObject* object, TObjStream& s, uint8_t direction, int32_t, bool&) {
    s.TransferItems({TTaggedValue::Typed(ttRaw4)}, {&static_cast<TLeaf*>(object)->Number}, direction);
  };
  const std::string bytes = Written([&](TObjStream& s) { s.WriteObjectWith(&leaf, proc, 99); });
  EXPECT_EQ(bytes, Bytes({5}) + "TLeaf" + Le32(3) + Le32(7) + Le32(3));
  // The reader starts after the six bytes of the name length and name.
  TStringStream data(bytes.substr(6));
  TObjStream reader(&data, false, 0);
  TLeaf target;
  int32_t version = 99;
  reader.ReadObjectWith(&target, proc, version);
  EXPECT_EQ(target.Number, 3);
  // ReadObjectWith replaces the caller's 99 with the version read from the stream.
  EXPECT_EQ(version, 7);
}
