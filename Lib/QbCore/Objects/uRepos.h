// The configuration repository's client side: a repository object holds one
// storage connection with a root and a current key; idle connections wait in
// a pool for the next repository object; descriptors are persistent objects
// bound to one key, caching its named values in typed parameters, changing
// them inside update brackets that hold a named lock and writing them back in
// one call.
//
// Key paths separate their names with "\" on every system (it is the stored
// form); a path that begins with "\" starts at the root.
#pragma once

#include "QbBase.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ComBase.h"
#include "Variant.h"
#include "iQuorbBase.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uParams.h"

QUORB_BEGIN_API

// The storage pool keeps at most this many idle connections.
inline constexpr int32_t QbMaxPooledStorages = 20;

// Puts an idle storage into the pool; beyond the limit the oldest one is
// released. Nothing happens while the pool does not exist.
void QbPushStorageToBuffer(IQbComStorage* storage);
// Takes the oldest idle storage out of the pool; null when there is none.
ComPtr<IQbComStorage> QbPullStorageFromBuffer();

// Raises 1805 with the storage's own description of its last failure when hr
// is a failure; what names the call.
void QbStorageCheck(IQbComStorage* storage, HRESULT hr, const char* what);
// Error 1804 for a key whose lock stayed refused after that wait: the one
// message of that refusal, whoever meets it.
QbError QbLockRefused(const std::string& key, std::chrono::steady_clock::duration waited);

// The "names" argument of the storage lists value names separated by ";".
// A name that cannot stand in such a list (empty, holding ";" or a control
// character) raises 1807.
void QbCheckValueName(const std::string& name);
// A key path whose names are empty or hold control characters raises 1807;
// "\" alone is the root.
void QbCheckKeyPath(const std::string& key);
// key joined to current: a key beginning with "\" replaces it, any other is
// appended after one "\".
std::string QbJoinKeyPath(const std::string& current, const std::string& key);

// One storage connection with a root and a current key path.
class TQbCustomRepository : public TObject {
public:
  TQbCustomRepository(const TQbCustomRepository&) = delete;
  TQbCustomRepository& operator=(const TQbCustomRepository&) = delete;
  // Ends the use of the current key and gives a pooled storage back to the
  // pool; a storage whose CloseKey failed is dropped instead.
  ~TQbCustomRepository() override;

  IQbComStorage* Storage() const { return FStorageRef.get(); }
  uint8_t RootKey() const { return FRootKey; }
  const std::string& CurrentPath() const { return FCurrentPath; }

  void SetRootKey(int32_t root);
  // True at once, without asking the storage, when key is the current path
  // itself; otherwise the storage's answer. A refused key leaves no current
  // path, so a later relative key counts from the root.
  bool OpenKey(const std::string& key, bool canCreate);
  // The value of that name in the current key, as text.
  std::string ReadString(const std::string& name);
  // values: one element per name. With changeCurrent the key becomes the
  // current path when the storage agrees.
  bool ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                    platform::Variant& values);
  bool WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent, const std::string& names,
                     const platform::Variant& values);

protected:
  TQbCustomRepository() = default;
  // Obtains the storage (GetStorage) and opens it for this user and
  // computer. The most derived class calls it from its constructor, so that
  // its own GetStorage, GetStorageFileName and GetExclusive are the ones used.
  void Connect();
  // A pooled storage, else a new one from the storage class; both go back
  // to the pool at the end.
  virtual ComPtr<IQbComStorage> GetStorage();
  virtual std::string GetStorageFileName() const { return std::string(); }
  virtual bool GetExclusive() const { return false; }

  ComPtr<IQbComStorage> FStorageRef;
  bool FPooled = false;

private:
  void Check(HRESULT hr, const char* what) const { QbStorageCheck(FStorageRef.get(), hr, what); }

  uint8_t FRootKey = 0;
  std::string FCurrentPath;
};

// The repository the descriptors use: the base storage, shared and pooled.
class TQbRepository : public TQbCustomRepository {
public:
  TQbRepository() { Connect(); }
};

// Named locks whose names all begin with a five-digit prefix. The lock
// service is reached at the first Lock: an object that never locks never
// connects, and releasing without a connection has nothing to release.
class TQbLocks : public TObject {
public:
  explicit TQbLocks(int32_t number);
  TQbLocks(const TQbLocks&) = delete;
  TQbLocks& operator=(const TQbLocks&) = delete;

  const std::string& Prefix() const { return FPrefix; }
  // True when the lock prefix + name is now held by this object.
  bool Lock(const std::string& name);
  void Unlock(const std::string& name);

private:
  ComPtr<IQbComLocks> FLocks;
  std::string FPrefix;
};

// Open modes of a descriptor.
inline constexpr uint8_t omRead = 0;
inline constexpr uint8_t omReadOnly = 1;
// Reading and updating; the values are loaded at open and at BeginUpdate.
inline constexpr uint8_t omReadWrite = 2;
// Updating without loading.
inline constexpr uint8_t omWriteOnly = 3;

// What a changed time stamp inside an update means (TimeStampConflict).
inline constexpr uint8_t tcReport = 0;
inline constexpr uint8_t tcIgnore = 1;
inline constexpr uint8_t tcRefresh = 2;

// A persistent object bound to one key of the repository.
class TQbCustomDescriptor : public TQbPersistent {
public:
  TQbCustomDescriptor();
  // Frees the repository, closes (releasing the lock) and frees the cache.
  ~TQbCustomDescriptor() override;

  uint8_t RootKey() const { return FRootKey; }
  const std::string& KeyPath() const { return FKeyPath; }
  const GUID& TimeStamp() const { return FTimeStamp; }
  uint8_t OpenMode() const { return FOpenMode; }
  bool Opened() const { return FOpened; }
  int32_t UpdateCount() const { return FUpdateCount; }
  int32_t RepositoryCount() const { return FRepositoryCount; }
  TQbParameters& DataParams() const { return *FDataParams; }

  // Creates the repository on first need (the use count then 1) and sets
  // the descriptor's root on it.
  virtual TQbRepository& GetRepository();
  virtual bool Lock();
  virtual void Unlock();
  // Reads the key's "TimeStamp"; inside an update a stamp other than the
  // one last seen asks TimeStampConflict what to do.
  virtual void GetTimeStamp();
  // Writes a new "TimeStamp" for the key.
  virtual void SaveTimeStamp();
  virtual uint8_t TimeStampConflict();
  // Updates nest; the outermost pair locks the key, and at its end writes
  // the changed values in one call, a new time stamp, and unlocks. Modes 0
  // and 1 refuse them (1801, 1802); a refused lock raises 1804. A failure
  // inside either ends the bracket and releases the lock.
  virtual void BeginUpdate();
  virtual void EndUpdate();
  // Keep one repository object for a run of calls; pairs nest.
  virtual void BeginRepository();
  virtual void EndRepository();
  // Re-reads the time stamp (modes 2 and 3) and forgets cached values.
  virtual void Refresh();
  // Writes the cached values of the key in one call, then forgets them.
  virtual void Flush();
  // Marks the descriptor open when it has a key and, unless mode is 3,
  // refreshes it.
  virtual bool OpenNoParams(uint8_t mode);
  virtual bool OpenParams(uint8_t mode, uint8_t rootKey, const std::string& key);
  // Forgets root and key, releases the lock and the cached values; the
  // repository stays.
  virtual void Close();
  // Sets one value inside its own update bracket; false on any failure.
  virtual bool SetData(const std::string& name, const platform::Variant& value, uint8_t dataType);
  // The value of that name: the cached parameter, else a new one read from
  // the key (empty when the key has no such value).
  virtual TQbParameter* GetData(const std::string& name, uint8_t dataType);

  // A value name with the data type to cache its value as.
  struct TDataName {
    std::string Name;
    uint8_t DataType;
  };
  // Reads the named values that are not cached yet into the cache in one
  // storage call, each as its data type, as GetData would one by one; false
  // when the key cannot be read (or made, with canCreate).
  bool ReadDataParams(std::initializer_list<TDataName> names, bool canCreate);
  // Opens the descriptor's own key, creating it when canCreate.
  bool OpenDefaultKey(bool canCreate);
  bool ReadValuesFromDefault(bool canCreate, const std::string& names, platform::Variant& values);
  bool WriteValuesToDefault(const std::string& names, const platform::Variant& values);
  // A new cached parameter set from value by the data type code.
  TQbParameter* AddParam(const std::string& name, const platform::Variant& value, uint8_t dataType);
  void ClearDataParams();

  // Resets the descriptor's own content (those stored as one "Data" image).
  virtual void ClearData() {}

protected:
  // Runs work between BeginRepository and EndRepository, ending the bracket
  // also when work fails.
  template <class F>
  void WithRepository(F&& work) {
    BeginRepository();
    try {
      work();
    } catch (...) {
      EndRepository();
      throw;
    }
    EndRepository();
  }
  // The "Data" value of the key read into this object: an image fills it,
  // anything else clears it. Returns false when the key cannot be read.
  bool LoadDataValue();
  // This object's image written as the key's "Data" value; the descriptor
  // closes when the storage refuses it.
  void SaveDataValue();

  std::unique_ptr<TQbRepository> FRepository;
  int32_t FUpdateCount = 0;
  int32_t FRepositoryCount = 0;
  uint8_t FRootKey = 0;
  std::string FKeyPath;
  GUID FTimeStamp = GUID_NULL;
  std::unique_ptr<TQbParameters> FDataParams;
  uint8_t FOpenMode = omRead;
  std::unique_ptr<TQbLocks> FLocks;
  bool FOpened = false;

private:
  // Leaves an update bracket that failed half-way without writing anything.
  void AbandonUpdate();
  // Sets a parameter from a value read from the key; a value that does not
  // fit raises 1806.
  void SetFromStored(TQbParameter& param, const platform::Variant& value) const;
};

// A descriptor stored whole as one "Data" value: its object image, which
// begins with a version number.
class TQbCustomVersionStreamedDescriptor : public TQbCustomDescriptor {
public:
  int32_t Version() const { return FVersion; }
  virtual int32_t GetVersion() const { return 1; }

  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  // The time stamp, then the image; a key that cannot be read closes the
  // descriptor.
  void Refresh() override;
  void Flush() override;

protected:
  int32_t FVersion = 0;
};

// A version-streamed descriptor with an identifier (a packed GUID) below a
// key of its class.
class TQbVersionStreamedDescriptor : public TQbCustomVersionStreamedDescriptor {
public:
  const std::string& ID() const { return FID; }
  void SetID(const std::string& id) { FID = id; }
  virtual uint8_t GetDescriptorRoot() const { return 0; }
  virtual std::string GetDescriptorKey() const = 0;
  // Opens the key GetDescriptorKey() + "\" + ID under GetDescriptorRoot()
  // (the class's key itself without an ID).
  bool Open(uint8_t mode);

protected:
  std::string FID;
};

// A descriptor that may own others; a tree of them shares the repository of
// its root.
class TQbCustomNestedDescriptor : public TQbCustomDescriptor {
public:
  // Destroys the children, then leaves the owner's list.
  ~TQbCustomNestedDescriptor() override;

  TQbCustomNestedDescriptor* Owner() const { return FOwner; }
  int32_t ChildCount() const { return static_cast<int32_t>(FChildren.size()); }
  TQbCustomNestedDescriptor* Child(int32_t index) const;
  virtual std::string GetDescriptorID() const { return std::string(); }

  TQbRepository& GetRepository() override;
  void BeginRepository() override;
  void EndRepository() override;

  // Makes child one of this descriptor's own, taking it from its former
  // owner. A null child, this one or one of its owners raises 1754.
  void AddDescriptor(TQbCustomNestedDescriptor* child);
  // Takes child out of the list without destroying it.
  void RemoveDescriptor(TQbCustomNestedDescriptor* child);

private:
  TQbCustomNestedDescriptor* FOwner = nullptr;
  std::vector<TQbCustomNestedDescriptor*> FChildren;
};

// The computer's and the user's name that repository objects open their
// storage with are asked once between these.
void uRepos_Initialization();
void uRepos_Finalization();

QUORB_END_API
