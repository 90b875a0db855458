#include "uBaseObjects.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "Format.h"
#include "uClasses.h"
#include "QbErrors.h"
#include "uError.h"

TThreadStringList::TThreadStringList() : FList(QbCreateTStringList()) {}

TThreadStringList::~TThreadStringList() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FList.reset();
}

TStringList* TThreadStringList::LockList() {
  FLock.lock();
  return FList.get();
}

void TThreadStringList::UnlockList() { FLock.unlock(); }

int TThreadStringList::Add(const std::string& s) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList->Add(s);
}

int TThreadStringList::AddObject(const std::string& s, TObject* object) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList->AddObject(s, object);
}

// --- Persistent class registry ----------------------------------------------

namespace {

struct TQbPersistentEntry {
  int32_t ClassID;
  TQbPersistentClass Class;
};

// Created by the first registration, released whole at shutdown.
std::vector<TQbPersistentEntry>* gPersistentClasses = nullptr;

// The buffer of the filers that read and write variant images.
constexpr int32_t kVariantBufferSize = 4096;

}  // namespace

void QbRegisterPersistentClass(int32_t classID, TQbPersistentClass persistentClass) {
  if (!gPersistentClasses) gPersistentClasses = new std::vector<TQbPersistentEntry>;
  gPersistentClasses->push_back({classID, persistentClass});
}

TQbPersistentClass QbGetPersistentClass(int32_t classID) {
  if (gPersistentClasses)
    for (const TQbPersistentEntry& e : *gPersistentClasses)
      if (e.ClassID == classID) return e.Class;
  throw QbError(QbErrPersistentClassUnknown, 2);
}

int32_t QbGetPersistentID(TQbPersistentClass persistentClass) {
  int32_t id = -1;
  if (gPersistentClasses)
    for (const TQbPersistentEntry& e : *gPersistentClasses)
      if (e.Class == persistentClass) {
        id = e.ClassID;
        break;
      }
  // -1 marks the absent entry, so a class registered under -1 is not found.
  if (id == -1) throw QbError(QbErrPersistentClassUnknown, 2);
  return id;
}

TQbPersistentClass QbFindPersistentClass(const std::string& className) {
  if (gPersistentClasses)
    for (const TQbPersistentEntry& e : *gPersistentClasses)
      if (className == e.Class->ClassName) return e.Class;
  return nullptr;
}

void QbUnRegisterAllPersistentClass() {
  delete gPersistentClasses;
  gPersistentClasses = nullptr;
}

void QbDamagedImage(const std::string& detail) { throw QbError::CreateFmt(QbErrPersistentDamaged, 2, {detail}); }

// --- TQbPersistent ------------------------------------------------------------

constinit const TQbPersistentClassRec TQbPersistent::ClassRec{"TQbPersistent",
                                                               []() -> TQbPersistent* { return new TQbPersistent; }};

void TQbPersistent::Assign(const TQbPersistent*) { throw QbError(QbErrPersistentAssign, 2); }

void TQbPersistent::ReadData(TQbReader&) {}

void TQbPersistent::WriteData(TQbWriter&) {}

void TQbPersistent::Loaded() { FState &= static_cast<uint8_t>(~kReading); }

void TQbPersistent::LoadFromVariant(const Variant& value) {
  TQbVariantStream stream;
  if (stream.ReadFromVariant(value) > 0) stream.ReadObject(this);
}

void TQbPersistent::SaveToVariant(Variant& value) {
  TQbVariantStream stream;
  stream.WriteObject(this);
  stream.WriteToVariant(value);
}

// --- TQbHierarchicalPersistent ------------------------------------------------

QB_IMPLEMENT_PERSISTENT_CLASS(TQbHierarchicalPersistent)

TQbHierarchicalPersistent::~TQbHierarchicalPersistent() {
  if (FOwner) FOwner->Remove(this);
  // The descendants' parts are gone by now: only this class's clearing is left.
  TQbHierarchicalPersistent::ClearMembers();
}

TQbHierarchicalPersistent* TQbHierarchicalPersistent::GetMember(int32_t index) const {
  if (index < 0 || index >= GetMemberCount()) return nullptr;
  return FMembers[static_cast<std::size_t>(index)];
}

void TQbHierarchicalPersistent::Add(TQbHierarchicalPersistent* member) {
  // A member that held this object would own itself: never destroyed, or
  // destroyed twice, and written without end.
  for (const TQbHierarchicalPersistent* p = this; p; p = p->FOwner)
    if (p == member) throw QbError(QbErrPersistentMemberRefused, 2);
  if (!member) throw QbError(QbErrPersistentMemberRefused, 2);
  if (member->FOwner) member->FOwner->Remove(member);
  FMembers.push_back(member);
  member->FOwner = this;
}

void TQbHierarchicalPersistent::Remove(TQbHierarchicalPersistent* member) {
  // An object is in a list at most once, so its first occurrence is its only
  // one. Searched from the back: members are destroyed last first (clearing,
  // freeing a tree), and each then leaves the list in constant time.
  const auto it = std::find(FMembers.rbegin(), FMembers.rend(), member);
  if (it == FMembers.rend()) return;
  FMembers.erase(std::next(it).base());
  member->FOwner = nullptr;
}

void TQbHierarchicalPersistent::Delete(int32_t index) { delete GetMember(index); }

void TQbHierarchicalPersistent::Clear() {
  ClearData();
  ClearMembers();
}

void TQbHierarchicalPersistent::ClearData() {}

void TQbHierarchicalPersistent::ClearMembers() {
  while (!FMembers.empty()) Delete(GetMemberCount() - 1);
}

void TQbHierarchicalPersistent::ReadMembers(TQbReader& reader) {
  ClearMembers();
  const int32_t count = reader.ReadInteger();
  // The smallest member image is a class ID of two bytes.
  reader.CheckCount(count, 2, "členů");
  for (int32_t i = 0; i < count; ++i) {
    TQbPersistent* object = reader.ReadObject(nullptr);
    auto* member = dynamic_cast<TQbHierarchicalPersistent*>(object);
    if (!member) {
      const std::string className = object->ClassName();
      delete object;
      QbDamagedImage(Format("člen %d je třídy %s, která členem být nemůže", {i, className}));
    }
    Add(member);
  }
}

void TQbHierarchicalPersistent::WriteMembers(TQbWriter& writer) {
  writer.WriteInteger(GetMemberCount());
  for (TQbHierarchicalPersistent* member : FMembers) writer.WriteObject(member);
}

// --- TQbReader ------------------------------------------------------------------

void TQbReader::CheckCount(int64_t count, int64_t minBytes, const std::string& what) {
  const int64_t left = BytesLeft();
  if (count > 0 && count > left / minBytes)
    QbDamagedImage(Format("počet %s %d na pozici %d přesahuje zbývajících %d bajtů",
                          {what, count, Position(), left}));
}

TQbPersistent* TQbReader::ReadRootObject(TQbPersistent* instance) {
  std::vector<TQbPersistent*> readObjects;
  FReadObjects = &readObjects;
  FDepth = 0;
  TQbPersistent* root;
  try {
    root = ReadObject(instance);
  } catch (...) {
    FReadObjects = nullptr;
    throw;
  }
  FReadObjects = nullptr;
  for (TQbPersistent* object : readObjects) object->Loaded();
  return root;
}

TQbPersistent* TQbReader::ReadObject(TQbPersistent* instance) {
  if (!FReadObjects) throw EInvalidOperation("ReadObject outside ReadRootObject");
  const int64_t position = Position();
  const TQbPersistentClass cls = QbGetPersistentClass(ReadInteger());
  std::unique_ptr<TQbPersistent> created;
  if (!instance) {
    created.reset(cls->Create());
    instance = created.get();
  } else if (instance->ClassType() != cls) {
    throw QbError(QbErrPersistentClassMismatch, 2);
  }
  // The root is level 0; its members' lists are the first level.
  if (FDepth > QbMaxMemberNesting)
    QbDamagedImage(Format("objekt na pozici %d je vnořen hlouběji než %d úrovní", {position, QbMaxMemberNesting}));
  const std::size_t mark = FReadObjects->size();
  FReadObjects->push_back(instance);
  instance->FState |= TQbPersistent::kReading;
  ++FDepth;
  try {
    instance->ReadData(*this);
  } catch (...) {
    --FDepth;
    // A failed object this read created belongs to nobody and goes, with
    // the members read into it: the list must not keep them.
    if (created) FReadObjects->resize(mark);
    throw;
  }
  --FDepth;
  created.release();
  return instance;
}

// --- TQbWriter ------------------------------------------------------------------

void TQbWriter::WriteObject(TQbPersistent* instance) {
  const int32_t id = QbGetPersistentID(instance->ClassType());
  // What could not be read back is not written either.
  if (FDepth > QbMaxMemberNesting)
    QbDamagedImage(Format("objekt třídy %s je vnořen hlouběji než %d úrovní", {instance->ClassName(), QbMaxMemberNesting}));
  WriteInteger(id);
  ++FDepth;
  try {
    instance->WriteData(*this);
  } catch (...) {
    --FDepth;
    throw;
  }
  --FDepth;
}

// --- TQbVariantStream -------------------------------------------------------------

TQbPersistent* TQbVariantStream::ReadObject(TQbPersistent* instance) {
  TQbReader reader(this, kVariantBufferSize);
  return reader.ReadRootObject(instance);
}

void TQbVariantStream::WriteObject(TQbPersistent* instance) {
  TQbWriter writer(this, kVariantBufferSize);
  writer.WriteObject(instance);
  // Flushed here so that a failing stream is reported, not lost in the destructor.
  writer.FlushBuffer();
}

int32_t TQbVariantStream::ReadFromVariant(const Variant& value) {
  // The element count, whatever the lower bound; an array of anything but
  // bytes has no byte image.
  int32_t count = 0;
  if (value.IsArray()) {
    if (value.VarType() != (varArray | varByte))
      throw EVariantTypeCastError(Format(VariantTexts::SVarTypeCouldNotConvert,
                                         {VarTypeAsText(value.VarType()), VarTypeAsText(varArray | varByte)}));
    count = value.ElementCount();
  }
  SetSize(count);
  Seek(0, soBeginning);
  if (count > 0) {
    const void* bytes = value.Lock();
    try {
      WriteBuffer(bytes, count);
    } catch (...) {
      value.Unlock();
      throw;
    }
    value.Unlock();
    Seek(0, soBeginning);
  }
  return count;
}

void TQbVariantStream::WriteToVariant(Variant& value) {
  const int64_t count = Seek(0, soEnd);
  Seek(0, soBeginning);
  if (count <= 0) {
    value.Clear();
    return;
  }
  if (count > INT32_MAX) throw EWriteError(PlatformTexts::SWriteError);
  // Always a fresh byte array 0..count-1: an array of another element type
  // or lower bound cannot hold the image.
  Variant bytes = Variant::ArrayCreate(0, static_cast<int32_t>(count - 1), varByte);
  void* data = bytes.Lock();
  try {
    ReadBuffer(data, count);
  } catch (...) {
    bytes.Unlock();
    throw;
  }
  bytes.Unlock();
  Seek(0, soBeginning);
  value = std::move(bytes);
}
