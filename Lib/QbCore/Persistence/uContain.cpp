/*
 * Implements buckets, which hold one tagged value each, and the containers that own and order
 * them. A bucket copies the payloads its tagged value points to, converts its value through the
 * typed getters, and tells its owning container when it joins or leaves through SetOwner,
 * NotifyContainer and BucketNotify. A basic collection keeps buckets in a list and destroys them
 * on Delete, Remove and Clear. A sorted collection keeps its list ordered by upper-cased key, with
 * a cache of those keys for binary search outside updates and a key multimap inside
 * BeginUpdate/EndUpdate batches. A thread collection wraps one collection behind a recursive
 * mutex.
 */
#include "uContain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "Format.h"
#include "QbErrors.h"
#include "uError.h"

namespace {

// Halves go to the even neighbour, as the platform's Round does.
int32_t RoundToInteger(long double value) {
  // nearbyintl rounds in the current rounding mode. The negated range test also rejects NaN. For
  // example, 2.5 gives 2, 3.5 gives 4, and 1e10 raises EConvertError.
  const long double rounded = std::nearbyintl(value);
  if (!(rounded >= INT32_MIN && rounded <= INT32_MAX))
    throw EConvertError(Format(PlatformTexts::SInvalidInteger, {FloatToStr(value)}));
  return static_cast<int32_t>(rounded);
}

Currency RoundToCurrency(long double value) {
  // The value is scaled to the currency's fixed-point units before rounding. The bound is the
  // largest int64, so the cast cannot overflow, and NaN and infinities fail the test.
  const long double scaled = std::nearbyintl(value * CurrencyScale);
  if (!(std::fabs(scaled) < 9223372036854775807.0L))
    throw EConvertError(Format(PlatformTexts::SInvalidFloat, {FloatToStr(value)}));
  return static_cast<Currency>(scaled);
}

std::u16string_view WideText(const char16_t* text) {
  // A null wide pointer reads as empty text, so a ttPWideChar holding null converts to an empty
  // string.
  return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

// --- TQbBucket ---------------------------------------------------------------

QB_IMPLEMENT_BUCKET_CLASS(TQbBucket)

TQbBucket::TQbBucket(const TTaggedValue& value) : FValue(value) {
  // The referenced values are copied so that the caller's variables may
  // change or go; the payload then points at the copy.
  switch (value.VType) {
    case ttExtended:
      // A null reference stores a zero or empty copy rather than failing.
      FExtended = value.VExtended ? *value.VExtended : 0;
      FValue.VExtended = &FExtended;
      break;
    case ttString:
      FShortString = std::make_unique<ShortString>(value.VString ? *value.VString : ShortString());
      FValue.VString = FShortString.get();
      break;
    case ttAnsiString:
      if (value.VAnsiString) FString = *value.VAnsiString;
      FValue.VAnsiString = &FString;
      break;
    case ttCurrency:
      FCurrency = value.VCurrency ? *value.VCurrency : 0;
      FValue.VCurrency = &FCurrency;
      break;
    case ttVariant:
      FVariant = std::make_unique<Variant>(value.VVariant ? *value.VVariant : Variant());
      FValue.VVariant = FVariant.get();
      break;
    case ttWideString:
      if (value.VWideString) FWideString = *value.VWideString;
      FValue.VWideString = &FWideString;
      break;
    // All other types are kept in FValue as given: inline scalars, and pointers, PChars, objects,
    // classes and interfaces whose targets are not copied.
    default:
      break;
  }
}

// The name is ignored.
TQbBucket::TQbBucket(const std::string&, const TTaggedValue& value) : TQbBucket(value) {}

// The owner hears of the leave and, in a basic collection, drops the bucket from its list.
// FreeBucket clears the owner first, so buckets a container frees send nothing.
TQbBucket::~TQbBucket() { NotifyContainer(QbBucketLeaving); }

void TQbBucket::ConversionError() { throw QbError(QbErrBucketConversion, 2); }

void TQbBucket::SetOwner(TQbContainer* owner) {
  // Setting the same owner again returns early, so no leave/attach pair is sent. Otherwise the old
  // owner gets the leave notice and the new one gets the attach notice, whose BucketNotify sets
  // FOwner to that container's FOwnerRef.
  if (owner == FOwner) return;
  NotifyContainer(QbBucketLeaving);
  FOwner = owner;
  NotifyContainer(QbBucketAttached);
}

void TQbBucket::NotifyContainer(uint8_t action) {
  if (FOwner) FOwner->BucketNotify(this, action);
}

int32_t TQbBucket::GetAsInteger() const {
  // ConversionError throws, so no default branch in these getters falls off the end. A char reads
  // as an unsigned byte ('\xFF' gives 255), and an extended rounds half to even.
  switch (FValue.VType) {
    case ttInteger:
      return FValue.VInteger;
    case ttChar:
      return static_cast<uint8_t>(FValue.VChar);
    case ttExtended:
      return RoundToInteger(*FValue.VExtended);
    case ttVariant:
      return FValue.VVariant->AsInteger();
    default:
      ConversionError();
  }
}

bool TQbBucket::GetAsBoolean() const {
  switch (FValue.VType) {
    case ttBoolean:
      return FValue.VBoolean;
    case ttVariant:
      return FValue.VVariant->AsBoolean();
    default:
      ConversionError();
  }
}

char TQbBucket::GetAsChar() const {
  if (FValue.VType != ttChar) ConversionError();
  return FValue.VChar;
}

long double TQbBucket::GetAsExtended() const {
  switch (FValue.VType) {
    case ttInteger:
      return FValue.VInteger;
    case ttExtended:
      return *FValue.VExtended;
    case ttCurrency:
      // A currency is divided by CurrencyScale to get its plain value.
      return static_cast<long double>(*FValue.VCurrency) / CurrencyScale;
    case ttVariant:
      return FValue.VVariant->AsDouble();
    default:
      ConversionError();
  }
}

std::string TQbBucket::GetAsString() const {
  // Booleans give lowercase "true" or "false", and objects give their class name. A null PChar,
  // object or class gives an empty string.
  switch (FValue.VType) {
    case ttInteger:
      return IntToStr(FValue.VInteger);
    case ttBoolean:
      return FValue.VBoolean ? "true" : "false";
    case ttChar:
      return std::string(1, FValue.VChar);
    case ttExtended:
      return FloatToStr(*FValue.VExtended);
    case ttString:
      return FValue.VString->Text();
    case ttPointer:
      return Format("%p", {static_cast<const void*>(FValue.VPointer)});
    case ttPChar:
      return FValue.VPChar ? std::string(FValue.VPChar) : std::string();
    case ttObject:
      return FValue.VObject ? ClassNameOf(*FValue.VObject) : std::string();
    case ttClass:
      return FValue.VClass ? std::string(FValue.VClass->ClassName) : std::string();
    case ttWideChar:
      return WideStringToString(std::u16string_view(&FValue.VWideChar, 1));
    case ttPWideChar:
      return WideStringToString(WideText(FValue.VPWideChar));
    case ttAnsiString:
      return *FValue.VAnsiString;
    case ttCurrency:
      return FloatToStr(static_cast<long double>(*FValue.VCurrency) / CurrencyScale);
    case ttVariant:
      return FValue.VVariant->AsString();
    case ttWideString:
      return WideStringToString(*FValue.VWideString);
    default:
      ConversionError();
  }
}

void* TQbBucket::GetAsPointer() const {
  // An integer is reinterpreted as an address. Strings give the bucket's own copy, so the pointer
  // stays valid while the bucket lives and its copy is unchanged.
  switch (FValue.VType) {
    case ttInteger:
      return reinterpret_cast<void*>(static_cast<intptr_t>(FValue.VInteger));
    case ttPointer:
      return FValue.VPointer;
    case ttPChar:
      return FValue.VPChar;
    case ttObject:
      return FValue.VObject;
    case ttClass:
      return const_cast<TClassRec*>(FValue.VClass);
    case ttPWideChar:
      return FValue.VPWideChar;
    case ttAnsiString:
      // A string's reference is its characters; the empty string has none.
      return FString.empty() ? nullptr : const_cast<char*>(FString.data());
    case ttInterface:
      return FValue.VInterface;
    case ttWideString:
      return FWideString.empty() ? nullptr : const_cast<char16_t*>(FWideString.data());
    default:
      ConversionError();
  }
}

char* TQbBucket::GetAsPChar() const {
  // An ansi string gives the bucket's own NUL-terminated copy, or null when it is empty.
  switch (FValue.VType) {
    case ttPointer:
      return static_cast<char*>(FValue.VPointer);
    case ttPChar:
      return FValue.VPChar;
    case ttAnsiString:
      return FString.empty() ? nullptr : const_cast<char*>(FString.c_str());
    default:
      ConversionError();
  }
}

TObject* TQbBucket::GetAsObject() const {
  switch (FValue.VType) {
    case ttPointer:
      return static_cast<TObject*>(FValue.VPointer);
    case ttObject:
      return FValue.VObject;
    default:
      ConversionError();
  }
}

TClass TQbBucket::GetAsClass() const {
  if (FValue.VType != ttClass) ConversionError();
  return FValue.VClass;
}

char16_t TQbBucket::GetAsWideChar() const {
  if (FValue.VType != ttWideChar) ConversionError();
  return FValue.VWideChar;
}

std::u16string TQbBucket::GetAsWideString() const {
  switch (FValue.VType) {
    case ttWideChar:
      return std::u16string(1, FValue.VWideChar);
    case ttPWideChar:
      return std::u16string(WideText(FValue.VPWideChar));
    case ttVariant:
      return StringToWideString(FValue.VVariant->AsString());
    case ttWideString:
      return *FValue.VWideString;
    default:
      ConversionError();
  }
}

Currency TQbBucket::GetAsCurrency() const {
  // An integer is multiplied by CurrencyScale. An extended goes through RoundToCurrency and may
  // raise EConvertError.
  switch (FValue.VType) {
    case ttInteger:
      return FValue.VInteger * CurrencyScale;
    case ttExtended:
      return RoundToCurrency(*FValue.VExtended);
    case ttCurrency:
      return *FValue.VCurrency;
    case ttVariant:
      return FValue.VVariant->AsCurrency();
    default:
      ConversionError();
  }
}

Variant TQbBucket::GetAsVariant() const {
  // An extended becomes a rounded integer variant, dropping its fraction. A char becomes its
  // unsigned byte code, and a wide string becomes an OLE string variant.
  switch (FValue.VType) {
    case ttInteger:
      return Variant(FValue.VInteger);
    case ttBoolean:
      return Variant(FValue.VBoolean);
    case ttChar:
      return Variant(static_cast<int32_t>(static_cast<uint8_t>(FValue.VChar)));
    case ttExtended:
      return Variant(RoundToInteger(*FValue.VExtended));
    case ttString:
      return Variant(FValue.VString->Text());
    case ttWideChar:
      return Variant(static_cast<int32_t>(FValue.VWideChar));
    case ttAnsiString:
      return Variant(*FValue.VAnsiString);
    case ttCurrency:
      return Variant::FromCurrency(*FValue.VCurrency);
    case ttVariant:
      return *FValue.VVariant;
    case ttInterface:
      return Variant::FromInterface(FValue.VInterface);
    case ttWideString:
      return Variant::FromOleStr(WideStringToString(*FValue.VWideString));
    default:
      ConversionError();
  }
}

ComPtr<IUnknown> TQbBucket::GetAsInterface() const {
  switch (FValue.VType) {
    case ttPointer:
      return static_cast<IUnknown*>(FValue.VPointer);
    case ttInterface:
      return FValue.VInterface;
    default:
      ConversionError();
  }
}

// The default key is the string form of the value. The base SetKey below ignores its argument, so
// a base bucket's key never changes through it.
std::string TQbBucket::GetKey() const { return GetAsString(); }

void TQbBucket::SetKey(const std::string&) {}

// FValue points at this bucket's own copies, and the constructor copies them again, so the clone
// shares none of them. ClassType keeps the exact bucket class.
TQbBucket* TQbBucket::Clone() const { return ClassType()->Create(FValue); }

void TQbBucket::Notify(int32_t arg1, int32_t arg2) {
  if (OnNotify) OnNotify(arg1, arg2);
}

TQbBucket* QbConstDataEx(TQbBucketClass bucketClass, std::initializer_list<TTaggedValue> values) {
  // Only the first tagged value is used. An empty list raises a list index error for index 0.
  if (values.size() == 0) throw EListError(Format(PlatformTexts::SListIndexError, {0}));
  return bucketClass->Create(*values.begin());
}

// Gives a negative, zero or positive result as a's key sorts before, equals or sorts after b's.
int BucketKeyCompare(const TQbBucket* a, const TQbBucket* b) { return AnsiCompareStr(a->GetKey(), b->GetKey()); }

// --- TQbContainer --------------------------------------------------------------

constinit const TQbCollectionClassRec TQbCollection::ClassRec{
    "TQbCollection", []() -> TQbCollection* { return new TQbCollection; }};

// FOwnerRef starts as the container itself and is what attached buckets receive as their owner.
TQbContainer::TQbContainer() : FOwnerRef(this) {}

// The base container is abstract: its data members raise EAbstractError.
int32_t TQbContainer::GetCount() const { throw EAbstractError(); }

TQbBucket* TQbContainer::GetBucket(int32_t) const { throw EAbstractError(); }

void TQbContainer::BucketNotify(TQbBucket* bucket, uint8_t action) {
  // The handler runs before ownership changes. The owner is then written directly through
  // SetBucketOwner, so no second round of notices starts.
  if (FOnBucketNotify) FOnBucketNotify(bucket, action);
  if (action == QbBucketAttached) SetBucketOwner(bucket, FOwnerRef);
  else if (action == QbBucketLeaving) SetBucketOwner(bucket, nullptr);
}

void TQbContainer::SetOnBucketNotify(TQbBucketNotifyEvent event) { FOnBucketNotify = std::move(event); }

void TQbContainer::ChangeNotify() {
  if (OnChange) OnChange(this);
}

void TQbContainer::Clear() { throw EAbstractError(); }

void TQbContainer::ImportContainer(TQbContainer*) { throw EAbstractError(); }

int32_t TQbContainer::IndexOf(TQbBucket*) const { throw EAbstractError(); }

void TQbContainer::SetBucketOwner(TQbBucket* bucket, TQbContainer* owner) { bucket->FOwner = owner; }

void TQbContainer::FreeBucket(TQbBucket* bucket) {
  // Clearing the owner first keeps the destructor from notifying. Callers have already taken the
  // bucket out of their list.
  bucket->FOwner = nullptr;
  delete bucket;
}

// --- TQbCollection ---------------------------------------------------------------

TQbCollection* TQbCollection::Clone() const { throw EAbstractError(); }
// TQbCollection declares the list operations only, and each raises EAbstractError.
int32_t TQbCollection::Add(TQbBucket*) { throw EAbstractError(); }
void TQbCollection::Delete(int32_t) { throw EAbstractError(); }
void TQbCollection::Exchange(int32_t, int32_t) { throw EAbstractError(); }
TQbBucket* TQbCollection::First() const { throw EAbstractError(); }
TQbBucket* TQbCollection::Last() const { throw EAbstractError(); }
void TQbCollection::Insert(int32_t, TQbBucket*) { throw EAbstractError(); }
void TQbCollection::Move(int32_t, int32_t) { throw EAbstractError(); }
TQbBucket* TQbCollection::ItemByKey(const std::string&) const { throw EAbstractError(); }
void TQbCollection::Pack() { throw EAbstractError(); }
int32_t TQbCollection::Remove(TQbBucket*) { throw EAbstractError(); }

// --- TQbBasicCollection ------------------------------------------------------------

QB_IMPLEMENT_COLLECTION_CLASS(TQbBasicCollection)

TQbBasicCollection::~TQbBasicCollection() { Clear(); }

int32_t TQbBasicCollection::GetCount() const { return FList.Count(); }

TQbBucket* TQbBasicCollection::GetBucket(int32_t index) const { return static_cast<TQbBucket*>(FList.Get(index)); }

void TQbBasicCollection::BucketNotify(TQbBucket* bucket, uint8_t action) {
  TQbCollection::BucketNotify(bucket, action);
  // This removal is how a bucket destroyed elsewhere, or moved to another container, disappears
  // from this list.
  if (action == QbBucketLeaving) FList.Remove(bucket);
}

void TQbBasicCollection::Clear() {
  while (FList.Count() > 0) Delete(FList.Count() - 1);
}

void TQbBasicCollection::ImportContainer(TQbContainer* source) {
  // Clones are added, so the source keeps its buckets.
  for (int32_t i = 0; i < source->GetCount(); ++i) Add(source->GetBucket(i)->Clone());
}

int32_t TQbBasicCollection::IndexOf(TQbBucket* bucket) const { return FList.IndexOf(bucket); }

TQbCollection* TQbBasicCollection::Clone() const {
  // The unique_ptr frees the partial clone if a bucket's Clone or Add throws.
  auto clone = std::make_unique<TQbBasicCollection>();
  for (int32_t i = 0; i < FList.Count(); ++i) clone->Add(GetBucket(i)->Clone());
  return clone.release();
}

int32_t TQbBasicCollection::Add(TQbBucket* bucket) {
  // A second list entry for a bucket would be destroyed twice.
  if (bucket->Owner() == FOwnerRef && FList.IndexOf(bucket) >= 0) return FList.IndexOf(bucket);
  // The bucket is appended before SetOwner, whose leave notice makes a former owning collection
  // drop it from its own list.
  const int32_t index = FList.Add(bucket);
  bucket->SetOwner(FOwnerRef);
  ChangeNotify();
  return index;
}

void TQbBasicCollection::Delete(int32_t index) {
  // The pointer is taken before its entry is removed. It is then freed with its owner cleared, so
  // no leave notice tries to remove it a second time.
  TQbBucket* bucket = GetBucket(index);
  FList.Delete(index);
  FreeBucket(bucket);
  ChangeNotify();
}

void TQbBasicCollection::Exchange(int32_t index1, int32_t index2) {
  FList.Exchange(index1, index2);
  ChangeNotify();
}

TQbBucket* TQbBasicCollection::First() const { return static_cast<TQbBucket*>(FList.First()); }

TQbBucket* TQbBasicCollection::Last() const { return static_cast<TQbBucket*>(FList.Last()); }

void TQbBasicCollection::Insert(int32_t index, TQbBucket* bucket) {
  if (bucket->Owner() == FOwnerRef && FList.IndexOf(bucket) >= 0) return;
  // The index goes to FList.Insert unchecked.
  FList.Insert(index, bucket);
  bucket->SetOwner(FOwnerRef);
  ChangeNotify();
}

void TQbBasicCollection::Move(int32_t curIndex, int32_t newIndex) {
  FList.Move(curIndex, newIndex);
  ChangeNotify();
}

TQbBucket* TQbBasicCollection::ItemByKey(const std::string& key) const {
  // A linear scan: the first bucket in list order whose key is exactly equal under AnsiCompareStr.
  for (int32_t i = 0; i < FList.Count(); ++i) {
    TQbBucket* bucket = GetBucket(i);
    if (AnsiCompareStr(bucket->GetKey(), key) == 0) return bucket;
  }
  return nullptr;
}

void TQbBasicCollection::Pack() {
  FList.Pack();
  ChangeNotify();
}

int32_t TQbBasicCollection::Remove(TQbBucket* bucket) {
  // Unlike a plain take-out, Remove destroys the bucket. A bucket not in the list yields a
  // negative index, with nothing freed and no change notice.
  const int32_t index = FList.Remove(bucket);
  if (index < 0) return index;
  FreeBucket(bucket);
  ChangeNotify();
  return index;
}

std::vector<std::string> TQbBasicCollection::SortByKey() {
  // Each key is taken and folded once, not at every comparison; folded keys
  // that differ decide as BucketKeyCompare would.
  struct TKeyed {
    std::string Folded;
    std::string Key;
    TQbBucket* Bucket;
  };
  std::vector<TKeyed> keyed;
  keyed.reserve(static_cast<std::size_t>(FList.Count()));
  for (int32_t i = 0; i < FList.Count(); ++i) {
    TQbBucket* bucket = GetBucket(i);
    std::string key = bucket->GetKey();
    keyed.push_back({AnsiUpperCase(key), std::move(key), bucket});
  }
  // Example: the keys "b", "a", "A" fold to "B", "A", "A". The tie on "A" goes to AnsiCompareStr,
  // and keys that are fully equal keep their list order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const TKeyed& a, const TKeyed& b) {
    if (const int c = a.Folded.compare(b.Folded); c != 0) return c < 0;
    return AnsiCompareStr(a.Key, b.Key) < 0;
  });
  std::vector<std::string> folded;
  folded.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Put rewrites slots in place, with no ownership change or notice. The returned folded keys
    // follow the new order.
    FList.Put(static_cast<int>(i), keyed[i].Bucket);
    folded.push_back(std::move(keyed[i].Folded));
  }
  return folded;
}

void TQbBasicCollection::Sort() {
  // The folded keys are discarded here; the sorted collection caches them.
  SortByKey();
  ChangeNotify();
}

// --- TQbSortedCollection --------------------------------------------------------------

QB_IMPLEMENT_COLLECTION_CLASS(TQbSortedCollection)

TQbSortedCollection* TQbSortedCollection::CreateParams(uint8_t duplicates) {
  auto* collection = new TQbSortedCollection;
  // QbDupAccept takes duplicate keys, QbDupError raises on them, and any other mode refuses them
  // quietly.
  collection->FDuplicates = duplicates;
  return collection;
}

void TQbSortedCollection::DropIndex() const {
  // FIndex is a multimap of exact keys, built lazily and only used while an update is open.
  FIndexed = false;
  FIndex.clear();
}

void TQbSortedCollection::DropFolded(int32_t index) const {
  // Keeps FFolded aligned with FList by erasing the removed slot. When the cache is already stale
  // or the index is out of range, the cache is marked stale so the next ItemByKey rebuilds it.
  if (FFoldedValid && index >= 0 && index < static_cast<int32_t>(FFolded.size()))
    FFolded.erase(FFolded.begin() + index);
  else FFoldedValid = false;
}

void TQbSortedCollection::Sort() {
  // After the sort, the folded keys match FList slot for slot.
  FFolded = SortByKey();
  FFoldedValid = true;
  ChangeNotify();
}

void TQbSortedCollection::BucketNotify(TQbBucket* bucket, uint8_t action) {
  // The position is read before the base class removes the bucket from FList, because DropFolded
  // needs it.
  const int32_t index = action == QbBucketLeaving ? FList.IndexOf(bucket) : -1;
  TQbBasicCollection::BucketNotify(bucket, action);
  if (action == QbBucketLeaving) {
    DropIndex();
    if (index >= 0) DropFolded(index);
  } else if (action == QbBucketKeyChanged) {
    // A changed key invalidates both caches. Outside an update the list resorts at once; inside
    // one, EndUpdate sorts.
    DropIndex();
    FFoldedValid = false;
    if (FUpdateDepth == 0) Sort();
  }
}

void TQbSortedCollection::Delete(int32_t index) {
  // The base Delete frees the bucket with its owner cleared, so no leave notice reaches
  // BucketNotify and the caches are adjusted here instead.
  DropIndex();
  TQbBasicCollection::Delete(index);
  DropFolded(index);
}

int32_t TQbSortedCollection::Remove(TQbBucket* bucket) {
  DropIndex();
  const int32_t index = TQbBasicCollection::Remove(bucket);
  if (index >= 0) DropFolded(index);
  return index;
}

void TQbSortedCollection::ImportContainer(TQbContainer* source) {
  // The whole import sorts once at the end instead of once per bucket. The EndUpdate in the catch
  // keeps the update depth balanced.
  BeginUpdate();
  try {
    TQbBasicCollection::ImportContainer(source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TQbCollection* TQbSortedCollection::Clone() const {
  // The clone keeps the same duplicate mode and is filled in one batch. The unique_ptr frees it if
  // filling throws.
  std::unique_ptr<TQbSortedCollection> clone(CreateParams(FDuplicates));
  clone->BeginUpdate();
  for (int32_t i = 0; i < FList.Count(); ++i) clone->Add(GetBucket(i)->Clone());
  clone->EndUpdate();
  return clone.release();
}

int32_t TQbSortedCollection::Add(TQbBucket* bucket) {
  if (bucket->Owner() == FOwnerRef && FList.IndexOf(bucket) >= 0) return FList.IndexOf(bucket);
  std::string key = bucket->GetKey();
  // Outside an update, ItemByKey matches upper-cased keys, so "abc" finds "ABC". During an update
  // it matches exact keys.
  if (FDuplicates != QbDupAccept && ItemByKey(key)) {
    if (FDuplicates == QbDupError) throw QbError(QbErrCollectionDuplicate, 1);
    // The bucket was not taken: an index would pass for success.
    return -1;
  }
  const int32_t index = FList.Add(bucket);
  FFoldedValid = false;
  bucket->SetOwner(FOwnerRef);
  // During an update the bucket stays appended and is added to a built index, so later lookups in
  // the same batch see it. The returned position changes when EndUpdate sorts.
  if (FUpdateDepth > 0) {
    if (FIndexed) FIndex.emplace(std::move(key), bucket);
    return index;
  }
  // Sorting moves the bucket, so its index is looked up afresh.
  Sort();
  return FList.IndexOf(bucket);
}

void TQbSortedCollection::Exchange(int32_t index1, int32_t index2) {
  // The order follows the keys, so exchanging means swapping keys. Inside the update, key change
  // notices do not resort for each bucket, and EndUpdate sorts once. With the base SetKey nothing
  // changes.
  DropIndex();
  BeginUpdate();
  try {
    TQbBucket* bucket1 = GetBucket(index1);
    TQbBucket* bucket2 = GetBucket(index2);
    const std::string key1 = bucket1->GetKey();
    const std::string key2 = bucket2->GetKey();
    bucket1->SetKey(key2);
    bucket2->SetKey(key1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  ChangeNotify();
}

// The position comes from the key, so the index is ignored, and Move below does nothing.
void TQbSortedCollection::Insert(int32_t, TQbBucket* bucket) { Add(bucket); }

void TQbSortedCollection::Move(int32_t, int32_t) {}

TQbBucket* TQbSortedCollection::ItemByKey(const std::string& key) const {
  if (FUpdateDepth > 0) {
    // The linear search's answer without its linear cost: the one bucket
    // with exactly this key, or the first in list order when there are more.
    if (!FIndexed) {
      // The index is built from all buckets once per batch, kept current by Add, and dropped by
      // removals and by EndUpdate.
      for (int32_t i = 0; i < FList.Count(); ++i) FIndex.emplace(GetBucket(i)->GetKey(), GetBucket(i));
      FIndexed = true;
    }
    const auto range = FIndex.equal_range(key);
    if (range.first == range.second) return nullptr;
    if (std::next(range.first) == range.second) return range.first->second;
    return TQbBasicCollection::ItemByKey(key);
  }
  // The folded cache is rebuilt when it is stale or its size no longer matches the list.
  if (!FFoldedValid || FFolded.size() != static_cast<std::size_t>(FList.Count())) {
    FFolded.clear();
    for (int32_t i = 0; i < FList.Count(); ++i) FFolded.push_back(AnsiUpperCase(GetBucket(i)->GetKey()));
    FFoldedValid = true;
  }
  // AnsiCompareText of the probed key and the asked one, both folded once.
  const std::string folded = AnsiUpperCase(key);
  TQbBucket* found = nullptr;
  int32_t lower = 0;
  int32_t upper = FList.Count() - 1;
  // The search relies on FList being sorted by folded key, as Sort leaves it. On a match it keeps
  // searching left, so the lowest index wins. Example: folded "A", "A", "B" and key "a": probe 1
  // matches, so found=1 and upper=0; probe 0 matches, so found=0 and upper=-1; index 0 is
  // returned.
  while (lower <= upper) {
    const int32_t probe = (lower + upper) / 2;
    const int c = FFolded[static_cast<std::size_t>(probe)].compare(folded);
    if (c < 0) {
      lower = probe + 1;
    } else {
      upper = probe - 1;
      if (c == 0) found = GetBucket(probe);
    }
  }
  return found;
}

// Updates nest; each BeginUpdate needs one EndUpdate.
void TQbSortedCollection::BeginUpdate() { ++FUpdateDepth; }

void TQbSortedCollection::EndUpdate() {
  // An unmatched EndUpdate is ignored. Only the outermost one drops the index and sorts.
  if (FUpdateDepth == 0) return;
  if (--FUpdateDepth > 0) return;
  DropIndex();
  Sort();
}

// --- TQbThreadCollection ------------------------------------------------------------------

TQbThreadCollection::TQbThreadCollection(TQbCollectionClass collectionClass)
    : FCollection(collectionClass->Create()) {}

TQbThreadCollection::~TQbThreadCollection() {
  // The collection is destroyed while the lock is held.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FCollection.reset();
}

TQbCollection* TQbThreadCollection::Lock() {
  // The lock stays held on return. The same thread must call Unlock once for each Lock, which the
  // recursive mutex allows it to repeat.
  FLock.lock();
  return FCollection.get();
}

void TQbThreadCollection::Unlock() { FLock.unlock(); }

void TQbThreadCollection::Clear() {
  // The lock is held for the whole clear.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FCollection->Clear();
}
