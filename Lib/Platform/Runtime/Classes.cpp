/*
 * Implements the platform's list classes and a class-name helper. TList keeps untyped pointers and
 * reports each non-null pointer added, deleted or extracted to the virtual Notify; TObjectList
 * overrides Notify to free owned objects on deletion. TStringList keeps pairs of a text and an
 * optional object, can stay sorted through binary search under its duplicates rule, frees owned
 * objects itself, and converts to and from line, delimited and name=value text. TInterfaceList
 * keeps counted references under a recursive lock and drops removed ones after unlocking.
 * ClassNameOf strips leading namespaces from a demangled type name.
 */
#include "Classes.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "Format.h"
#include "Streams.h"
#include "SysUtils.h"

namespace platform {

namespace {

[[noreturn]] void ListIndexError(int index) { throw EListError(Format(PlatformTexts::SListIndexError, {index})); }

[[noreturn]] void StringListIndexError(int index) {
  throw EStringListError(Format(PlatformTexts::SListIndexError, {index}));
}

// The quoted form of s: quote around it, each quote inside doubled.
std::string QuotedStr(const std::string& s, char quote) {
  // With quote ' the text it's becomes 'it''s'.
  std::string result(1, quote);
  for (char c : s) {
    result += c;
    if (c == quote) result += quote;
  }
  result += quote;
  return result;
}

// Every control character and the space count as blank, NUL included.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---- TList -------------------------------------------------------------------

TList::~TList() { ClearItems(); }

void TList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

int TList::Add(void* item) {
  FList.push_back(item);
  // Null pointers are stored but never reported to Notify.
  if (item) Notify(item, lnAdded);
  return Count() - 1;
}

void TList::Clear() {
  // Shrinking the count removes each item through Delete, so every non-null one is reported before
  // the storage is released.
  SetCount(0);
  SetCapacity(0);
}

void TList::ClearItems() {
  // Unlike Clear, this reports nothing to Notify.
  FList.clear();
  FList.shrink_to_fit();
}

void TList::Delete(int index) {
  CheckIndex(index);
  void* item = FList[static_cast<std::size_t>(index)];
  // Erased before Notify, so a handler sees the list without the item.
  FList.erase(FList.begin() + index);
  if (item) Notify(item, lnDeleted);
}

void TList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FList[static_cast<std::size_t>(index1)], FList[static_cast<std::size_t>(index2)]);
}

void* TList::Extract(void* item) {
  const int i = IndexOf(item);
  if (i < 0) return nullptr;
  FList.erase(FList.begin() + i);
  // Reported as extracted, not deleted, so an owning TObjectList hands the object back instead of
  // freeing it.
  Notify(item, lnExtracted);
  return item;
}

void* TList::First() const { return Get(0); }

void* TList::Last() const { return Get(Count() - 1); }

int TList::IndexOf(void* item) const {
  const auto it = std::find(FList.begin(), FList.end(), item);
  return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

void TList::Insert(int index, void* item) {
  if (index < 0 || index > Count()) ListIndexError(index);
  FList.insert(FList.begin() + index, item);
  if (item) Notify(item, lnAdded);
}

void TList::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  // Both indexes must already exist, so Move(0, Count()) raises rather than appending.
  CheckIndex(newIndex);
  CheckIndex(curIndex);
  void* item = FList[static_cast<std::size_t>(curIndex)];
  FList.erase(FList.begin() + curIndex);
  // After erasing, newIndex counts in the shortened list: moving index 0 to 2 in [a,b,c] gives
  // [b,c,a].
  FList.insert(FList.begin() + newIndex, item);
}

int TList::Remove(void* item) {
  const int i = IndexOf(item);
  if (i >= 0) Delete(i);
  return i;
}

void TList::Pack() {
  // Walking down from the end keeps the indexes still to visit valid.
  for (int i = Count() - 1; i >= 0; --i)
    if (!FList[static_cast<std::size_t>(i)]) Delete(i);
}

void TList::Sort(TListSortCompare compare) {
  // Stable, so items comparing equal keep their order.
  std::stable_sort(FList.begin(), FList.end(), [compare](void* a, void* b) { return compare(a, b) < 0; });
}

void TList::SetCount(int newCount) {
  if (newCount < 0) throw EListError(Format(PlatformTexts::SListIndexError, {newCount}));
  if (newCount >= Count()) {
    // Growth pads with null pointers and reports nothing.
    FList.resize(static_cast<std::size_t>(newCount), nullptr);
    return;
  }
  // Shrinking deletes from the end, reporting each removed non-null item.
  for (int i = Count() - 1; i >= newCount; --i) Delete(i);
}

void TList::SetCapacity(int newCapacity) {
  if (newCapacity < Count()) throw EListError(Format(PlatformTexts::SListCapacityError, {newCapacity}));
  if (newCapacity > Capacity()) FList.reserve(static_cast<std::size_t>(newCapacity));
  else FList.shrink_to_fit();
}

void* TList::Get(int index) const {
  CheckIndex(index);
  return FList[static_cast<std::size_t>(index)];
}

void TList::Put(int index, void* item) {
  CheckIndex(index);
  void* old = FList[static_cast<std::size_t>(index)];
  if (old == item) return;
  FList[static_cast<std::size_t>(index)] = item;
  // The outgoing pointer is reported before the incoming one.
  if (old) Notify(old, lnDeleted);
  if (item) Notify(item, lnAdded);
}

void TList::Notify(void*, TListNotification) {}

// ---- TObjectList ---------------------------------------------------------------

TObjectList::~TObjectList() {
  // The base destructor no longer dispatches to Notify, so owned objects go here.
  TList::Clear();
}

void TObjectList::Notify(void* ptr, TListNotification action) {
  // Extracted objects arrive as lnExtracted and are left alive.
  if (FOwnsObjects && action == lnDeleted) delete static_cast<TObject*>(ptr);
  TList::Notify(ptr, action);
}

// ---- TStringList -----------------------------------------------------------------

TStringList::~TStringList() { Clear(); }

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) StringListIndexError(index);
}

int TStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  return FCaseSensitive ? AnsiCompareStr(s1, s2) : AnsiCompareText(s1, s2);
}

int TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int TStringList::AddObject(const std::string& s, TObject* object) {
  int index = Count();
  // Only a sorted list searches: Find gives the insertion point, or with duplicates accepted the
  // first equal string, so a new duplicate goes in front of the equal ones. With dupIgnore the
  // existing index is returned and nothing is stored.
  if (FSorted && Find(s, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) throw EStringListError(PlatformTexts::SDuplicateString);
  }
  InsertItem(index, s, object);
  return index;
}

void TStringList::AddStrings(const TStringList& strings) {
  // Copy first: strings may be this list.
  const std::vector<TItem> items = strings.FItems;
  // Adding through AddObject keeps a sorted target sorted and applies its duplicates rule.
  for (const TItem& item : items) AddObject(item.FString, item.FObject);
}

void TStringList::Assign(const TStringList& source) {
  if (&source == this) return;
  Clear();
  AddStrings(source);
}

void TStringList::Clear() {
  std::vector<TItem> items;
  // The list is emptied before any object is freed, so a destructor that reaches the list finds it
  // empty.
  items.swap(FItems);
  if (FOwnsObjects)
    for (TItem& item : items) delete item.FObject;
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  TObject* object = FItems[static_cast<std::size_t>(index)].FObject;
  FItems.erase(FItems.begin() + index);
  if (FOwnsObjects) delete object;
}

void TStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FItems[static_cast<std::size_t>(index1)], FItems[static_cast<std::size_t>(index2)]);
}

bool TStringList::Find(const std::string& s, int& index) const {
  int low = 0;
  int high = Count() - 1;
  bool found = false;
  // In [b,b,b] looking for b: mid 1 matches; without dupAccept low becomes 1 and high 0, so the
  // loop ends at index 1; with dupAccept it goes on left and ends at 0. When nothing matches, low
  // ends as the insertion point that keeps the order.
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const int c = CompareStrings(FItems[static_cast<std::size_t>(mid)].FString, s);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // With duplicates accepted the first equal string is the match.
        if (FDuplicates != dupAccept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

int TStringList::IndexOf(const std::string& s) const {
  if (FSorted) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(FItems[static_cast<std::size_t>(i)].FString, s) == 0) return i;
  return -1;
}

int TStringList::IndexOfName(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[static_cast<std::size_t>(i)].FString;
    const std::size_t p = s.find(FNameValueSeparator);
    // The name is the text before the first separator; entries without one never match.
    if (p != std::string::npos && CompareStrings(s.substr(0, p), name) == 0) return i;
  }
  return -1;
}

int TStringList::IndexOfObject(const TObject* object) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<std::size_t>(i)].FObject == object) return i;
  return -1;
}

void TStringList::Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int index, const std::string& s, TObject* object) {
  if (FSorted) throw EStringListError(PlatformTexts::SSortedListError);
  if (index < 0 || index > Count()) StringListIndexError(index);
  InsertItem(index, s, object);
}

void TStringList::InsertItem(int index, const std::string& s, TObject* object) {
  FItems.insert(FItems.begin() + index, TItem{s, object});
}

void TStringList::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  CheckIndex(curIndex);
  if (FSorted) throw EStringListError(PlatformTexts::SSortedListError);
  CheckIndex(newIndex);
  TItem item = std::move(FItems[static_cast<std::size_t>(curIndex)]);
  FItems.erase(FItems.begin() + curIndex);
  FItems.insert(FItems.begin() + newIndex, std::move(item));
}

void TStringList::Sort() {
  // A sorted list is already in this order and is left alone.
  if (FSorted || Count() < 2) return;
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& a, const TItem& b) { return CompareStrings(a.FString, b.FString) < 0; });
}

void TStringList::CustomSort(TStringListSortCompare compare) {
  if (FSorted || Count() < 2) return;
  SortItems(compare);
}

void TStringList::SortItems(TStringListSortCompare compare) {
  // The compare function sees indexes into the list, so sort an order of
  // indexes and rearrange once.
  std::vector<int> order(FItems.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // FItems is untouched until every comparison is done, so compare sees the original indexes
  // throughout; an order of [2,0,1] then rebuilds the list as items 2, 0, 1.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(*this, a, b) < 0; });
  std::vector<TItem> sorted;
  sorted.reserve(FItems.size());
  for (int i : order) sorted.push_back(std::move(FItems[static_cast<std::size_t>(i)]));
  FItems.swap(sorted);
}

void TStringList::SetCapacity(int newCapacity) {
  if (newCapacity < Count()) throw EStringListError(Format(PlatformTexts::SListCapacityError, {newCapacity}));
  if (newCapacity > Capacity()) FItems.reserve(static_cast<std::size_t>(newCapacity));
  else FItems.shrink_to_fit();
}

std::string TStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[static_cast<std::size_t>(index)].FString;
}

void TStringList::Put(int index, const std::string& s) {
  // Changing a text could break the order, so a sorted list refuses it.
  if (FSorted) throw EStringListError(PlatformTexts::SSortedListError);
  CheckIndex(index);
  FItems[static_cast<std::size_t>(index)].FString = s;
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return FItems[static_cast<std::size_t>(index)].FObject;
}

void TStringList::SetObjects(int index, TObject* object) {
  CheckIndex(index);
  TObject*& slot = FItems[static_cast<std::size_t>(index)].FObject;
  // An owned object is freed when replaced by a different one; storing the same pointer again
  // keeps it.
  if (FOwnsObjects && slot != object) delete slot;
  slot = object;
}

std::string TStringList::Text() const {
  std::string result;
  for (const TItem& item : FItems) {
    result += item.FString;
    // Every line, the last included, ends with CR LF; an empty list gives the empty text.
    result += "\r\n";
  }
  return result;
}

void TStringList::SetText(const std::string& text) {
  Clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    Add(text.substr(start, i - start));
    // "a\r\nb\r\n" gives a and b with no trailing empty string; "\n\r" gives two empty strings
    // because LF then CR are two line ends.
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

std::string TStringList::DelimitedText() const {
  // Without this, one empty string would give the empty text, which reads back as no strings at
  // all.
  if (Count() == 1 && FItems[0].FString.empty()) return std::string(2, FQuoteChar);
  std::string result;
  for (std::size_t n = 0; n < FItems.size(); ++n) {
    const std::string& s = FItems[n].FString;
    const bool quote =
        std::any_of(s.begin(), s.end(), [this](char c) { return IsBlank(c) || c == FQuoteChar || c == FDelimiter; });
    if (n > 0) result += FDelimiter;
    result += quote ? QuotedStr(s, FQuoteChar) : s;
  }
  return result;
}

void TStringList::SetDelimitedText(const std::string& text) {
  Clear();
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < n && text[i] != '\0' && IsBlank(text[i])) ++i;
  };
  // Blanks lead and separate items; NUL stops the skipping and is handled as a separator below.
  skipBlanks();
  while (i < n) {
    std::string s;
    if (text[i] == FQuoteChar) {
      ++i;
      while (i < n) {
        if (text[i] == FQuoteChar) {
          // A doubled quote inside quotes stands for one quote; a text with no closing quote runs
          // to the end.
          if (i + 1 < n && text[i + 1] == FQuoteChar) {
            s += FQuoteChar;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        s += text[i++];
      }
    } else {
      const std::size_t start = i;
      while (i < n && !IsBlank(text[i]) && text[i] != FDelimiter) ++i;
      // An unquoted item ends at a blank or the delimiter, so a b gives two items.
      s = text.substr(start, i - start);
    }
    Add(s);
    skipBlanks();
    // Any other character here just starts the next item, as after a closing quote.
    if (i < n && text[i] == FDelimiter) {
      // A delimiter at the very end stands before one more, empty string.
      if (i + 1 == n) Add(std::string());
      ++i;
      skipBlanks();
    } else if (i < n && text[i] == '\0') {
      // A NUL is stepped over like a delimiter, so the items on each side stay apart.
      ++i;
    }
  }
}

std::string TStringList::CommaText() const {
  // The delimiter and quote of this const object are swapped for comma and double quote for the
  // call, then restored.
  TStringList& self = const_cast<TStringList&>(*this);
  const char delimiter = FDelimiter;
  const char quote = FQuoteChar;
  self.FDelimiter = ',';
  self.FQuoteChar = '"';
  std::string result = DelimitedText();
  self.FDelimiter = delimiter;
  self.FQuoteChar = quote;
  return result;
}

void TStringList::SetCommaText(const std::string& text) {
  const char delimiter = FDelimiter;
  const char quote = FQuoteChar;
  FDelimiter = ',';
  FQuoteChar = '"';
  // Restoring on both paths keeps the list's own delimiter and quote even when parsing throws.
  try {
    SetDelimitedText(text);
  } catch (...) {
    FDelimiter = delimiter;
    FQuoteChar = quote;
    throw;
  }
  FDelimiter = delimiter;
  FQuoteChar = quote;
}

std::string TStringList::Names(int index) const {
  const std::string s = Get(index);
  const std::size_t p = s.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::Values(const std::string& name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value deletes the entry; a missing name with an empty value changes nothing.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (i < 0) {
    // A new pair goes through AddObject, so a sorted list places it and applies its duplicates
    // rule.
    AddObject(name + FNameValueSeparator + value, nullptr);
    return;
  }
  TItem& item = FItems[static_cast<std::size_t>(i)];
  // The stored name takes the caller's spelling, which may differ in case when the list is not
  // case sensitive.
  item.FString = name + FNameValueSeparator + value;
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string s = Get(index);
  const std::size_t p = s.find(FNameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStringList::SetValueFromIndex(int index, const std::string& value) {
  if (value.empty()) {
    // Delete checks the index, so the empty value needs no check of its own.
    Delete(index);
    return;
  }
  CheckIndex(index);
  // Names keeps the existing name, so only the value part changes.
  FItems[static_cast<std::size_t>(index)].FString = Names(index) + FNameValueSeparator + value;
}

void TStringList::LoadFromStream(TStream& stream) {
  // Only what lies after the stream's current position is read.
  const int64_t left = stream.GetSize() - stream.GetPosition();
  std::string text;
  if (left > 0) {
    // A remainder larger than a string can hold is refused before any allocation.
    if (static_cast<uint64_t>(left) > text.max_size()) throw EReadError(PlatformTexts::SReadError);
    text.resize(static_cast<std::size_t>(left));
    stream.ReadBuffer(text.data(), left);
  }
  SetText(text);
}

void TStringList::SaveToStream(TStream& stream) const {
  const std::string text = Text();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStringList::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TStringList::SaveToFile(const std::string& fileName) const {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream);
}

void TStringList::SetSorted(bool value) {
  if (FSorted == value) return;
  // Sort returns at once on a sorted list, so it must run before the flag is set.
  if (value) Sort();
  FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (FCaseSensitive == value) return;
  FCaseSensitive = value;
  if (FSorted) {
    // Clearing the flag for a moment lets Sort reorder under the new comparison.
    FSorted = false;
    Sort();
    FSorted = true;
  }
}

// ---- TInterfaceList -------------------------------------------------------------

TInterfaceList::~TInterfaceList() { Clear(); }

void TInterfaceList::CheckIndex(int index) const {
  if (index < 0 || index >= static_cast<int>(FList.size())) ListIndexError(index);
}

int TInterfaceList::Add(IUnknown* item) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FList.emplace_back(item);
  return static_cast<int>(FList.size()) - 1;
}

void TInterfaceList::Clear() {
  std::vector<ComPtr<IUnknown>> items;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    items.swap(FList);
  }
  // The references go outside the lock: releasing may run code that uses the list.
}

void TInterfaceList::Delete(int index) {
  // Declared before the guard, item is destroyed after the lock is released, so the removed
  // reference goes outside the lock.
  ComPtr<IUnknown> item;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckIndex(index);
  item = std::move(FList[static_cast<std::size_t>(index)]);
  FList.erase(FList.begin() + index);
}

void TInterfaceList::Exchange(int index1, int index2) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckIndex(index1);
  CheckIndex(index2);
  FList[static_cast<std::size_t>(index1)].swap(FList[static_cast<std::size_t>(index2)]);
}

ComPtr<IUnknown> TInterfaceList::First() const { return Get(0); }

ComPtr<IUnknown> TInterfaceList::Last() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Get locks again; the recursive mutex allows that, and the outer lock makes reading the size
  // and the item one step.
  return Get(static_cast<int>(FList.size()) - 1);
}

int TInterfaceList::IndexOf(IUnknown* item) const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (std::size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TInterfaceList::Insert(int index, IUnknown* item) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (index < 0 || index > static_cast<int>(FList.size())) ListIndexError(index);
  FList.insert(FList.begin() + index, ComPtr<IUnknown>(item));
}

int TInterfaceList::Remove(IUnknown* item) {
  ComPtr<IUnknown> removed;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const int i = IndexOf(item);
  if (i >= 0) {
    removed = std::move(FList[static_cast<std::size_t>(i)]);
    FList.erase(FList.begin() + i);
  }
  return i;
}

int TInterfaceList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return static_cast<int>(FList.size());
}

ComPtr<IUnknown> TInterfaceList::Get(int index) const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckIndex(index);
  return FList[static_cast<std::size_t>(index)];
}

void TInterfaceList::Put(int index, IUnknown* item) {
  // As in Delete, the old reference is released only after the guard unlocks.
  ComPtr<IUnknown> old;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckIndex(index);
  old = std::move(FList[static_cast<std::size_t>(index)]);
  FList[static_cast<std::size_t>(index)] = item;
}

// ---- Class names -------------------------------------------------------------

std::string ClassNameOf(const TObject& object) {
  // typeid gives the implementation's type name, mangled where cxxabi.h is present; the demangled
  // copy is freed through the unique_ptr with free.
  std::string name = typeid(object).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  if (status == 0 && demangled) name = demangled.get();
#endif
  // Only the namespaces in front of the class go, not those inside its
  // template arguments.
  std::size_t start = 0;
  int depth = 0;
  // For ns::TBox<ns::TItem> the :: after the first ns is at depth 0 and moves start past it, while
  // the one inside the angle brackets is ignored, giving TBox<ns::TItem>.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

}  // namespace platform
