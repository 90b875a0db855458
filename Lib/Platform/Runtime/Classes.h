// The platform's list classes: pointer lists, object lists that free their
// items, string lists with an object per string, and a thread-safe list of
// interface references.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ComBase.h"
#include "Exception.h"
#include "Object.h"

QUORB_BEGIN_API
namespace platform {

class TStream;

enum TListNotification { lnAdded, lnExtracted, lnDeleted };

// Negative when item1 sorts before item2, 0 when equal, positive after.
using TListSortCompare = int (*)(void* item1, void* item2);

// A list of untyped pointers. Index errors raise EListError
// "List index out of bounds (%d)".
class TList : public TObject {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;
  ~TList() override;

  int Add(void* item);
  virtual void Clear();
  void Delete(int index);
  void Exchange(int index1, int index2);
  // Removes item without the deletion notice (an owning list does not free it).
  void* Extract(void* item);
  void* First() const;
  void* Last() const;
  int IndexOf(void* item) const;
  void Insert(int index, void* item);
  void Move(int curIndex, int newIndex);
  // Deletes the first occurrence; returns its former index or -1.
  int Remove(void* item);
  // Drops the nil items.
  void Pack();
  void Sort(TListSortCompare compare);

  int Count() const { return static_cast<int>(FList.size()); }
  // Growing adds nil items; shrinking deletes items from the end.
  void SetCount(int newCount);
  int Capacity() const { return static_cast<int>(FList.capacity()); }
  // Raises EListError "List capacity out of bounds (%d)" below Count.
  void SetCapacity(int newCapacity);

  void* Get(int index) const;
  void Put(int index, void* item);
  void* Items(int index) const { return Get(index); }
  void* operator[](int index) const { return Get(index); }
  void** List() { return FList.data(); }

protected:
  // Called after an item was added and after one was removed.
  virtual void Notify(void* ptr, TListNotification action);
  // Clears without virtual dispatch; destructors of derived lists call it.
  void ClearItems();

private:
  void CheckIndex(int index) const;

  std::vector<void*> FList;
};

// A list of objects that, while OwnsObjects is set (the default), deletes an
// object when it is deleted, removed, replaced or cleared from the list, and
// all objects when the list is destroyed.
class TObjectList : public TList {
public:
  explicit TObjectList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
  ~TObjectList() override;

  int Add(TObject* object) { return TList::Add(object); }
  TObject* Extract(TObject* item) { return static_cast<TObject*>(TList::Extract(item)); }
  TObject* First() const { return static_cast<TObject*>(TList::First()); }
  TObject* Last() const { return static_cast<TObject*>(TList::Last()); }
  int IndexOf(TObject* object) const { return TList::IndexOf(object); }
  void Insert(int index, TObject* object) { TList::Insert(index, object); }
  int Remove(TObject* object) { return TList::Remove(object); }
  TObject* Get(int index) const { return static_cast<TObject*>(TList::Get(index)); }
  void Put(int index, TObject* object) { TList::Put(index, object); }
  TObject* Items(int index) const { return Get(index); }
  TObject* operator[](int index) const { return Get(index); }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }

protected:
  void Notify(void* ptr, TListNotification action) override;

private:
  bool FOwnsObjects;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList;
using TStrings = TStringList;
using TStringListSortCompare = int (*)(TStringList& list, int index1, int index2);

// A list of strings, each with an object pointer. Comparisons follow
// CaseSensitive (false by default: letters compare without regard to case,
// UTF-8 letters included). A sorted list keeps its order on Add and applies
// Duplicates. Index errors raise EStringListError "List index out of bounds (%d)".
class TStringList : public TObject {
public:
  TStringList() = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  virtual int Add(const std::string& s);
  virtual int AddObject(const std::string& s, TObject* object);
  void Append(const std::string& s) { Add(s); }
  void AddStrings(const TStringList& strings);
  // Replaces the content with the strings and objects of source.
  void Assign(const TStringList& source);
  virtual void Clear();
  virtual void Delete(int index);
  void Exchange(int index1, int index2);
  // Binary search of a sorted list: true when found; index is the match or
  // where s would be inserted.
  virtual bool Find(const std::string& s, int& index) const;
  virtual int IndexOf(const std::string& s) const;
  int IndexOfName(const std::string& name) const;
  int IndexOfObject(const TObject* object) const;
  // Insertion into a sorted list raises EStringListError
  // "Operation not allowed on sorted string list".
  virtual void Insert(int index, const std::string& s);
  virtual void InsertObject(int index, const std::string& s, TObject* object);
  void Move(int curIndex, int newIndex);
  virtual void Sort();
  virtual void CustomSort(TStringListSortCompare compare);
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }

  int Count() const { return static_cast<int>(FItems.size()); }
  int Capacity() const { return static_cast<int>(FItems.capacity()); }
  void SetCapacity(int newCapacity);

  std::string Get(int index) const;
  void Put(int index, const std::string& s);
  std::string Strings(int index) const { return Get(index); }
  void SetStrings(int index, const std::string& s) { Put(index, s); }
  std::string operator[](int index) const { return Get(index); }
  TObject* Objects(int index) const;
  void SetObjects(int index, TObject* object);

  // The strings each followed by CR LF.
  std::string Text() const;
  // Splits at CR LF, LF and CR; a final line end makes no empty string.
  void SetText(const std::string& text);
  // Delimiter-separated strings; a string holding blanks, control characters,
  // the quote or the delimiter is quoted with the quote doubled inside.
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& text);
  // DelimitedText with ',' and '"'.
  std::string CommaText() const;
  void SetCommaText(const std::string& text);
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char value) { FDelimiter = value; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char value) { FQuoteChar = value; }

  // name=value strings: the name is the text before the first separator.
  std::string Names(int index) const;
  std::string Values(const std::string& name) const;
  // An empty value deletes the name's string.
  void SetValues(const std::string& name, const std::string& value);
  std::string ValueFromIndex(int index) const;
  void SetValueFromIndex(int index, const std::string& value);
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char value) { FNameValueSeparator = value; }

  // Reads the rest of the stream from its position as Text.
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  virtual void LoadFromFile(const std::string& fileName);
  virtual void SaveToFile(const std::string& fileName) const;

  bool Sorted() const { return FSorted; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  // When set, deleting, replacing or clearing a string deletes its object.
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }

protected:
  virtual int CompareStrings(const std::string& s1, const std::string& s2) const;

private:
  struct TItem {
    std::string FString;
    TObject* FObject;
  };
  void CheckIndex(int index) const;
  void InsertItem(int index, const std::string& s, TObject* object);
  void SortItems(TStringListSortCompare compare);

  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
  TDuplicates FDuplicates = dupIgnore;
  char FDelimiter = ',';
  char FQuoteChar = '"';
  char FNameValueSeparator = '=';
  int FUpdateCount = 0;
};

// A thread-safe list of interface references holding one reference on each
// item. It is itself reference-counted; an instance that never received a
// reference may be deleted directly. Index errors raise EListError.
class TInterfaceList : public TInterfacedObject {
public:
  TInterfaceList() = default;
  ~TInterfaceList() override;

  int Add(IUnknown* item);
  void Clear();
  void Delete(int index);
  void Exchange(int index1, int index2);
  ComPtr<IUnknown> First() const;
  ComPtr<IUnknown> Last() const;
  int IndexOf(IUnknown* item) const;
  void Insert(int index, IUnknown* item);
  // Removes the first occurrence; returns its former index or -1.
  int Remove(IUnknown* item);
  int Count() const;
  ComPtr<IUnknown> Get(int index) const;
  void Put(int index, IUnknown* item);
  ComPtr<IUnknown> Items(int index) const { return Get(index); }
  // Holds the list for a run of calls from one thread (re-entrant).
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

private:
  void CheckIndex(int index) const;

  mutable std::recursive_mutex FLock;
  std::vector<ComPtr<IUnknown>> FList;
};

}  // namespace platform
QUORB_END_API
