/*
 * Tests the persistent-object registry and the binary image that TQbWriter writes and TQbReader
 * reads back. A suite-wide setup registers class records under integer IDs, duplicates and -1
 * among them, and each test writes objects into a TStringStream or a Variant and reads them again.
 * TTestNode appends itself to gLoaded whenever Loaded runs, and SetUp clears that list, so tests
 * can check how many objects finished loading and in what order. Tree and Chain build a known
 * member tree and a hand-made chain image; both follow the layout that
 * ObjectImageIsClassIDThenData spells out byte by byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "uBaseObjects.h"
#include "uError.h"

using namespace platform;
using testutil::QbErrorCode;

namespace {

// Each int is cut to a char, so 0xFF becomes the byte 255; expected images are written with this.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Holds pointers it does not own, in the order Loaded ran; SetUp empties it so each test sees only
// its own reads.
std::vector<const TQbPersistent*> gLoaded;

// A node with one integer and its members: value, then the member list.
class TTestNode : public TQbHierarchicalPersistent {
  QB_PERSISTENT_CLASS(TTestNode)
public:
  int32_t Value = 0;
  // The order must mirror WriteData: base data, then Value, then the members, so nested objects
  // follow their owner's value in the stream.
  void ReadData(TQbReader& reader) override {
    TQbHierarchicalPersistent::ReadData(reader);
    Value = reader.ReadInteger();
    ReadMembers(reader);
  }
  void WriteData(TQbWriter& writer) override {
    TQbHierarchicalPersistent::WriteData(writer);
    writer.WriteInteger(Value);
    WriteMembers(writer);
  }
  // The base runs first, then the object records itself; tests count these entries to see that
  // Loaded ran once per object.
  void Loaded() override {
    TQbHierarchicalPersistent::Loaded();
    gLoaded.push_back(this);
  }
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestNode)

class TTestSibling : public TQbHierarchicalPersistent {
  QB_PERSISTENT_CLASS(TTestSibling)
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestSibling)

// Registered under no ID.
class TTestUnregistered : public TTestNode {
  // Derived from TTestNode, so the registry test shows that a subclass gets no ID from its
  // registered parent.
  QB_PERSISTENT_CLASS(TTestUnregistered)
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestUnregistered)

class TTestFlat : public TQbPersistent {
  QB_PERSISTENT_CLASS(TTestFlat)
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestFlat)

class TTestOther : public TQbPersistent {
  QB_PERSISTENT_CLASS(TTestOther)
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestOther)

class TTestMinus : public TQbPersistent {
  QB_PERSISTENT_CLASS(TTestMinus)
};
QB_IMPLEMENT_PERSISTENT_CLASS(TTestMinus)

constexpr int32_t kNodeID = 9001;     // 03 29 23
constexpr int32_t kSiblingID = 9002;
// The flat image test expects exactly the two elements 2 and kFlatID, matching the bytes noted
// here.
constexpr int32_t kFlatID = 100;      // 02 64

class PersistentTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // These registrations are process-wide and live for the whole suite, so every test can rely on
    // them.
    QbRegisterPersistentClass(kNodeID, &TTestNode::ClassRec);
    QbRegisterPersistentClass(kSiblingID, &TTestSibling::ClassRec);
    QbRegisterPersistentClass(kFlatID, &TTestFlat::ClassRec);
    // Duplicates: the first entry wins both ways.
    QbRegisterPersistentClass(9003, &TTestFlat::ClassRec);
    QbRegisterPersistentClass(9004, &TTestFlat::ClassRec);
    QbRegisterPersistentClass(9004, &TTestOther::ClassRec);
    // -1 is accepted here, yet asking for TTestMinus's ID still raises 1750, as the registry test
    // shows.
    QbRegisterPersistentClass(-1, &TTestMinus::ClassRec);
  }
  void SetUp() override { gLoaded.clear(); }

  // The writer lives in its own block so that it is destroyed before the stream's data is taken.
  static std::string Image(TQbPersistent& object) {
    TStringStream stream;
    {
      TQbWriter writer(&stream, 4096);
      writer.WriteObject(&object);
    }
    return stream.DataString();
  }

  // With no instance the reader creates the root and the caller owns it; with one, the data goes
  // into that object.
  static TQbPersistent* Read(const std::string& image, TQbPersistent* instance = nullptr) {
    TStringStream stream(image);
    TQbReader reader(&stream, 16);
    return reader.ReadRootObject(instance);
  }

  // root(1) with members a(2) [with member c(4)] and b(3).
  static TTestNode* Tree() {
    // Tests free only the returned root; the members hang below it through Add.
    auto* root = new TTestNode;
    root->Value = 1;
    auto* a = new TTestNode;
    a->Value = 2;
    auto* b = new TTestNode;
    b->Value = 3;
    auto* c = new TTestNode;
    c->Value = 4;
    // Add order fixes member indices and image order: a is written with its member c before b,
    // depth first.
    root->Add(a);
    root->Add(b);
    a->Add(c);
    return root;
  }

  // A chain of nodes each holding the next as its only member.
  static std::string Chain(int objects) {
    std::string image;
    for (int i = 0; i < objects - 1; ++i) image += Bytes({3, 0x29, 0x23, 2, 0, 2, 1});
    image += Bytes({3, 0x29, 0x23, 2, 0, 2, 0});
    return image;
  }
};

TEST_F(PersistentTest, RegistryLookupsTakeTheFirstEntry) {
  // 9004 was first given to TTestFlat, and TTestFlat was first given kFlatID, so both lookups
  // return the earlier entry.
  EXPECT_EQ(QbGetPersistentClass(9004), &TTestFlat::ClassRec);
  EXPECT_EQ(QbGetPersistentID(&TTestFlat::ClassRec), kFlatID);
  EXPECT_EQ(QbGetPersistentClass(-1), &TTestMinus::ClassRec);
  EXPECT_EQ(QbFindPersistentClass("TTestNode"), &TTestNode::ClassRec);
  EXPECT_EQ(QbFindPersistentClass("TTestNothing"), nullptr);
  const struct {
    const char* Name;
    std::function<void()> Call;
  } unknown[] = {
      {"ID -1 is the marker of absence", [] { QbGetPersistentID(&TTestMinus::ClassRec); }},
      {"unknown ID", [] { QbGetPersistentClass(4711); }},
      {"subclass of a registered class", [] { QbGetPersistentID(&TTestUnregistered::ClassRec); }},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.Name);
    // Each call must raise 1750, the same code an unknown ID gives.
    EXPECT_EQ(QbErrorCode(c.Call), 1750);
  }
}

TEST_F(PersistentTest, ObjectImageIsClassIDThenData) {
  std::unique_ptr<TTestNode> root(Tree());
  // Four objects of seven bytes each give 28 bytes, the same size SaveToVariant reports later.
  const std::string image = Image(*root);
  EXPECT_EQ(image, Bytes({3, 0x29, 0x23, 2, 1, 2, 2,           // root: ID, value 1, two members
                          3, 0x29, 0x23, 2, 2, 2, 1,           // a: value 2, one member
                          3, 0x29, 0x23, 2, 4, 2, 0,           // c: value 4, no members
                          3, 0x29, 0x23, 2, 3, 2, 0}));        // b: value 3, no members
  // No instance is passed, so the reader creates a TTestNode from the class ID at the start of the
  // image.
  std::unique_ptr<TQbPersistent> copy(Read(image));
  auto* node = dynamic_cast<TTestNode*>(copy.get());
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->GetMemberCount(), 2);
  auto* a = static_cast<TTestNode*>(node->GetMember(0));
  EXPECT_EQ(a->Value, 2);
  EXPECT_EQ(a->Owner(), node);
  EXPECT_EQ(static_cast<TTestNode*>(a->GetMember(0))->Value, 4);
  EXPECT_EQ(static_cast<TTestNode*>(node->GetMember(1))->Value, 3);
  // Loaded ran once per object, root first, then in stream order; no object
  // is still reading.
  const std::vector<const TQbPersistent*> order{node, a, a->GetMember(0), node->GetMember(1)};
  EXPECT_EQ(gLoaded, order);
  for (const TQbPersistent* o : order) EXPECT_FALSE(o->Reading());

  // The unregistered subclass fails before anything is written, so the stream stays empty once the
  // writer is gone.
  TTestUnregistered stranger;
  TStringStream stream;
  {
    TQbWriter writer(&stream, 4096);
    EXPECT_EQ(QbErrorCode([&] { writer.WriteObject(&stranger); }), 1750);
  }
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(PersistentTest, FailedReadKeepsReadingFlagsAndRunsNoLoaded) {
  TTestNode root;
  // The second member names an unregistered class.
  const std::string image = Bytes({3, 0x29, 0x23, 2, 1, 2, 2, 3, 0x29, 0x23, 2, 2, 2, 0, 3, 0x67, 0x12});
  // The read fills root in place: Value and the first member are already set when the unknown
  // class raises 1750, and nothing is taken back.
  EXPECT_EQ(QbErrorCode([&] { Read(image, &root); }), 1750);
  EXPECT_TRUE(gLoaded.empty());
  EXPECT_TRUE(root.Reading());
  EXPECT_EQ(root.Value, 1);
  ASSERT_EQ(root.GetMemberCount(), 1);
  EXPECT_TRUE(root.GetMember(0)->Reading());
  // A later successful read into the same object ends its reading state.
  Read(Bytes({3, 0x29, 0x23, 2, 5, 2, 0}), &root);
  EXPECT_FALSE(root.Reading());
  EXPECT_EQ(root.Value, 5);
  EXPECT_EQ(root.GetMemberCount(), 0);  // ReadMembers replaced the old member
}

TEST_F(PersistentTest, GivenInstanceMustBeOfTheStoredClass) {
  std::unique_ptr<TTestNode> root(Tree());
  Variant image;
  root->SaveToVariant(image);
  // Bounds 0..27 are the 28 bytes of the tree image.
  EXPECT_EQ(image.VarType(), varArray | varByte);
  EXPECT_EQ(image.LowBound(1), 0);
  EXPECT_EQ(image.HighBound(1), 27);
  TTestNode fresh;
  fresh.LoadFromVariant(image);
  EXPECT_EQ(fresh.Value, 1);
  EXPECT_EQ(fresh.GetMemberCount(), 2);
  TTestSibling sibling;
  TQbHierarchicalPersistent parent;
  // The given instance must be of the stored class exactly; a sibling or the base class both raise
  // 1751.
  EXPECT_EQ(QbErrorCode([&] { sibling.LoadFromVariant(image); }), 1751);
  EXPECT_EQ(QbErrorCode([&] { parent.LoadFromVariant(image); }), 1751);

  // An object whose data is empty still has an image: its class ID.
  TTestFlat flat;
  Variant flatImage;
  flat.SaveToVariant(flatImage);
  ASSERT_EQ(flatImage.ElementCount(), 2);
  EXPECT_EQ(flatImage.Get(0).AsInteger(), 2);
  EXPECT_EQ(flatImage.Get(1).AsInteger(), kFlatID);

  // Values that are no arrays change nothing.
  for (const Variant& v : {Variant(), Variant(7), Variant("abc"), Variant::ArrayCreate(0, -1, varByte)}) {
    SCOPED_TRACE(v.VarType());
    fresh.LoadFromVariant(v);
    EXPECT_EQ(fresh.Value, 1);
    EXPECT_EQ(fresh.GetMemberCount(), 2);
  }
}

TEST_F(PersistentTest, VariantStreamTakesEveryElementWhateverTheLowerBound) {
  Variant shifted = Variant::ArrayCreate(5, 6, varByte);
  shifted.Put(5, Variant(2));
  shifted.Put(6, Variant(kFlatID));
  TQbVariantStream stream;
  EXPECT_EQ(stream.ReadFromVariant(shifted), 2);
  EXPECT_EQ(stream.DataString(), Bytes({2, kFlatID}));
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.ReadFromVariant(Variant(3)), 0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_THROW(stream.ReadFromVariant(Variant::ArrayCreate(0, 3, varInteger)), EVariantTypeCastError);

  Variant target = Variant::ArrayCreate(1, 9, varVariant);
  stream.WriteString("abc");
  stream.WriteToVariant(target);
  EXPECT_EQ(target.VarType(), varArray | varByte);
  EXPECT_EQ(target.LowBound(1), 0);
  EXPECT_EQ(target.HighBound(1), 2);
  TQbVariantStream empty;
  empty.WriteToVariant(target);
  EXPECT_TRUE(target.IsEmpty());
}

TEST_F(PersistentTest, MemberBookkeeping) {
  TTestNode one, other;
  auto* a = new TTestNode;
  auto* b = new TTestNode;
  one.Add(a);
  one.Add(b);
  one.Add(b);  // already last: unchanged
  EXPECT_EQ(one.GetMember(0), a);
  EXPECT_EQ(one.GetMember(1), b);
  one.Add(a);  // moves to the end
  EXPECT_EQ(one.GetMember(0), b);
  EXPECT_EQ(one.GetMember(1), a);
  other.Add(a);  // taken from its former owner
  EXPECT_EQ(one.GetMemberCount(), 1);
  EXPECT_EQ(a->Owner(), &other);
  // With one member left, -1 and 1 are both out of range: GetMember gives nullptr and Delete
  // ignores them.
  for (int32_t index : {-1, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(one.GetMember(index), nullptr);
    one.Delete(index);
    EXPECT_EQ(one.GetMemberCount(), 1);
  }
  other.Remove(b);  // not a member there: nothing happens
  EXPECT_EQ(b->Owner(), &one);
  // A member destroyed on its own leaves its owner's list.
  delete b;
  EXPECT_EQ(one.GetMemberCount(), 0);
  // Trees never hold themselves.
  auto* c = new TTestNode;
  a->Add(c);
  EXPECT_EQ(QbErrorCode([&] { c->Add(&other); }), 1754);
  EXPECT_EQ(QbErrorCode([&] { c->Add(a); }), 1754);
  EXPECT_EQ(QbErrorCode([&] { c->Add(c); }), 1754);
  EXPECT_EQ(QbErrorCode([&] { c->Add(nullptr); }), 1754);
  EXPECT_EQ(c->Owner(), a);
  other.Clear();
  EXPECT_EQ(other.GetMemberCount(), 0);
}

TEST_F(PersistentTest, HostileImagesGiveAClearError) {
  const struct {
    const char* Name;
    std::string Image;
    int32_t Error;
  } cases[] = {
      {"member count beyond the data", Bytes({3, 0x29, 0x23, 2, 0, 4, 0xFF, 0xFF, 0xFF, 0x7F, 2, 1}), 1753},
      {"member of a class that holds no members", Bytes({3, 0x29, 0x23, 2, 0, 2, 1, 2, kFlatID}), 1753},
      {"nesting one level too deep", Chain(QbMaxMemberNesting + 2), 1753},
      {"unknown member class", Bytes({3, 0x29, 0x23, 2, 0, 2, 1, 2, 99}), 1750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A read that succeeds would return an object, which is deleted so only the error code
    // matters.
    EXPECT_EQ(QbErrorCode([&] { delete Read(c.Image); }), c.Error);
  }
  // The message for 1753 must contain this word.
  EXPECT_NE(QbError(1753, 2).Message().find("poškozený"), std::string::npos);
  // A truncated image fails in the stream with EReadError rather than a QbError code.
  EXPECT_THROW(delete Read(Bytes({3, 0x29, 0x23, 2})), EReadError);

  // The deepest allowed chain reads, and a negative count reads no members.
  std::unique_ptr<TQbPersistent> deep(Read(Chain(QbMaxMemberNesting + 1)));
  EXPECT_EQ(gLoaded.size(), static_cast<std::size_t>(QbMaxMemberNesting + 1));
  std::unique_ptr<TQbPersistent> none(Read(Bytes({3, 0x29, 0x23, 2, 0, 2, 0xFE})));
  EXPECT_EQ(static_cast<TTestNode*>(none.get())->GetMemberCount(), 0);

  // What could not be read back is not written either.
  TTestNode top;
  TTestNode* last = &top;
  for (int i = 0; i < QbMaxMemberNesting + 1; ++i) {
    auto* next = new TTestNode;
    last->Add(next);
    last = next;
  }
  EXPECT_EQ(QbErrorCode([&] { Image(top); }), 1753);
}

TEST_F(PersistentTest, AssignOfThePersistentBaseRaises) {
  TTestFlat a, b;
  // Assigning one TQbPersistent to another raises 1752.
  EXPECT_EQ(QbErrorCode([&] { a.Assign(&b); }), 1752);
}

// Runs through testutil::RunChild by name; 0 means both checks passed, 1 or 2 tells which one
// failed.
QUORB_TEST_CHILD(PersistentUnregisterAll) {
  QbUnRegisterAllPersistentClass();
  // After emptying, even ID 1 raises 1750, and a fresh registration must work again.
  if (QbErrorCode([] { QbGetPersistentClass(1); }) != 1750) return 1;
  QbRegisterPersistentClass(7, &TTestFlat::ClassRec);
  return QbGetPersistentClass(7) == &TTestFlat::ClassRec ? 0 : 2;
}

TEST_F(PersistentTest, UnregisterAllEmptiesTheRegistry) {
  EXPECT_EQ(testutil::RunChild("PersistentUnregisterAll"), 0);
}

}  // namespace
