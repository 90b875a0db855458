// The framework's buffered stream filers, its thread-safe string list, and
// persistent objects: objects that write themselves as their class ID and
// data and are rebuilt from that image through the class registry.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes.h"
#include "Filer.h"
#include "Streams.h"
#include "Variant.h"

QUORB_BEGIN_API

class TQbPersistent;

// A class reference: the exact class's name and its factory.
struct TQbPersistentClassRec {
  const char* ClassName;
  TQbPersistent* (*Create)();
};
using TQbPersistentClass = const TQbPersistentClassRec*;

// Every persistent class names itself with these, so that an object reports
// its exact class and the reader can create it:
//   class TFoo : public TQbPersistent { QB_PERSISTENT_CLASS(TFoo) ... };
//   QB_IMPLEMENT_PERSISTENT_CLASS(TFoo)          (in the .cpp)
#define QB_PERSISTENT_CLASS(Name)                                  \
public:                                                            \
  static const TQbPersistentClassRec ClassRec;                     \
  TQbPersistentClass ClassType() const override { return &ClassRec; }

#define QB_IMPLEMENT_PERSISTENT_CLASS(Name) \
  constinit const TQbPersistentClassRec Name::ClassRec{#Name, []() -> TQbPersistent* { return new Name; }};

// Member lists nest at most this deep below a root object, in reading and in
// writing, so that no image can exhaust the stack.
inline constexpr int32_t QbMaxMemberNesting = 64;

// The persistent class registry: entries in registration order, the first
// match wins. Unknown IDs and classes raise 1750.
void QbRegisterPersistentClass(int32_t classID, TQbPersistentClass persistentClass);
TQbPersistentClass QbGetPersistentClass(int32_t classID);
int32_t QbGetPersistentID(TQbPersistentClass persistentClass);
// The first registered class of that name, or null.
TQbPersistentClass QbFindPersistentClass(const std::string& className);
void QbUnRegisterAllPersistentClass();

// Raises 1753 for an image whose content cannot be right; detail says what
// and where.
[[noreturn]] void QbDamagedImage(const std::string& detail);

class TQbReader;
class TQbWriter;

// The root of all persistent classes.
class TQbPersistent : public TObject {
public:
  static const TQbPersistentClassRec ClassRec;
  TQbPersistent() = default;
  TQbPersistent(const TQbPersistent&) = delete;
  TQbPersistent& operator=(const TQbPersistent&) = delete;
  ~TQbPersistent() override = default;

  virtual TQbPersistentClass ClassType() const { return &ClassRec; }
  std::string ClassName() const { return ClassType()->ClassName; }

  // Copies the state of source; classes that cannot raise 1752.
  virtual void Assign(const TQbPersistent* source);
  // Descendants call the parent's ReadData/WriteData first, then handle
  // their own fields in the same order.
  virtual void ReadData(TQbReader& reader);
  virtual void WriteData(TQbWriter& writer);
  // Runs once after a whole root object has been read; overrides call the
  // inherited one, which ends the reading state.
  virtual void Loaded();

  // Reads this very object from a variant image; a variant that is not an
  // array, or an empty one, changes nothing.
  void LoadFromVariant(const platform::Variant& value);
  // Stores this object's image as a byte array 0..size-1.
  void SaveToVariant(platform::Variant& value);

  // Set while the object is being filled from a stream, until Loaded.
  bool Reading() const { return (FState & kReading) != 0; }

protected:
  // An owned helper object of a descendant's choice, freed with this object.
  std::unique_ptr<TObject> FAuxiliary;

private:
  friend class TQbReader;
  static constexpr uint8_t kReading = 1;
  uint8_t FState = 0;
};

// A persistent object that owns an ordered list of member objects. An object
// is in at most one member list; its owner is the object whose list holds it.
class TQbHierarchicalPersistent : public TQbPersistent {
  QB_PERSISTENT_CLASS(TQbHierarchicalPersistent)
public:
  TQbHierarchicalPersistent() = default;
  // Leaves its owner's list and destroys its members.
  ~TQbHierarchicalPersistent() override;

  TQbHierarchicalPersistent* Owner() const { return FOwner; }
  int32_t GetMemberCount() const { return static_cast<int32_t>(FMembers.size()); }
  // Null for an index out of range.
  TQbHierarchicalPersistent* GetMember(int32_t index) const;
  // Makes member the last one, taking it from its former owner (this one
  // included). Adding a null member, this object or one of its owners
  // would break the tree and raises 1754.
  void Add(TQbHierarchicalPersistent* member);
  // Takes member out of the list without destroying it.
  void Remove(TQbHierarchicalPersistent* member);
  // Destroys the member at index; an index out of range does nothing.
  void Delete(int32_t index);
  // ClearData, then ClearMembers.
  void Clear();
  virtual void ClearData();
  // Destroys the members, the last first.
  virtual void ClearMembers();

  // The member list: the count, then one object image per member. Reading
  // first destroys the existing members; a negative count reads none.
  void ReadMembers(TQbReader& reader);
  void WriteMembers(TQbWriter& writer);

private:
  TQbHierarchicalPersistent* FOwner = nullptr;
  std::vector<TQbHierarchicalPersistent*> FMembers;
};


// The reader over an archive, a temporary entry file or a persistent image;
// the stream stays owned by the creator.
class TQbReader : public TReader {
public:
  using TReader::TReader;

  // Reads one object image and, when all of it was read, calls Loaded on
  // every object read, in reading order. On failure the objects keep their
  // reading state; objects this read created and nobody owns are destroyed.
  virtual TQbPersistent* ReadRootObject(TQbPersistent* instance);
  // One object image inside a root read. Without an instance the object is
  // created from its class ID; a given instance must be of exactly the
  // stored class (else 1751).
  virtual TQbPersistent* ReadObject(TQbPersistent* instance);

  // Raises 1753 unless count items of at least minBytes bytes each fit in
  // what is left to read; what names the items in the message.
  void CheckCount(int64_t count, int64_t minBytes, const std::string& what);

private:
  std::vector<TQbPersistent*>* FReadObjects = nullptr;
  int32_t FDepth = 0;
};

class TQbWriter : public TWriter {
public:
  using TWriter::TWriter;

  // The class ID of the instance's exact class (1750 before anything is
  // written when it is not registered), then its data.
  virtual void WriteObject(TQbPersistent* instance);

private:
  int32_t FDepth = 0;
};

// An in-memory stream that is filled from and copied to variant byte arrays
// and reads or writes one object image at its position.
class TQbVariantStream : public TStringStream {
public:
  TQbVariantStream() = default;

  virtual TQbPersistent* ReadObject(TQbPersistent* instance);
  virtual void WriteObject(TQbPersistent* instance);

  // Replaces the content with the bytes of a byte array; returns the count,
  // 0 for a variant that is not an array.
  int32_t ReadFromVariant(const platform::Variant& value);
  // The whole content into value as a byte array; an empty stream clears it.
  void WriteToVariant(platform::Variant& value);
};

// A string list guarded by a re-entrant lock: every access from any thread
// goes through LockList/UnlockList or through Add/AddObject.
class TThreadStringList : public TObject {
public:
  TThreadStringList();
  ~TThreadStringList() override;
  TThreadStringList(const TThreadStringList&) = delete;
  TThreadStringList& operator=(const TThreadStringList&) = delete;

  // Takes the lock and hands out the inner list; UnlockList must follow,
  // also when the work on the list fails.
  TStringList* LockList();
  void UnlockList();

  virtual int Add(const std::string& s);
  virtual int AddObject(const std::string& s, TObject* object);

private:
  std::recursive_mutex FLock;
  std::unique_ptr<TStringList> FList;
};

QUORB_END_API
