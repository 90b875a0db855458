/*
 * Tests the bucket and collection classes: what each getter of TQbBucket returns for each kind of
 * tagged value, which values a bucket copies, and how basic, sorted and thread-wrapped collections
 * take, move, remove, destroy, look up, sort, clone and import buckets. Text builds a plain
 * TQbBucket from a string, and Logged builds a TLoggedBucket through its class record. A
 * TLoggedBucket appends its key to gDestroyed when deleted, so a test can read the order of
 * destruction. Outcome turns a raised QbError into "error N", which lets success and failure be
 * compared as strings in table-driven cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QbErrors.h"
#include "TestUtil.h"
#include "uContain.h"
#include "uError.h"

using namespace platform;

namespace {

// The local copy ends on return, so this relies on the bucket copying referenced strings, which
// ReferencedValuesAreCopiedAndObjectsAreNot checks.
TQbBucket* Text(const std::string& s) {
  std::string copy = s;
  return new TQbBucket(TTaggedValue::AnsiString(&copy));
}

// A bucket that writes its key to a log when it is destroyed and keeps a
// key of its own that SetKey changes.
std::vector<std::string>* gDestroyed = nullptr;

// GetKey falls back to the text value until SetKey stores a key of its own, so a collection can
// rekey the bucket without touching its value.
class TLoggedBucket : public TQbBucket {
  QB_BUCKET_CLASS(TLoggedBucket)
public:
  using TQbBucket::TQbBucket;
  ~TLoggedBucket() override {
    // Logs only while gDestroyed points at a live vector; otherwise destruction leaves no record.
    if (gDestroyed) gDestroyed->push_back(FKey.empty() ? GetAsString() : FKey);
  }
  std::string GetKey() const override { return FKey.empty() ? GetAsString() : FKey; }
  void SetKey(const std::string& key) override { FKey = key; }

private:
  std::string FKey;
};
QB_IMPLEMENT_BUCKET_CLASS(TLoggedBucket)

TQbBucket* Logged(const std::string& s) {
  std::string copy = s;
  // Built from the class record rather than with new, so the result has the exact class
  // TLoggedBucket.
  return QbConstDataEx(&TLoggedBucket::ClassRec, {TTaggedValue::AnsiString(&copy)});
}

class TSample : public TObject {};

// The result of a conversion as text, or "error N" for the QbError it raised.
std::string Outcome(const std::function<std::string()>& get) {
  // Only QbError is caught; any other exception escapes and fails the test.
  try {
    return get();
  } catch (const QbError& e) {
    return "error " + std::to_string(e.ErrorCode());
  }
}

// Reads keys in index order, which for a sorted collection is its sorted order.
std::vector<std::string> Keys(const TQbCollection& c) {
  std::vector<std::string> keys;
  for (int32_t i = 0; i < c.GetCount(); ++i) keys.push_back(c.GetBucket(i)->GetKey());
  return keys;
}

}  // namespace

TEST(uContain, ConversionsFollowTheTypeOfTheValue) {
  long double ext = 2.5L;
  long double ext35 = 3.5L;
  // Currency holds its value times 10000: 125000 reads as 12.5, and the cases turn integer 7 into
  // 70000 and 2.5 into 25000.
  Currency cur = 125000;
  Variant var("42");
  ShortString shortText = ShortString::From("hello");
  std::u16string wide = u"čaj";
  int64_t big = 1;
  TSample sample;
  // A static class record lets the class-name case name TSample without needing an instance.
  constinit static const TClassRec kSampleClass = ClassRecOf<TSample>("TSample", nullptr);
  using B = std::unique_ptr<TQbBucket>;
  struct Case {
    const char* Name;
    TTaggedValue Value;
    std::function<std::string(TQbBucket&)> Get;
    std::string Expected;
  };
  const Case cases[] = {
      {"extended to integer", TTaggedValue::Extended(&ext), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "2"},
      {"3.5 to integer", TTaggedValue::Extended(&ext35), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "4"},
      {"extended", TTaggedValue::Extended(&ext), [](TQbBucket& b) { return FloatToStr(b.GetAsExtended()); }, "2.5"},
      {"extended to variant", TTaggedValue::Extended(&ext),
       [](TQbBucket& b) { Variant v = b.GetAsVariant(); return VarTypeAsText(v.VarType()) + " " + v.AsString(); }, "Integer 2"},
      {"extended to currency", TTaggedValue::Extended(&ext), [](TQbBucket& b) { return std::to_string(b.GetAsCurrency()); }, "25000"},
      {"true as text", TTaggedValue::Boolean(true), [](TQbBucket& b) { return b.GetAsString(); }, "true"},
      {"false as text", TTaggedValue::Boolean(false), [](TQbBucket& b) { return b.GetAsString(); }, "false"},
      {"Boolean to integer", TTaggedValue::Boolean(true), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "error 10001"},
      {"integer to currency", TTaggedValue::Integer(7), [](TQbBucket& b) { return std::to_string(b.GetAsCurrency()); }, "70000"},
      {"integer to Boolean", TTaggedValue::Integer(7), [](TQbBucket& b) { return std::to_string(b.GetAsBoolean()); }, "error 10001"},
      {"integer as pointer", TTaggedValue::Integer(7), [](TQbBucket& b) { return std::to_string(reinterpret_cast<intptr_t>(b.GetAsPointer())); }, "7"},
      {"character code", TTaggedValue::Char('A'), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "65"},
      {"character to variant", TTaggedValue::Char('A'), [](TQbBucket& b) { return b.GetAsVariant().AsString(); }, "65"},
      {"character to extended", TTaggedValue::Char('A'), [](TQbBucket& b) { return FloatToStr(b.GetAsExtended()); }, "error 10001"},
      {"currency as text", TTaggedValue::CurrencyRef(&cur), [](TQbBucket& b) { return b.GetAsString(); }, "12.5"},
      {"currency to variant", TTaggedValue::CurrencyRef(&cur),
       [](TQbBucket& b) { return VarTypeAsText(b.GetAsVariant().VarType()); }, "Currency"},
      {"currency to integer", TTaggedValue::CurrencyRef(&cur), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "error 10001"},
      {"variant to integer", TTaggedValue::VariantRef(&var), [](TQbBucket& b) { return std::to_string(b.GetAsInteger()); }, "42"},
      {"variant to wide string", TTaggedValue::VariantRef(&var),
       [](TQbBucket& b) { return WideStringToString(b.GetAsWideString()); }, "42"},
      {"short string", TTaggedValue::String(&shortText), [](TQbBucket& b) { return b.GetAsString(); }, "hello"},
      {"short string to variant", TTaggedValue::String(&shortText), [](TQbBucket& b) { return b.GetAsVariant().AsString(); }, "hello"},
      {"wide string as text", TTaggedValue::WideString(&wide), [](TQbBucket& b) { return b.GetAsString(); }, "čaj"},
      {"wide string to variant", TTaggedValue::WideString(&wide),
       [](TQbBucket& b) { return VarTypeAsText(b.GetAsVariant().VarType()); }, "OleStr"},
      {"wide character", TTaggedValue::WideChar(u'Ž'), [](TQbBucket& b) { return b.GetAsString(); }, "Ž"},
      {"wide character code", TTaggedValue::WideChar(u'Ž'), [](TQbBucket& b) { return b.GetAsVariant().AsString(); }, "381"},
      {"object's class name", TTaggedValue::Object(&sample), [](TQbBucket& b) { return b.GetAsString(); }, "TSample"},
      {"object to variant", TTaggedValue::Object(&sample), [](TQbBucket& b) { return b.GetAsVariant().AsString(); }, "error 10001"},
      {"class name", TTaggedValue::Class(&kSampleClass), [](TQbBucket& b) { return b.GetAsString(); }, "TSample"},
      {"64-bit integer as text", TTaggedValue::Int64(&big), [](TQbBucket& b) { return b.GetAsString(); }, "error 10001"},
      {"64-bit integer as pointer", TTaggedValue::Int64(&big),
       [](TQbBucket& b) { return std::to_string(b.GetAsPointer() != nullptr); }, "error 10001"},
      {"empty long string as characters", TTaggedValue::AnsiString(nullptr),
       [](TQbBucket& b) { return std::to_string(b.GetAsPChar() == nullptr); }, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new bucket for each case, so no conversion sees state left behind by an earlier one.
    B bucket(new TQbBucket(c.Value));
    EXPECT_EQ(Outcome([&] { return c.Get(*bucket); }), c.Expected);
  }
}

// Changing the sources after the buckets are built shows that the short and long strings were
// copied, while the object bucket kept the pointer itself.
TEST(uContain, ReferencedValuesAreCopiedAndObjectsAreNot) {
  ShortString s = ShortString::From("hello");
  std::string text = "abc";
  TSample sample;
  TQbBucket shortBucket(TTaggedValue::String(&s));
  TQbBucket textBucket(TTaggedValue::AnsiString(&text));
  TQbBucket objectBucket(TTaggedValue::Object(&sample));
  s = ShortString::From("world");
  text = "xyz";
  EXPECT_EQ(shortBucket.GetAsString(), "hello");
  EXPECT_EQ(std::string(textBucket.GetAsPChar()), "abc");
  EXPECT_EQ(objectBucket.GetAsObject(), &sample);
  EXPECT_EQ(objectBucket.GetAsPointer(), &sample);
}

// Clone builds the same class as the original, here TLoggedBucket, and the clone starts in no
// collection. Asking the base class record for data with no values raises EListError.
TEST(uContain, CloneAndConstDataMakeTheExactClass) {
  std::unique_ptr<TQbBucket> bucket(Logged("k"));
  ASSERT_NE(dynamic_cast<TLoggedBucket*>(bucket.get()), nullptr);
  std::unique_ptr<TQbBucket> clone(bucket->Clone());
  EXPECT_NE(dynamic_cast<TLoggedBucket*>(clone.get()), nullptr);
  EXPECT_EQ(clone->GetAsString(), "k");
  EXPECT_EQ(clone->Owner(), nullptr);
  EXPECT_THROW(QbConstDataEx(&TQbBucket::ClassRec, {}), EListError);
}

// A bucket belongs to one collection at a time: adding it to b takes it out of a, so destroying b
// destroys it and leaves a with only "y".
TEST(uContain, BucketsMoveBetweenCollections) {
  auto a = std::make_unique<TQbBasicCollection>();
  auto b = std::make_unique<TQbBasicCollection>();
  TQbBucket* bucket = Text("x");
  a->Add(Text("y"));
  a->Add(bucket);
  EXPECT_EQ(bucket->Owner(), a.get());
  b->Add(bucket);
  EXPECT_EQ(a->GetCount(), 1);
  EXPECT_EQ(b->GetCount(), 1);
  EXPECT_EQ(bucket->Owner(), b.get());
  b.reset();
  EXPECT_EQ(a->GetCount(), 1);
  EXPECT_EQ(a->GetBucket(0)->GetAsString(), "y");
}

// Add and Insert of a bucket already in the collection return its existing index and add nothing.
// Even QbDupAccept, which allows equal keys, keeps one entry per bucket.
TEST(uContain, AddingABucketTwiceKeepsOneEntry) {
  TQbBasicCollection c;
  TQbBucket* bucket = Text("x");
  EXPECT_EQ(c.Add(bucket), 0);
  EXPECT_EQ(c.Add(bucket), 0);
  c.Insert(0, bucket);
  EXPECT_EQ(c.GetCount(), 1);
  auto sorted = std::unique_ptr<TQbSortedCollection>(TQbSortedCollection::CreateParams(QbDupAccept));
  TQbBucket* other = Text("y");
  sorted->Add(other);
  EXPECT_EQ(sorted->Add(other), 0);
  EXPECT_EQ(sorted->GetCount(), 1);
}

// Deleting a bucket directly takes it out of its owner and sends one OnBucketNotify with action 1.
// Delete and Remove made through the collection send no notice.
TEST(uContain, DestroyingABucketLeavesItsCollectionWithANotice) {
  TQbBasicCollection c;
  std::vector<std::pair<std::string, int>> notices;
  c.SetOnBucketNotify([&](TQbBucket* b, uint8_t action) { notices.emplace_back(b->GetAsString(), action); });
  TQbBucket* a = Text("a");
  c.Add(a);
  c.Add(Text("b"));
  c.Add(Text("c"));
  // Clears whatever the three Adds reported, so only what follows is checked.
  notices.clear();
  delete a;
  EXPECT_EQ(c.GetCount(), 2);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_pair(std::string("a"), 1));
  notices.clear();
  c.Delete(0);
  // Remove returns the index the bucket held, here 0, since Delete already shifted it there.
  EXPECT_EQ(c.Remove(c.GetBucket(0)), 0);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(c.GetCount(), 0);
}

// Remove returns -1 for a bucket that is not in the collection and leaves that bucket alive.
TEST(uContain, RemoveOfAForeignBucketLeavesItAlive) {
  TQbBasicCollection c;
  c.Add(Text("a"));
  std::unique_ptr<TQbBucket> stranger(Text("b"));
  EXPECT_EQ(c.Remove(stranger.get()), -1);
  EXPECT_EQ(stranger->GetAsString(), "b");
  EXPECT_EQ(c.GetCount(), 1);
}

// Clear on an empty collection fires no OnChange. On three buckets it fires OnChange once per
// bucket and destroys them from last to first, as the logged keys "c", "b", "a" show.
TEST(uContain, ClearDestroysTheLastFirstAndNotifiesEachTime) {
  std::vector<std::string> destroyed;
  gDestroyed = &destroyed;
  {
    TQbBasicCollection c;
    int changes = 0;
    c.OnChange = [&](TQbContainer* sender) {
      EXPECT_EQ(sender, &c);
      ++changes;
    };
    c.Clear();
    EXPECT_EQ(changes, 0);
    for (const char* k : {"a", "b", "c"}) c.Add(Logged(k));
    changes = 0;
    c.Clear();
    EXPECT_EQ(changes, 3);
  }
  // Reset before the log goes out of scope, so later bucket destructors cannot write into it.
  gDestroyed = nullptr;
  EXPECT_EQ(destroyed, (std::vector<std::string>{"c", "b", "a"}));
}

// Out-of-range indexes raise EListError with the index in the message, and First and Last raise it
// on an empty collection.
TEST(uContain, IndexErrorsAndAbstractOperations) {
  TQbBasicCollection c;
  c.Add(Text("a"));
  EXPECT_EQ(testutil::ExceptionText<EListError>([&] { c.GetBucket(1); }), "List index out of bounds (1)");
  EXPECT_EQ(testutil::ExceptionText<EListError>([&] { c.Delete(-1); }), "List index out of bounds (-1)");
  EXPECT_THROW(c.Exchange(0, 3), EListError);
  EXPECT_THROW(c.Move(2, 0), EListError);
  std::unique_ptr<TQbBucket> stray(Text("z"));
  EXPECT_THROW(c.Insert(5, stray.get()), EListError);
  c.Clear();
  EXPECT_THROW(c.First(), EListError);
  EXPECT_THROW(c.Last(), EListError);

  // The base TQbContainer and TQbCollection leave counting, adding and lookup abstract. A failed
  // Add leaves the bucket with no owner.
  TQbContainer container;
  EXPECT_EQ(testutil::ExceptionText<EAbstractError>([&] { container.GetCount(); }), "Abstract Error");
  TQbCollection collection;
  std::unique_ptr<TQbBucket> bucket(Text("a"));
  EXPECT_THROW(collection.Add(bucket.get()), EAbstractError);
  EXPECT_THROW(collection.ItemByKey("a"), EAbstractError);
  EXPECT_EQ(bucket->Owner(), nullptr);
}

// Outside an update, keys compare without case, so "KEY" and "kEy" duplicate "Key". Inside
// BeginUpdate only the exact spelling does. QbDupIgnore returns -1, QbDupError raises
// QbErrCollectionDuplicate at level 1, and QbDupAccept adds the bucket.
TEST(uContain, SortedDuplicatesRules) {
  struct Case {
    uint8_t Rule;
    bool InUpdate;
    const char* Second;
    int32_t Result;     // Add's result, or the error number it raises
    int32_t Count;      // after EndUpdate
  };
  const Case cases[] = {
      {QbDupIgnore, false, "Key", -1, 1},  {QbDupIgnore, false, "KEY", -1, 1},
      {QbDupIgnore, true, "Key", -1, 1},   {QbDupIgnore, true, "KEY", 1, 2},
      {QbDupError, false, "Key", QbErrCollectionDuplicate, 1},
      {QbDupError, false, "kEy", QbErrCollectionDuplicate, 1},
      {QbDupError, true, "Key", QbErrCollectionDuplicate, 1},
      {QbDupError, true, "KEY", 1, 2},
      {QbDupAccept, false, "Key", 1, 2},   {QbDupAccept, true, "Key", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("rule ") + std::to_string(c.Rule) + (c.InUpdate ? " in update, " : ", ") + c.Second);
    std::unique_ptr<TQbSortedCollection> sorted(TQbSortedCollection::CreateParams(c.Rule));
    sorted->Add(Text("Key"));
    if (c.InUpdate) sorted->BeginUpdate();
    // The second bucket starts in another collection, so its final owner shows whether the sorted
    // one took it. A refused bucket stays in previous.
    TQbBasicCollection previous;
    TQbBucket* second = Text(c.Second);
    previous.Add(second);
    int32_t result;
    try {
      result = sorted->Add(second);
    } catch (const QbError& e) {
      result = e.ErrorCode();
      EXPECT_EQ(e.Level(), 1);
    }
    if (c.InUpdate) sorted->EndUpdate();
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(sorted->GetCount(), c.Count);
    EXPECT_EQ(second->Owner(), c.Count == 2 ? static_cast<TQbContainer*>(sorted.get()) : &previous);
  }
}

// The expected order puts keys that differ only by case as "alpha", "Alpha", "ALPHA", not in
// insertion order. Outside an update any spelling finds index 0. Inside an update only a stored
// spelling is found, and any other spelling gives nullptr.
TEST(uContain, SortedLookupsAndCase) {
  std::unique_ptr<TQbSortedCollection> c(TQbSortedCollection::CreateParams(QbDupAccept));
  for (const char* k : {"beta", "Alpha", "alpha", "ALPHA", "gamma"}) c->Add(Text(k));
  EXPECT_EQ(Keys(*c), (std::vector<std::string>{"alpha", "Alpha", "ALPHA", "beta", "gamma"}));
  for (const char* asked : {"alpha", "ALPHA", "aLpHa"}) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(c->ItemByKey(asked), c->GetBucket(0));
  }
  EXPECT_EQ(c->ItemByKey("delta"), nullptr);
  c->BeginUpdate();
  EXPECT_EQ(c->ItemByKey("ALPHA")->GetAsString(), "ALPHA");
  EXPECT_EQ(c->ItemByKey("aLpHa"), nullptr);
  c->EndUpdate();
  // After Move(0, 4), index 0 still holds "alpha", so a Move does not break the sorted order.
  c->Move(0, 4);
  EXPECT_EQ(c->GetBucket(0)->GetAsString(), "alpha");
}

// Within one update, exact-spelling lookups find keys before any sort and OnChange stays silent.
// EndUpdate fires OnChange once, after which the keys are strictly ascending and case-blind
// lookups work.
TEST(uContain, ManyBucketsInOneUpdateSortOnceAndAreFound) {
  // Declared before the collection, whose end still tells OnChange.
  int changes = 0;
  TQbSortedCollection c;
  c.OnChange = [&](TQbContainer*) { ++changes; };
  c.BeginUpdate();
  // Adding in descending order means the sort at EndUpdate has real work to do.
  for (int i = 999; i >= 0; --i) c.Add(Text("key" + std::to_string(i)));
  EXPECT_EQ(changes, 0);
  for (int i = 0; i < 1000; i += 37) {
    TQbBucket* b = c.ItemByKey("key" + std::to_string(i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetAsString(), "key" + std::to_string(i));
  }
  c.EndUpdate();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(c.GetCount(), 1000);
  // A negative BucketKeyCompare for every neighbouring pair proves strict ascending order with no
  // equal keys.
  for (int i = 1; i < c.GetCount(); ++i) ASSERT_LT(BucketKeyCompare(c.GetBucket(i - 1), c.GetBucket(i)), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.ItemByKey("KEY" + std::to_string(i))->GetAsString(), "key" + std::to_string(i));
  // An EndUpdate with no matching BeginUpdate fires no further change.
  c.EndUpdate();
  EXPECT_EQ(changes, 1);
}

// In a sorted collection, Exchange swaps the keys of the two buckets through SetKey and then
// re-sorts, so the bucket first keyed "a" is keyed "c" and ends at index 2.
TEST(uContain, SortedExchangeSwapsKeysAndResorts) {
  // Declared before the collection, whose end still tells OnChange.
  int changes = 0;
  TQbSortedCollection c;
  for (const char* k : {"a", "b", "c"}) c.Add(Logged(k));
  TQbBucket* first = c.GetBucket(0);
  c.OnChange = [&](TQbContainer*) { ++changes; };
  c.Exchange(0, 2);
  EXPECT_EQ(first->GetKey(), "c");
  EXPECT_EQ(c.GetBucket(2), first);
  EXPECT_EQ(changes, 2);  // EndUpdate's sort, then the exchange itself
}

// Clone keeps the collection's class, its duplicate rule and each bucket's class, and a basic
// clone keeps insertion order. ImportContainer fills a sorted collection from a basic one with a
// single OnChange and leaves the source holding both of its buckets.
TEST(uContain, ClonesAndImports) {
  std::unique_ptr<TQbSortedCollection> sorted(TQbSortedCollection::CreateParams(QbDupError));
  for (const char* k : {"c", "a", "b"}) sorted->Add(Logged(k));
  std::unique_ptr<TQbCollection> clone(sorted->Clone());
  auto* sortedClone = dynamic_cast<TQbSortedCollection*>(clone.get());
  ASSERT_NE(sortedClone, nullptr);
  EXPECT_EQ(sortedClone->Duplicates(), QbDupError);
  EXPECT_EQ(Keys(*clone), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(dynamic_cast<TLoggedBucket*>(clone->GetBucket(0)), nullptr);

  TQbBasicCollection basic;
  basic.Add(Text("z"));
  basic.Add(Text("y"));
  std::unique_ptr<TQbCollection> basicClone(basic.Clone());
  EXPECT_EQ(Keys(*basicClone), (std::vector<std::string>{"z", "y"}));
  // Declared before the collection, whose end still tells OnChange.
  int changes = 0;
  TQbSortedCollection target;
  target.OnChange = [&](TQbContainer*) { ++changes; };
  target.ImportContainer(&basic);
  EXPECT_EQ(Keys(target), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(basic.GetCount(), 2);
}

TEST(uContain, ThreadCollectionLocksReentrantlyAndSerialises) {
  // The class record picks the class of the inner collection, here sorted.
  TQbThreadCollection shared(&TQbSortedCollection::ClassRec);
  {
    // The holding thread may Lock again and gets the same inner collection, and each Lock needs
    // its own Unlock.
    TQbCollection* outer = shared.Lock();
    TQbCollection* inner = shared.Lock();
    EXPECT_EQ(outer, inner);
    EXPECT_NE(dynamic_cast<TQbSortedCollection*>(outer), nullptr);
    shared.Unlock();
    shared.Unlock();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        TQbCollection* c = shared.Lock();
        // The lookup and the Add happen under one lock, so no other thread can add the same key in
        // between. Each thread uses distinct keys, so 200 means no Add was lost.
        if (!c->ItemByKey(key)) c->Add(Text(key));
        shared.Unlock();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.Lock()->GetCount(), 200);
  shared.Unlock();
  shared.Clear();
  EXPECT_EQ(shared.Lock()->GetCount(), 0);
  shared.Unlock();
}

// Each change (Remove, moving a bucket to another collection, deleting it, Exchange) must show at
// once in lookups, both inside an update and outside one, and re-added keys must be found before
// EndUpdate.
TEST(uContain, LookupsFollowEveryChange) {
  TQbSortedCollection c;
  TQbBasicCollection elsewhere;
  for (const char* k : {"d", "b", "a", "c"}) c.Add(Logged(k));
  for (bool inUpdate : {true, false}) {
    SCOPED_TRACE(inUpdate ? "in an update" : "outside updates");
    if (inUpdate) c.BeginUpdate();
    ASSERT_NE(c.ItemByKey("a"), nullptr);
    c.Remove(c.ItemByKey("a"));
    EXPECT_EQ(c.ItemByKey("a"), nullptr);
    elsewhere.Add(c.ItemByKey("b"));
    EXPECT_EQ(c.ItemByKey("b"), nullptr);
    // Deleting the bucket itself takes it out of c, so its key must stop being found.
    delete c.ItemByKey("c");
    EXPECT_EQ(c.ItemByKey("c"), nullptr);
    // Exchanging an index with itself must leave every key as it was.
    c.Exchange(0, 0);
    EXPECT_EQ(c.ItemByKey("d")->GetKey(), "d");
    c.Add(Logged("a"));
    c.Add(Logged("b"));
    c.Add(Logged("c"));
    for (const char* k : {"a", "b", "c", "d"}) EXPECT_EQ(c.ItemByKey(k)->GetKey(), k);
    if (inUpdate) c.EndUpdate();
    EXPECT_EQ(Keys(c), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}
