// Keyed collections. A bucket holds one tagged value, converts it on request
// and uses its text form as its key. Collections own their buckets, find
// them by key and tell listeners about changes; every bucket knows its owner,
// so a bucket that is destroyed or added elsewhere leaves its collection
// itself. The sorted collection keeps its buckets in key order and applies a
// duplicates rule; the thread collection puts a lock around a collection.
//
// Threads: buckets and collections are for one thread at a time. Only a
// TQbThreadCollection may be shared; the collection inside it and that
// collection's buckets are touched only between its Lock and Unlock.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "ComBase.h"
#include "SysUtils.h"
#include "TaggedValue.h"
#include "Variant.h"

QUORB_BEGIN_API

class TQbBucket;
class TQbContainer;
class TQbCollection;

// A bucket class reference: the class's virtual constructors.
struct TQbBucketClassRec {
  const char* ClassName;
  TQbBucket* (*Create)(const TTaggedValue& value);
  TQbBucket* (*CreateKey)(const std::string& key, const TTaggedValue& value);
};
using TQbBucketClass = const TQbBucketClassRec*;

// Every bucket class names itself with these, so that Clone and
// QbConstDataEx make buckets of the exact class:
//   class TFoo : public TQbBucket { QB_BUCKET_CLASS(TFoo) ... };
//   QB_IMPLEMENT_BUCKET_CLASS(TFoo)              (in the .cpp)
// The class needs the constructors (value) and (key, value).
#define QB_BUCKET_CLASS(Name)            \
public:                                  \
  static const TQbBucketClassRec ClassRec; \
  TQbBucketClass ClassType() const override { return &ClassRec; }

#define QB_IMPLEMENT_BUCKET_CLASS(Name)                                                              \
  constinit const TQbBucketClassRec Name::ClassRec{                                                  \
      #Name, [](const TTaggedValue& value) -> TQbBucket* { return new Name(value); },               \
      [](const std::string& key, const TTaggedValue& value) -> TQbBucket* { return new Name(key, value); }};

// What a bucket tells its container (BucketNotify). No other value is acted on.
inline constexpr uint8_t QbBucketAttached = 0;
inline constexpr uint8_t QbBucketLeaving = 1;
inline constexpr uint8_t QbBucketKeyChanged = 3;

using TQbBucketEvent = std::function<void(int32_t arg1, int32_t arg2)>;

class TQbBucket : public TObject {
public:
  static const TQbBucketClassRec ClassRec;

  // Keeps its own copy of the values that the tagged value references
  // (extended, short string, long string, currency, variant, wide string);
  // pointers, texts behind pointers, objects, classes and interfaces are
  // kept as given. A null reference to a value that is copied counts as
  // that type's zero or empty value.
  explicit TQbBucket(const TTaggedValue& value);
  // The base ignores the key.
  TQbBucket(const std::string& key, const TTaggedValue& value);
  // Leaves its owner first.
  ~TQbBucket() override;
  TQbBucket(const TQbBucket&) = delete;
  TQbBucket& operator=(const TQbBucket&) = delete;

  virtual TQbBucketClass ClassType() const { return &ClassRec; }

  // Tells the old owner that the bucket leaves, then the new one that it
  // arrives; nothing happens when owner is the current owner.
  virtual void SetOwner(TQbContainer* owner);

  // The conversions. A type that a conversion does not support raises
  // 10001; a float or currency outside the target's range raises
  // EConvertError.
  virtual int32_t GetAsInteger() const;
  virtual bool GetAsBoolean() const;
  virtual char GetAsChar() const;
  virtual long double GetAsExtended() const;
  virtual std::string GetAsString() const;
  virtual void* GetAsPointer() const;
  virtual char* GetAsPChar() const;
  virtual TObject* GetAsObject() const;
  virtual TClass GetAsClass() const;
  virtual char16_t GetAsWideChar() const;
  virtual std::u16string GetAsWideString() const;
  virtual Currency GetAsCurrency() const;
  virtual Variant GetAsVariant() const;
  virtual ComPtr<IUnknown> GetAsInterface() const;

  // The key is GetAsString. SetKey is how a sorted collection's Exchange
  // hands a bucket another key; the base ignores it. A class whose key
  // changes calls NotifyContainer(QbBucketKeyChanged).
  virtual std::string GetKey() const;
  virtual void SetKey(const std::string& key);

  // A free bucket of exactly this class with the same value.
  virtual TQbBucket* Clone() const;
  // Fires OnNotify with the same arguments.
  virtual void Notify(int32_t arg1, int32_t arg2);
  void NotifyContainer(uint8_t action);

  TQbContainer* Owner() const { return FOwner; }
  // The type code and payload; referenced values point at the bucket's copies.
  const TTaggedValue& Value() const { return FValue; }

  TQbBucketEvent OnNotify;

private:
  friend class TQbContainer;
  [[noreturn]] static void ConversionError();

  TTaggedValue FValue;
  TQbContainer* FOwner = nullptr;
  long double FExtended = 0;
  Currency FCurrency = 0;
  std::string FString;
  std::u16string FWideString;
  std::unique_ptr<ShortString> FShortString;
  std::unique_ptr<Variant> FVariant;
};

// A new bucket of the class made from the first value; further values are
// not used. An empty list raises EListError.
TQbBucket* QbConstDataEx(TQbBucketClass bucketClass, std::initializer_list<TTaggedValue> values);

// The sort order of buckets: the locale-aware, case-sensitive comparison of
// the keys, which keeps keys equal but for case next to each other.
int BucketKeyCompare(const TQbBucket* a, const TQbBucket* b);

using TQbBucketNotifyEvent = std::function<void(TQbBucket* bucket, uint8_t action)>;
using TQbContainerEvent = std::function<void(TQbContainer* container)>;

// The interface of every collection. Its abstract operations raise
// EAbstractError on an instance of this class.
class TQbContainer : public TObject {
public:
  TQbContainer();
  TQbContainer(const TQbContainer&) = delete;
  TQbContainer& operator=(const TQbContainer&) = delete;

  virtual int32_t GetCount() const;
  virtual TQbBucket* GetBucket(int32_t index) const;
  // Fires OnBucketNotify, then takes the bucket in (attached) or lets it go
  // (leaving) by setting its owner without a further notification.
  virtual void BucketNotify(TQbBucket* bucket, uint8_t action);
  virtual void SetOnBucketNotify(TQbBucketNotifyEvent event);
  // Fires OnChange.
  virtual void ChangeNotify();
  virtual void Clear();
  virtual void ImportContainer(TQbContainer* source);
  virtual int32_t IndexOf(TQbBucket* bucket) const;

  // Sets the bucket's owner with no notification.
  void SetBucketOwner(TQbBucket* bucket, TQbContainer* owner);
  // Destroys the bucket without telling anyone.
  void FreeBucket(TQbBucket* bucket);

  const TQbBucketNotifyEvent& OnBucketNotify() const { return FOnBucketNotify; }
  TQbContainerEvent OnChange;

protected:
  // The owner that buckets of this container get: the container itself.
  TQbContainer* FOwnerRef;

private:
  TQbBucketNotifyEvent FOnBucketNotify;
};

// A collection class reference: its virtual constructor.
struct TQbCollectionClassRec {
  const char* ClassName;
  TQbCollection* (*Create)();
};
using TQbCollectionClass = const TQbCollectionClassRec*;

#define QB_COLLECTION_CLASS(Name)              \
public:                                        \
  static const TQbCollectionClassRec ClassRec; \
  TQbCollectionClass ClassType() const override { return &ClassRec; }

#define QB_IMPLEMENT_COLLECTION_CLASS(Name) \
  constinit const TQbCollectionClassRec Name::ClassRec{#Name, []() -> TQbCollection* { return new Name; }};

// The operations of a list of buckets; abstract here.
class TQbCollection : public TQbContainer {
public:
  static const TQbCollectionClassRec ClassRec;
  TQbCollection() = default;

  virtual TQbCollectionClass ClassType() const { return &ClassRec; }
  virtual TQbCollection* Clone() const;
  virtual int32_t Add(TQbBucket* bucket);
  virtual void Delete(int32_t index);
  virtual void Exchange(int32_t index1, int32_t index2);
  virtual TQbBucket* First() const;
  virtual TQbBucket* Last() const;
  virtual void Insert(int32_t index, TQbBucket* bucket);
  virtual void Move(int32_t curIndex, int32_t newIndex);
  virtual TQbBucket* ItemByKey(const std::string& key) const;
  virtual void Pack();
  virtual int32_t Remove(TQbBucket* bucket);
};

// Buckets in a list, in the order they were added. Index errors raise
// EListError "List index out of bounds (%d)"; every change fires OnChange.
class TQbBasicCollection : public TQbCollection {
  QB_COLLECTION_CLASS(TQbBasicCollection)
public:
  TQbBasicCollection() = default;
  // Destroys the buckets, the last first.
  ~TQbBasicCollection() override;

  int32_t GetCount() const override;
  TQbBucket* GetBucket(int32_t index) const override;
  // Also takes the bucket out of the list when it leaves.
  void BucketNotify(TQbBucket* bucket, uint8_t action) override;
  // Deletes the buckets from the last to the first.
  void Clear() override;
  // Adds a clone of every bucket of source.
  void ImportContainer(TQbContainer* source) override;
  int32_t IndexOf(TQbBucket* bucket) const override;

  // A basic collection (whatever this class is) of clones of the buckets.
  TQbCollection* Clone() const override;
  // Appends the bucket and takes it from its former owner; returns its
  // index. A bucket already in this collection stays where it is and its
  // index is returned.
  int32_t Add(TQbBucket* bucket) override;
  // Takes the bucket out of the list and destroys it.
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  TQbBucket* First() const override;
  TQbBucket* Last() const override;
  // As Add, at index.
  void Insert(int32_t index, TQbBucket* bucket) override;
  void Move(int32_t curIndex, int32_t newIndex) override;
  // The first bucket in list order whose key equals key, case-sensitive.
  TQbBucket* ItemByKey(const std::string& key) const override;
  void Pack() override;
  // Destroys the bucket and returns the index it had; -1, and the bucket is
  // left alone, when the list does not hold it.
  int32_t Remove(TQbBucket* bucket) override;
  // Key order (BucketKeyCompare); buckets with equal keys keep their order.
  virtual void Sort();

protected:
  // Sorts the list without notifying; returns the keys folded for the
  // case-insensitive comparison, in the new order.
  std::vector<std::string> SortByKey();

  TList FList;
};

// What a sorted collection does with a bucket whose key it holds already.
inline constexpr uint8_t QbDupIgnore = 0;
inline constexpr uint8_t QbDupAccept = 1;
inline constexpr uint8_t QbDupError = 2;

// Buckets in key order, found by binary search, with a duplicates rule.
// Outside an update, Add sorts at once and keys are compared without regard
// to case; between BeginUpdate and EndUpdate buckets stay in the order they
// came, lookups are linear and case-sensitive, and EndUpdate sorts once.
class TQbSortedCollection : public TQbBasicCollection {
  QB_COLLECTION_CLASS(TQbSortedCollection)
public:
  TQbSortedCollection() = default;
  static TQbSortedCollection* CreateParams(uint8_t duplicates);

  // Also re-sorts when a bucket's key changed (outside an update).
  void BucketNotify(TQbBucket* bucket, uint8_t action) override;
  // Adds the clones inside one update.
  void ImportContainer(TQbContainer* source) override;
  // A sorted collection with the same rule.
  TQbCollection* Clone() const override;
  // Applies the duplicates rule: QbDupError raises 10002, QbDupIgnore
  // returns -1 and leaves the bucket to the caller. Otherwise returns the
  // bucket's index after sorting.
  int32_t Add(TQbBucket* bucket) override;
  // Swaps the two buckets' keys through SetKey and re-sorts.
  void Exchange(int32_t index1, int32_t index2) override;
  void Delete(int32_t index) override;
  int32_t Remove(TQbBucket* bucket) override;
  // Add; the index is not used.
  void Insert(int32_t index, TQbBucket* bucket) override;
  // The order is the keys' order: moving does nothing.
  void Move(int32_t curIndex, int32_t newIndex) override;
  // The leftmost bucket whose key equals key without regard to case (exact
  // case during an update).
  TQbBucket* ItemByKey(const std::string& key) const override;

  // Also keeps the folded keys for the binary search.
  void Sort() override;

  void BeginUpdate();
  // Sorts when the outermost update ends; more ends than begins are ignored.
  void EndUpdate();

  uint8_t Duplicates() const { return FDuplicates; }
  uint8_t UpdateDepth() const { return FUpdateDepth; }

private:
  // During an update the exact keys are found through a hash index, built
  // at the first lookup and kept up to date by Add; any other change to the
  // buckets or their keys drops it.
  void DropIndex() const;
  // Outside updates the binary search compares with the keys folded at the
  // last sort, entry for entry with the list; a change that sorts refolds
  // them, a bucket that leaves takes its entry along.
  void DropFolded(int32_t index) const;

  uint8_t FDuplicates = QbDupIgnore;
  uint8_t FUpdateDepth = 0;
  mutable bool FIndexed = false;
  mutable std::unordered_multimap<std::string, TQbBucket*> FIndex;
  mutable bool FFoldedValid = false;
  mutable std::vector<std::string> FFolded;
};

// A collection behind a re-entrant lock: the one object of this unit that
// threads may share. Work on the collection happens between Lock and
// Unlock; the same thread may lock again while it holds the lock.
class TQbThreadCollection : public TObject {
public:
  explicit TQbThreadCollection(TQbCollectionClass collectionClass);
  // Destroys the collection under the lock.
  ~TQbThreadCollection() override;
  TQbThreadCollection(const TQbThreadCollection&) = delete;
  TQbThreadCollection& operator=(const TQbThreadCollection&) = delete;

  TQbCollection* Lock();
  void Unlock();
  void Clear();

private:
  std::recursive_mutex FLock;
  std::unique_ptr<TQbCollection> FCollection;
};

QUORB_END_API
