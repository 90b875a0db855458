/*
 * Gives access to the configuration repository through pooled storage connections, checks value
 * names and key paths, wraps the named-lock service, and supplies the descriptor base classes
 * built on top of these. A TQbCustomRepository takes an idle storage from the pool or creates one,
 * opens it in the name of this computer and user, and hands it back to the pool when destroyed. A
 * descriptor opens one key and caches values it has read or still has to write in FDataParams.
 * Changes happen between BeginUpdate and EndUpdate. BeginUpdate takes the key's named lock and
 * reads the time stamp. EndUpdate flushes the pending values, writes a new stamp and unlocks.
 * Nested descriptors route their repository calls to their owner.
 */
#include "uRepos.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "Classes.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"

namespace {

// A storage's own description of a failure is shown in messages; a longer
// one is cut so that a broken storage cannot flood them.
constexpr std::size_t kMaxErrorText = 1000;

constexpr char kKeyDelim = '\\';

// Who opens the storage, the same for every repository object of the
// process: asked once (the user's name costs a look into the user database).
struct TRepositoryState {
  std::once_flag Asked;
  std::string ComputerName;
  std::string UserName;
};
// Exists only between the unit's start and end. Outside that time OpenedBy looks the names up on
// every call.
std::unique_ptr<TRepositoryState> gState;

void OpenedBy(std::string& computerName, std::string& userName) {
  // Before the unit starts or after it ends there is no cache, so the names are fetched on each
  // call.
  if (!gState) {
    computerName = QbGetComputerName();
    userName = QbGetUserName();
    return;
  }
  // call_once makes concurrent first callers wait for a single lookup. Later calls only copy the
  // cached pair.
  std::call_once(gState->Asked, [] {
    gState->ComputerName = QbGetComputerName();
    gState->UserName = QbGetUserName();
  });
  computerName = gState->ComputerName;
  userName = gState->UserName;
}

bool HasControlCharacter(const std::string& s) {
  // Bytes below 0x20 and DEL count as control characters. The cast to unsigned char keeps bytes of
  // 0x80 and above from reading as negative and being rejected.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

[[noreturn]] void BadName(const std::string& what) {
  throw QbError::CreateFmt(QbErrRepositoryBadName, 2, {what});
}

// The storage's answer for a list of names must be an array of at least one
// value per name; anything else is a broken storage.
void CheckValuesAnswer(const Variant& values, const std::string& key) {
  // Only checks that at least one element came back. ReadDataParams, which asks for several names,
  // checks the count itself.
  if (!values.IsArray() || values.ElementCount() < 1)
    throw QbError::CreateFmt(QbErrRepositoryBadValue, 2, {"úložiště nevrátilo hodnoty klíče " + key});
}

// A parameter set from a value by its data type code: the types the
// repository stores natively, else the variant itself.
void SetParamValue(TQbParameter& param, const Variant& value) {
  // The parameter's own type picks the conversion, and conversion errors from the Variant
  // accessors propagate. dtDate, dtTime and dtDateTime all go through the date's double form.
  switch (param.GetDataType()) {
    case dtString: param.SetAsString(value.AsString()); break;
    case dtInteger: param.SetAsInteger(value.AsInteger()); break;
    case dtBoolean: param.SetAsBoolean(value.AsBoolean()); break;
    case dtFloat: param.SetAsFloat(value.AsDouble()); break;
    case dtCurrency: param.SetAsCurrency(value.AsCurrency()); break;
    case dtDate:
    case dtTime:
    case dtDateTime: param.SetAsDateTime(value.AsDouble()); break;
    default: param.SetAsVariant(value); break;
  }
}

}  // namespace

void uRepos_Initialization() { gState = std::make_unique<TRepositoryState>(); }

void uRepos_Finalization() { gState.reset(); }

// --- Storage pool ----------------------------------------------------------

void QbPushStorageToBuffer(IQbComStorage* storage) {
  // With no pool (after QbFinalizeApp) or no storage, nothing is kept, and the caller's release of
  // its reference frees the storage.
  TInterfaceList* pool = QbStorageBuffer();
  if (!pool || !storage) return;
  // The list's lock is taken explicitly, so every exit path, including a throw, must release it.
  pool->Lock();
  try {
    pool->Add(storage);
    // The pool holds at most QbMaxPooledStorages. Adding one more drops the oldest at index 0. For
    // example, with a limit of 4, the fifth push releases the first storage pushed.
    if (pool->Count() > QbMaxPooledStorages) pool->Delete(0);
  } catch (...) {
    pool->Unlock();
    throw;
  }
  pool->Unlock();
}

ComPtr<IQbComStorage> QbPullStorageFromBuffer() {
  ComPtr<IQbComStorage> result;
  TInterfaceList* pool = QbStorageBuffer();
  // After QbFinalizeApp there is no pool, and every repository creates a new storage.
  if (!pool) return result;
  pool->Lock();
  try {
    if (pool->Count() > 0) {
      // Takes the oldest entry. A local ComPtr keeps it alive after Delete drops the list's
      // reference.
      const ComPtr<IUnknown> first = pool->First();
      pool->Delete(0);
      // Supports leaves the result null when the pooled object lacks IQbComStorage. The entry is
      // removed either way, and GetStorage then creates a new storage.
      Supports(first.get(), result);
    }
  } catch (...) {
    pool->Unlock();
    throw;
  }
  pool->Unlock();
  return result;
}

namespace {

// Raises 1805 with the object's own description of its last failure.
template <class I>
void CheckCall(I* object, HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return;
  std::string text;
  // The object's own text is preferred. A null object, a failing GetLastErrorText or an empty text
  // falls back to the call's name and the HRESULT in hex, for example "OpenKey" with 0x80004005.
  if (!object || FAILED(object->GetLastErrorText(&text)) || text.empty())
    text = Format("volání %s selhalo (0x%.8x)", {what, static_cast<unsigned>(hr)});
  else if (text.size() > kMaxErrorText)
    text = text.substr(0, kMaxErrorText) + "...";
  // The resulting error holds at most kMaxErrorText characters of the storage's text, plus "...".
  throw QbError::CreateFmt(QbErrStorageFailed, 2, {text});
}

}  // namespace

void QbStorageCheck(IQbComStorage* storage, HRESULT hr, const char* what) { CheckCall(storage, hr, what); }

QbError QbLockRefused(const std::string& key, std::chrono::steady_clock::duration waited) {
  // For example, a wait of 2.34 s is reported as "2.3".
  const double seconds = std::chrono::duration<double>(waited).count();
  return QbError::CreateFmt(QbErrRepositoryLockFailed, 2, {key, Format("%.1f", {seconds})});
}

void QbCheckValueName(const std::string& name) {
  // Names are joined with ';' into one list for the storage (Flush, ReadDataParams), so a ';'
  // inside a name would split it into two.
  if (name.empty()) BadName("prázdný název hodnoty");
  if (name.find(';') != std::string::npos) BadName("název hodnoty obsahuje středník: " + name);
  if (HasControlCharacter(name)) BadName("název hodnoty obsahuje řídicí znak");
}

// For example, "\A\B", "A\B" and the root "\" pass. "\\A" fails (an empty name after the leading
// delimiter), and "A\" fails: start becomes 2, which equals the size, so the last name is empty.
void QbCheckKeyPath(const std::string& key) {
  // An empty key is allowed. OpenNoParams then leaves the descriptor unopened.
  if (key.empty()) return;
  if (HasControlCharacter(key)) BadName("klíč obsahuje řídicí znak");
  if (key == std::string(1, kKeyDelim)) return;
  std::size_t start = key[0] == kKeyDelim ? 1 : 0;
  while (true) {
    const std::size_t end = key.find(kKeyDelim, start);
    if (end == start || start == key.size()) BadName("klíč obsahuje prázdný název: " + key);
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// An absolute key replaces the current path. A relative key is appended with exactly one
// delimiter: current "\A" with "B" gives "\A\B", and current "\" with "B" gives "\B".
std::string QbJoinKeyPath(const std::string& current, const std::string& key) {
  if (!key.empty() && key[0] == kKeyDelim) return key;
  if (!current.empty() && current.back() == kKeyDelim) return current + key;
  return current + kKeyDelim + key;
}

// --- TQbCustomRepository -----------------------------------------------------

void TQbCustomRepository::Connect() {
  // The names the storage is opened with come from OpenedBy, which looks them up once per process.
  FStorageRef = GetStorage();
  if (!FStorageRef) return;
  std::string computerName, userName;
  OpenedBy(computerName, userName);
  Check(FStorageRef->OpenStorage(GetStorageFileName(), GetExclusive(), computerName, userName), "OpenStorage");
}

ComPtr<IQbComStorage> TQbCustomRepository::GetStorage() {
  ComPtr<IQbComStorage> storage = QbPullStorageFromBuffer();
  if (!storage) QbNewObject(storage, CLSID_QbComStorage);
  // Every storage handed out here, whether pooled or newly created, is marked to go back to the
  // pool on destruction.
  FPooled = true;
  return storage;
}

TQbCustomRepository::~TQbCustomRepository() {
  if (!FStorageRef) return;
  // A connection that cannot even end its key is not handed to the next user.
  if (SUCCEEDED(FStorageRef->CloseKey()) && FPooled) {
    // The destructor must not raise, so an error of the pool is swallowed.
    try {
      QbPushStorageToBuffer(FStorageRef.get());
    } catch (...) {
      // The pool could not take it; the connection is released below.
    }
  }
  FStorageRef.reset();
}

void TQbCustomRepository::SetRootKey(int32_t root) {
  // The storage call comes first, so a failure leaves FRootKey and FCurrentPath unchanged. Success
  // resets the current path to "\" so that relative keys resolve from the new root's top.
  Check(FStorageRef->SetRootKey(root), "SetRootKey");
  FRootKey = static_cast<uint8_t>(root);
  FCurrentPath = std::string(1, kKeyDelim);
}

bool TQbCustomRepository::OpenKey(const std::string& key, bool canCreate) {
  // Reopening the current key costs no storage call. Paths are compared as text only.
  if (key == FCurrentPath) return true;
  bool opened = false;
  Check(FStorageRef->OpenKey(key, canCreate, &opened), "OpenKey");
  // A failed open empties the current path, so the next OpenKey of any key goes to the storage.
  FCurrentPath = opened ? QbJoinKeyPath(FCurrentPath, key) : std::string();
  return opened;
}

std::string TQbCustomRepository::ReadString(const std::string& name) {
  Variant value;
  Check(FStorageRef->ReadValue(name, &value), "ReadValue");
  try {
    // A value the Variant cannot present as text raises EVariantError, which is reported as a bad
    // value naming the key and the value.
    return value.AsString();
  } catch (const EVariantError&) {
    throw QbError::CreateFmt(QbErrRepositoryBadValue, 2,
                             {"hodnota " + name + " klíče " + FCurrentPath + " není text"});
  }
}

bool TQbCustomRepository::ReadValuesEx(const std::string& key, bool canCreate, bool changeCurrent,
                                       const std::string& names, Variant& values) {
  bool ok = false;
  // Cleared first so that a failing call leaves no stale values.
  values.Clear();
  Check(FStorageRef->ReadValuesEx(key, canCreate, changeCurrent, names, &values, &ok), "ReadValuesEx");
  // With an empty names list the call only opens the key, and there is no answer to check.
  if (ok && !names.empty()) CheckValuesAnswer(values, QbJoinKeyPath(FCurrentPath, key));
  // The current path follows the key only on success and only when asked to.
  if (changeCurrent && ok) FCurrentPath = QbJoinKeyPath(FCurrentPath, key);
  return ok;
}

bool TQbCustomRepository::WriteValuesEx(const std::string& key, bool canCreate, bool changeCurrent,
                                        const std::string& names, const Variant& values) {
  bool ok = false;
  Check(FStorageRef->WriteValuesEx(key, canCreate, changeCurrent, names, values, &ok), "WriteValuesEx");
  if (changeCurrent && ok) FCurrentPath = QbJoinKeyPath(FCurrentPath, key);
  return ok;
}

// --- TQbLocks ------------------------------------------------------------------

TQbLocks::TQbLocks(int32_t number) : FPrefix(Format("%.5d", {number})) {}

bool TQbLocks::Lock(const std::string& name) {
  // The lock service is created on first use.
  if (!FLocks) QbNewObject(FLocks, CLSID_QbComLocks);
  bool granted = false;
  // FPrefix is the number in five digits: number 1 gives "00001", so a descriptor on "\A" takes
  // the lock "00001\A".
  CheckCall(FLocks.get(), FLocks->Lock(FPrefix + name, &granted), "Lock");
  return granted;
}

void TQbLocks::Unlock(const std::string& name) {
  // No service was ever created, so no lock can be held.
  if (!FLocks) return;
  CheckCall(FLocks.get(), FLocks->Unlock(FPrefix + name), "Unlock");
}

// --- TQbCustomDescriptor -------------------------------------------------------

TQbCustomDescriptor::TQbCustomDescriptor()
    : FDataParams(std::make_unique<TQbParameters>()), FLocks(std::make_unique<TQbLocks>(1)) {}

TQbCustomDescriptor::~TQbCustomDescriptor() {
  FRepository.reset();
  // This class's own Close releases a lock still held by an unfinished update. Its errors are
  // swallowed because a destructor must not raise.
  try {
    TQbCustomDescriptor::Close();
  } catch (...) {
    // The lock service failed to release; the lock ends with its connection.
  }
}

TQbRepository& TQbCustomDescriptor::GetRepository() {
  // The first use creates the repository with a count of one. BeginRepository raises the count,
  // and EndRepository lowers it and releases the repository at zero.
  if (!FRepository) {
    FRepository = std::make_unique<TQbRepository>();
    ++FRepositoryCount;
  }
  // The root is set on every call, which also resets the current path to "\", so each caller
  // starts from the top of its root.
  FRepository->SetRootKey(FRootKey);
  return *FRepository;
}

// The lock is named by the key path, so two descriptors on the same key exclude each other.
bool TQbCustomDescriptor::Lock() { return FLocks->Lock(FKeyPath); }

void TQbCustomDescriptor::Unlock() { FLocks->Unlock(FKeyPath); }

void TQbCustomDescriptor::BeginRepository() {
  if (FRepository) ++FRepositoryCount;
  else GetRepository();
}

void TQbCustomDescriptor::EndRepository() {
  // An unbalanced end is ignored instead of driving the count below zero.
  if (FRepositoryCount <= 0) return;
  if (--FRepositoryCount == 0) FRepository.reset();
}

bool TQbCustomDescriptor::OpenDefaultKey(bool canCreate) { return GetRepository().OpenKey(FKeyPath, canCreate); }

bool TQbCustomDescriptor::ReadValuesFromDefault(bool canCreate, const std::string& names, Variant& values) {
  return GetRepository().ReadValuesEx(FKeyPath, canCreate, true, names, values);
}

bool TQbCustomDescriptor::WriteValuesToDefault(const std::string& names, const Variant& values) {
  // Writes always create the key and make it current.
  return GetRepository().WriteValuesEx(FKeyPath, true, true, names, values);
}

// A stamp changed by someone else is only recorded, not acted on.
uint8_t TQbCustomDescriptor::TimeStampConflict() { return tcReport; }

void TQbCustomDescriptor::GetTimeStamp() {
  GUID stamp = GUID_NULL;
  WithRepository([&] {
    Variant values;
    // The key is created when missing. A false result leaves the stamp null.
    if (!ReadValuesFromDefault(true, "TimeStamp", values)) return;
    // The first element of the answer, whatever the array's lower bound.
    const Variant element = values.Get(values.LowBound(1));
    if (element.IsArray())
      throw QbError::CreateFmt(QbErrRepositoryBadValue, 2, {"časové razítko klíče " + FKeyPath + " není text"});
    QbUnPackGUID(element.AsString(), stamp);
  });
  // BeginUpdate reads the stamp while FUpdateCount is still 0, so the first read of an update only
  // records it. A later read during the update, from a Refresh, reports whether someone else has
  // written since.
  const bool changed = FUpdateCount > 0 && !(stamp == FTimeStamp);
  // Taken before the answer is acted on: a refresh reads the stamp again
  // and must find it seen.
  FTimeStamp = stamp;
  if (!changed) return;
  switch (TimeStampConflict()) {
    case tcReport:
      // Recorded in the error trace; the update goes on.
      static_cast<void>(QbError::CreateFmt(QbErrRepositoryLocked, 0, {FKeyPath}));
      break;
    case tcRefresh:
      // In the update modes Refresh calls GetTimeStamp again. FTimeStamp is already set, so that
      // call sees no change and does not recurse.
      Refresh();
      break;
    default:
      break;
  }
}

void TQbCustomDescriptor::SaveTimeStamp() {
  WithRepository([this] {
    GUID stamp;
    if (FAILED(QbCreateGuid(stamp))) throw QbError::CreateFmt(QbErrStorageFailed, 2, {"nelze vytvořit nové časové razítko"});
    // A one-element array, bounds 0 to 0.
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, Variant(QbPackGUID(stamp)));
    if (!WriteValuesToDefault("TimeStamp", values))
      throw QbError::CreateFmt(QbErrStorageFailed, 2, {"časové razítko klíče " + FKeyPath + " nebylo uloženo"});
    // Kept only after the write succeeds, so this descriptor's own write is not later taken for
    // someone else's change.
    FTimeStamp = stamp;
  });
}

void TQbCustomDescriptor::BeginUpdate() {
  // A descriptor opened read-only or below cannot update.
  if (FOpenMode <= omReadOnly) throw QbError(QbErrDescriptorNotReadable, 2);
  // Nested updates only count. The lock and the stamp belong to the outermost update.
  if (FUpdateCount > 0) {
    ++FUpdateCount;
    return;
  }
  // The wait is measured so that a refused lock can report how long it waited.
  const auto start = std::chrono::steady_clock::now();
  if (!Lock()) throw QbLockRefused(FKeyPath, std::chrono::steady_clock::now() - start);
  try {
    WithRepository([this] {
      GetTimeStamp();
      // A write-only descriptor keeps its pending values instead of reloading. Other modes reload,
      // so the update starts from the stored state.
      if (FOpenMode != omWriteOnly) Refresh();
    });
  } catch (...) {
    // On failure the lock is released and FUpdateCount stays 0.
    Unlock();
    throw;
  }
  FUpdateCount = 1;
}

void TQbCustomDescriptor::EndUpdate() {
  if (FOpenMode <= omReadOnly) throw QbError(QbErrDescriptorNotWritable, 2);
  if (FUpdateCount <= 0) return;
  // Only the outermost EndUpdate writes.
  if (--FUpdateCount > 0) return;
  try {
    WithRepository([this] {
      Flush();
      // A flush that closed the descriptor left no key to stamp.
      if (FOpened) SaveTimeStamp();
    });
  } catch (...) {
    // Pending values are dropped and the lock released whether or not the write succeeded, so a
    // failed update is not retried with the same values.
    ClearDataParams();
    Unlock();
    throw;
  }
  ClearDataParams();
  Unlock();
}

void TQbCustomDescriptor::AbandonUpdate() {
  // Ends one level without writing. At the outermost level the pending values are discarded and
  // the lock released.
  if (FUpdateCount <= 0 || --FUpdateCount > 0) return;
  ClearDataParams();
  Unlock();
}

void TQbCustomDescriptor::Refresh() {
  // Cached values are dropped so that the next GetData reads from the storage.
  if (FOpenMode == omReadWrite || FOpenMode == omWriteOnly) GetTimeStamp();
  ClearDataParams();
}

void TQbCustomDescriptor::Flush() {
  // Only the values added since the last clear are written. With none there is no write at all,
  // and an update without SetData stores only a new stamp.
  const int32_t count = FDataParams->GetLocalMemberCount();
  if (count == 0) return;
  WithRepository([this, count] {
    std::string names;
    Variant values = Variant::ArrayCreate(0, count, varVariant);
    for (int32_t i = 0; i < count; ++i) {
      const TQbParameter* param = FDataParams->GetParam(i);
      // Every name is checked before it joins the list.
      QbCheckValueName(param->GetName());
      // Each name gets a trailing ';', so two values give "A;B;", and element i of the values
      // belongs to the i-th name.
      names += param->GetName() + ";";
      switch (param->GetDataType()) {
        case dtString: values.Put(i, Variant(param->GetAsString())); break;
        case dtInteger: values.Put(i, Variant(param->GetAsInteger())); break;
        case dtBoolean: values.Put(i, Variant(param->GetAsBoolean())); break;
        case dtFloat: values.Put(i, Variant(static_cast<double>(param->GetAsFloat()))); break;
        case dtCurrency: values.Put(i, Variant::FromCurrency(param->GetAsCurrency())); break;
        case dtDateTime: values.Put(i, Variant::FromDate(param->GetAsDateTime())); break;
        default: values.Put(i, param->GetAsVariant()); break;
      }
    }
    if (!WriteValuesToDefault(names, values))
      throw QbError::CreateFmt(QbErrStorageFailed, 2, {"hodnoty klíče " + FKeyPath + " nebyly uloženy"});
    // Cleared after a successful write, so a second Flush writes nothing.
    ClearDataParams();
  });
}

bool TQbCustomDescriptor::OpenNoParams(uint8_t mode) {
  FOpenMode = mode;
  FOpened = false;
  // An empty key path leaves the descriptor unopened. A write-only open skips the first read.
  if (!FKeyPath.empty()) {
    FOpened = true;
    if (mode != omWriteOnly) Refresh();
  }
  return FOpened;
}

bool TQbCustomDescriptor::OpenParams(uint8_t mode, uint8_t rootKey, const std::string& key) {
  // The key is checked before anything changes, so a bad path leaves the former key and root in
  // place.
  QbCheckKeyPath(key);
  FRootKey = rootKey;
  FKeyPath = key;
  return OpenNoParams(mode);
}

void TQbCustomDescriptor::Close() {
  FRootKey = 0;
  // The lock is held exactly while an update runs; it is released under the
  // key it was taken for, and the update is over.
  const bool locked = FUpdateCount > 0;
  FUpdateCount = 0;
  // Unlock runs before FKeyPath is cleared, because the lock is named by the key path.
  if (locked) Unlock();
  FKeyPath.clear();
  FOpened = false;
  ClearDataParams();
}

TQbParameter* TQbCustomDescriptor::AddParam(const std::string& name, const Variant& value, uint8_t dataType) {
  // A later change of the same value replaces the earlier one, so that one
  // write never names a value twice.
  delete FDataParams->ParamByName(name);
  TQbParameter* param = FDataParams->NewFromDataType(dataType, name, ptUnknown);
  try {
    // When the value does not convert, the new parameter is deleted, so no half-set value stays
    // pending.
    SetParamValue(*param, value);
  } catch (...) {
    delete param;
    throw;
  }
  return param;
}

bool TQbCustomDescriptor::SetData(const std::string& name, const Variant& value, uint8_t dataType) {
  // Every error (a bad name, a refused lock, a storage failure) becomes false, and the caller
  // learns nothing more.
  try {
    QbCheckValueName(name);
    WithRepository([&] {
      // Inside an outer BeginUpdate this only nests, so the value just joins the pending set and
      // the outer EndUpdate writes it. Otherwise the SetData is its own locked, stamped write.
      BeginUpdate();
      try {
        AddParam(name, value, dataType);
      } catch (...) {
        AbandonUpdate();
        throw;
      }
      EndUpdate();
    });
    return true;
  } catch (...) {
    return false;
  }
}

TQbParameter* TQbCustomDescriptor::GetData(const std::string& name, uint8_t dataType) {
  // A value already cached, including one set but not yet written in this update, is returned
  // without asking the storage.
  if (TQbParameter* cached = FDataParams->ParamByName(name)) return cached;
  // A key without the value, or no key at all, gives the empty value.
  if (!ReadDataParams({{name, dataType}}, false)) return FDataParams->NewFromDataType(dataType, name, ptUnknown);
  return FDataParams->ParamByName(name);
}

bool TQbCustomDescriptor::ReadDataParams(std::initializer_list<TDataName> names, bool canCreate) {
  std::vector<TDataName> missing;
  std::string list;
  for (const TDataName& n : names) {
    // Names already cached are skipped. When all of them are, the list is empty and the storage
    // call only opens the key.
    if (FDataParams->ParamByName(n.Name)) continue;
    QbCheckValueName(n.Name);
    // The names are joined without a trailing ';', unlike in Flush: "Internal", "Remote" and
    // "Path" give "Internal;Remote;Path".
    missing.push_back(n);
    // A single name goes bare, as the storage's callers have always sent it.
    list += (list.empty() ? "" : ";") + n.Name;
  }
  bool ok = false;
  WithRepository([&] {
    Variant values;
    ok = ReadValuesFromDefault(canCreate, list, values);
    if (!ok || missing.empty()) return;
    // Values are taken by position from the array's lower bound. Fewer values than names means a
    // broken storage.
    if (values.ElementCount() < static_cast<int32_t>(missing.size()))
      throw QbError::CreateFmt(QbErrRepositoryBadValue, 2, {"úložiště nevrátilo hodnoty klíče " + FKeyPath});
    for (std::size_t i = 0; i < missing.size(); ++i) {
      TQbParameter* param = FDataParams->NewFromDataType(missing[i].DataType, missing[i].Name, ptUnknown);
      try {
        SetFromStored(*param, values.Get(values.LowBound(1) + static_cast<int32_t>(i)));
      } catch (...) {
        delete param;
        throw;
      }
    }
  });
  return ok;
}

void TQbCustomDescriptor::SetFromStored(TQbParameter& param, const Variant& value) const {
  try {
    SetParamValue(param, value);
  } catch (const Exception&) {
    // The stored value does not fit the type asked for; its text is not
    // shown, it may be a protected one.
    throw QbError::CreateFmt(QbErrRepositoryBadValue, 2,
                             {"hodnota " + param.GetName() + " klíče " + FKeyPath + " neodpovídá svému typu"});
  }
}

void TQbCustomDescriptor::ClearDataParams() { FDataParams->ClearMembers(); }

// Neither creates the key nor changes the current path. A missing key gives false.
bool TQbCustomDescriptor::LoadDataValue() {
  Variant values;
  if (!GetRepository().ReadValuesEx(FKeyPath, false, false, "Data", values)) return false;
  const Variant image = values.Get(values.LowBound(1));
  // A stored image that is not an array resets the fields to their cleared state instead of
  // failing.
  if (image.IsArray()) LoadFromVariant(image);
  else ClearData();
  return true;
}

void TQbCustomDescriptor::SaveDataValue() {
  Variant image;
  SaveToVariant(image);
  Variant values = Variant::ArrayCreate(0, 0, varVariant);
  values.Put(0, image);
  // A write that reports failure closes the descriptor, which makes EndUpdate skip the stamp.
  if (!GetRepository().WriteValuesEx(FKeyPath, true, false, "Data", values)) Close();
}

// --- Version-streamed descriptors -------------------------------------------------

void TQbCustomVersionStreamedDescriptor::ReadData(TQbReader& reader) {
  TQbCustomDescriptor::ReadData(reader);
  // The version follows the base data in the image. Reading stores what was written, and writing
  // writes GetVersion().
  FVersion = reader.ReadInteger();
}

void TQbCustomVersionStreamedDescriptor::WriteData(TQbWriter& writer) {
  TQbCustomDescriptor::WriteData(writer);
  writer.WriteInteger(GetVersion());
}

void TQbCustomVersionStreamedDescriptor::Refresh() {
  TQbCustomDescriptor::Refresh();
  if (FKeyPath.empty()) return;
  WithRepository([this] {
    // A key that cannot be read closes the descriptor, unlike the bitmap descriptor, which keeps
    // its content.
    if (!LoadDataValue()) Close();
  });
}

void TQbCustomVersionStreamedDescriptor::Flush() {
  if (FKeyPath.empty()) return;
  WithRepository([this] { SaveDataValue(); });
}

bool TQbVersionStreamedDescriptor::Open(uint8_t mode) {
  const std::string key = GetDescriptorKey();
  // With an empty FID the descriptor's key itself is opened. Otherwise FID is joined as a child
  // key: "\PERSISTENCE\CLASSES" with "X" gives "\PERSISTENCE\CLASSES\X".
  return OpenParams(mode, GetDescriptorRoot(), FID.empty() ? key : QbJoinKeyPath(key, FID));
}

// --- Nested descriptors ---------------------------------------------------------

TQbCustomNestedDescriptor::~TQbCustomNestedDescriptor() {
  while (!FChildren.empty()) delete FChildren.back();
  // The loop above ends because each child's destructor removes that child from FChildren. The
  // descriptor detaches from its own owner last.
  if (FOwner) FOwner->RemoveDescriptor(this);
}

TQbCustomNestedDescriptor* TQbCustomNestedDescriptor::Child(int32_t index) const {
  // An index out of range gives null instead of raising.
  if (index < 0 || index >= ChildCount()) return nullptr;
  return FChildren[static_cast<std::size_t>(index)];
}

TQbRepository& TQbCustomNestedDescriptor::GetRepository() {
  // A whole tree uses its root's single repository object and counter.
  return FOwner ? FOwner->GetRepository() : TQbCustomDescriptor::GetRepository();
}

void TQbCustomNestedDescriptor::BeginRepository() {
  if (FOwner) FOwner->BeginRepository();
  else TQbCustomDescriptor::BeginRepository();
}

void TQbCustomNestedDescriptor::EndRepository() {
  if (FOwner) FOwner->EndRepository();
  else TQbCustomDescriptor::EndRepository();
}

void TQbCustomNestedDescriptor::AddDescriptor(TQbCustomNestedDescriptor* child) {
  // A child that is this descriptor, or any owner above it, is refused because it would make a
  // cycle. A null child is refused too.
  for (const TQbCustomNestedDescriptor* d = this; d; d = d->FOwner)
    if (d == child) throw QbError(QbErrPersistentMemberRefused, 2);
  if (!child) throw QbError(QbErrPersistentMemberRefused, 2);
  // A child already in a list is first removed from it. Adding one that is already here moves it
  // to the end instead of listing it twice.
  if (child->FOwner) child->FOwner->RemoveDescriptor(child);
  FChildren.push_back(child);
  child->FOwner = this;
}

void TQbCustomNestedDescriptor::RemoveDescriptor(TQbCustomNestedDescriptor* child) {
  const auto it = std::find(FChildren.begin(), FChildren.end(), child);
  // A descriptor that is not a child is left alone.
  if (it == FChildren.end()) return;
  FChildren.erase(it);
  child->FOwner = nullptr;
}
