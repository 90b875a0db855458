/*
 * Tests the COM-style base: GUID layout, text conversion and random creation, HRESULT success and
 * failure values, and reference counting through TInterfacedImpl and ComPtr. TGreeter implements
 * two test interfaces on one object and counts its own destruction, so tests can see when the last
 * reference is released.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>

#include "ComBase.h"
#include "Exception.h"

using namespace platform;

namespace {

// Iid is the identifier that QueryInterface and Supports match against.
class IGreeter : public IUnknown {
public:
  static constexpr GUID Iid = {0x8A1F2C40, 0x1D2B, 0x4E5F, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  virtual std::string Greet() = 0;
};

class ICounter : public IUnknown {
public:
  static constexpr GUID Iid = {0x8A1F2C41, 0x1D2B, 0x4E5F, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  virtual int Next() = 0;
};

// One object answers for IGreeter, ICounter and IUnknown, sharing a single reference count.
class TGreeter : public TInterfacedImpl<IGreeter, ICounter> {
public:
  explicit TGreeter(int& destroyed) : FDestroyed(destroyed) {}
  ~TGreeter() override { ++FDestroyed; }
  std::string Greet() override { return "ahoj"; }
  int Next() override { return ++FCount; }

private:
  int& FDestroyed;
  int FCount = 0;
};

}  // namespace

// The layout is a 4-byte, two 2-byte and one 8-byte field, packed with no padding.
TEST(Guid, KeepsTheRecordLayout) {
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(offsetof(GUID, D2), 4u);
  EXPECT_EQ(offsetof(GUID, D3), 6u);
  EXPECT_EQ(offsetof(GUID, D4), 8u);
}

TEST(Guid, TextRoundTrip) {
  const GUID g = {0x6F6DC082, 0x1FF4, 0x11D1, {0x8D, 0x57, 0xB4, 0xB1, 0x2E, 0x3D, 0x80, 0x1B}};
  // Text is upper-case hex inside braces, while parsing also accepts lower case.
  EXPECT_EQ(GUIDToString(g), "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}");
  EXPECT_EQ(StringToGUID("{6f6dc082-1ff4-11d1-8d57-b4b12e3d801b}"), g);
  EXPECT_EQ(GUIDToString(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
}

// The rejects cover no text, missing braces, a non-hex digit, a misplaced dash, trailing text and
// a sign character. The message quotes the input as given.
TEST(Guid, BadTextIsAConvertError) {
  const char* bad[] = {
      "",
      "6F6DC082-1FF4-11D1-8D57-B4B12E3D801B",
      "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B",
      "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801G}",
      "{6F6DC082-1FF4-11D1-8D57B4B12E3D801BA}",
      "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}x",
      "{+F6DC082-1FF4-11D1-8D57-B4B12E3D801B}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      StringToGUID(text);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid GUID value");
    }
  }
}

TEST(Guid, CreatedGuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(g), S_OK);
    // The top four bits of D3 hold version 4, and the top two bits of D4[0] must be binary 10.
    EXPECT_EQ(g.D3 >> 12, 4);
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    seen.insert(GUIDToString(g));
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(HResult, SuccessAndFailure) {
  EXPECT_TRUE(SUCCEEDED(S_OK));
  // S_FALSE still counts as success; only codes with the top bit set fail.
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_NOINTERFACE));
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80004002u);
}

TEST(InterfacedObject, LivesByItsReferenceCount) {
  int destroyed = 0;
  auto* obj = new TGreeter(destroyed);
  ComPtr<IGreeter> greeter(obj);
  EXPECT_EQ(obj->RefCount(), 1);
  {
    ComPtr<ICounter> counter;
    // A successful Supports hands back a new reference, so the count goes from 1 to 2.
    ASSERT_TRUE(Supports(greeter.get(), counter));
    EXPECT_EQ(counter->Next(), 1);
    EXPECT_EQ(obj->RefCount(), 2);
    ComPtr<IUnknown> unknown;
    ASSERT_TRUE(Supports(counter.get(), unknown));
    void* viaGreeter = nullptr;
    // The raw pointer from QueryInterface carries a reference of its own, which is why it is
    // released by hand below.
    ASSERT_EQ(greeter->QueryInterface(IID_IUnknown, &viaGreeter), S_OK);
    EXPECT_EQ(viaGreeter, unknown.get()) << "one identity for IUnknown";
    static_cast<IUnknown*>(viaGreeter)->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  // A refused interface also clears the out pointer, and a null out pointer gives E_POINTER.
  EXPECT_EQ(greeter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(greeter->QueryInterface(IGreeter::Iid, nullptr), E_POINTER);
  EXPECT_EQ(destroyed, 0);
  greeter.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, CopiesMovesAttachesAndDetaches) {
  int destroyed = 0;
  auto* obj = new TGreeter(destroyed);
  ComPtr<IGreeter> a(obj);
  // Copying adds a reference; the move below does not, and it empties the source.
  ComPtr<IGreeter> b = a;
  EXPECT_EQ(obj->RefCount(), 2);
  ComPtr<IGreeter> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(obj->RefCount(), 2);
  // Detach hands the reference over without releasing it, and Attach takes it over without adding
  // one.
  IGreeter* raw = c.Detach();
  EXPECT_EQ(obj->RefCount(), 2);
  ComPtr<IGreeter> d;
  d.Attach(raw);
  EXPECT_EQ(obj->RefCount(), 2);
  // d already holds obj, so releasing the old pointer and adding the new leaves the count at 2.
  d = a;
  EXPECT_EQ(obj->RefCount(), 2);
  a = nullptr;
  d = nullptr;
  EXPECT_EQ(destroyed, 1);
}
