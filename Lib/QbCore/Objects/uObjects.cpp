#include "uObjects.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "CmdLine.h"
#include "DOClient.h"
#include "Files.h"
#include "Format.h"
#include "Messages.h"
#include "iQuorbDO.h"
#include "uVers.h"
#include "Library.h"
#include "Process.h"
#include "QbErrors.h"
#include "SysInfo.h"
#include "SysUtils.h"
#include "uBaseObjects.h"
#include "uClasses.h"
#include "uDbgIntf.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uRepObj.h"
#include "uSync.h"

namespace {

constexpr const char* kClient = "Client";
const char* const kDefaultStorageDLL = "QbStg10.dll";
const char* const kDefaultProxyDLL = "QbProxy10.dll";
// The name the settings give the provider program, and ours.
const char* const kWindowsProviderName = "QbProv10";
const char* const kProviderName = "qbprovider";
// How often the provider's window is looked for while it starts.
constexpr int kProviderPollMs = 200;
const char* const kGuardCaption = "Opakované spuštění";
const char* const kGuardText =
    "Pokus o opakované spuštění stejné jednouživatelské\r\nverze systému ZEDA K7.\r\n\r\n"
    "Po stisku tlačítka bude aplikace ukončena.";
const char* const kGuardToolText =
    "Pokus o opakované spuštění stejné jednouživatelské verze systému ZEDA K7: úložiště %s "
    "už používá jiný program. Program končí.";
// Longer guard names keep their last characters, as object names are limited.
constexpr std::size_t kGuardNameLength = 260;
// The system error code of a provider that refuses this client's version.
constexpr HRESULT kIncompatibleVersion = 1829;

// The interfaces whose calls the remote client carries, each with its proxy class.
struct TProxyPair {
  GUID InterfaceID;
  GUID ProxyClassID;
};
constexpr TProxyPair kProxies[] = {
    {IID_IUnknown, {0x8058C821, 0x39BA, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    // The provider's manager object.
    {{0x1934DA81, 0x59B2, 0x11D1, {0x98, 0xCE, 0x00, 0xA0, 0x24, 0x9F, 0xD2, 0x61}},
     {0x9BFD1E22, 0x3963, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {{0xE89618C0, 0xAECB, 0x11D1, {0xAA, 0xE2, 0x00, 0x40, 0x95, 0x45, 0x2B, 0x84}},
     {0x8058C823, 0x39BA, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {IID_IQbComLocks, {0x8058C825, 0x39BA, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {IID_IQbComStorage, {0x8058C827, 0x39BA, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {{0x1C2ADEA1, 0x59D6, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}},
     {0xDE89C661, 0x3A55, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {{0x1C2ADEA4, 0x59D6, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}},
     {0xDE89C663, 0x3A55, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
    {{0x1C2ADEA6, 0x59D6, 0x11D1, {0xBB, 0x67, 0x00, 0x20, 0xAF, 0xF9, 0x25, 0x37}},
     {0xDE89C665, 0x3A55, 0x11D5, {0xA0, 0xBB, 0x00, 0x10, 0x60, 0x90, 0x27, 0x21}}},
};

// The unit's process state, made by its start and freed by its end. The
// settings and the executable's name are written at start only.
struct TManagerState {
  std::string ExeName;
  TQbManagerSettings Settings;
  // The libraries in Settings are looked for at the settings' first use,
  // not at every program's start (most programs never load one).
  std::once_flag LibrariesFound;
  std::unique_ptr<TQbDebugger> Debugger;
  std::unique_ptr<TQbThreadCollection> ClassCache;
  std::unique_ptr<TQbThreadCollection> Libraries;
  std::unique_ptr<TThreadStringList> OpenObjects;
  ComPtr<TInterfaceList> InterfaceBoard;
  ComPtr<TInterfaceList> StorageBuffer;
  // Made under the class cache's lock when the storage class first enters it.
  std::unique_ptr<TQbMutex> Guard;
  // The provider's manager object, logged on; made by the first remote
  // creation, and again when the connection it lives in (ProviderSession of
  // ProviderSocket) has ended: the provider drops a connection's logon and
  // objects with it.
  std::mutex ProviderLock;
  ComPtr<IQbProviderManager> ProviderManager;
  TDCOMClientSocket* ProviderSocket = nullptr;
  uint64_t ProviderSession = 0;
};
std::unique_ptr<TManagerState> gState;

std::string gExeNameForTesting;

TQbManagerSettings iReadManagerSettings(const std::string& exeName);
void iFindLibraries(TQbManagerSettings& settings);
std::atomic<TDllGetClassObject> gInProcessHook{nullptr};

// Why this thread's last creation failed, where its result code cannot say
// it: the error of a class lookup other than a missing registration, and the
// library that did not load with the loader's reason. QbNewObject raises them.
thread_local std::exception_ptr tLookupFailure;
struct TLoadFailure {
  std::string Library;
  std::string Reason;
};
thread_local TLoadFailure tLoadFailure;

// Holds a thread collection's lock for a scope.
class TCollectionLock {
public:
  explicit TCollectionLock(TQbThreadCollection& owner) : FOwner(owner), FList(owner.Lock()) {}
  ~TCollectionLock() { FOwner.Unlock(); }
  TCollectionLock(const TCollectionLock&) = delete;
  TCollectionLock& operator=(const TCollectionLock&) = delete;
  TQbCollection* operator->() const { return FList; }

private:
  TQbThreadCollection& FOwner;
  TQbCollection* FList;
};

TManagerState& State() {
  if (!gState) throw EInvalidOperation("The object manager is not started");
  return *gState;
}

// ---- Settings ---------------------------------------------------------------

std::string iGetDefaultProviderName(int32_t type) {
  switch (type) {
    case 1: return "QbSvc10.exe";
    case 2: return "ZK7Srv10";
    case 3: return "ZK7SrvX10";
    default: return "QbProv10.exe";
  }
}

// Settings written for Windows name programs with ".exe": when that file is
// missing and the one without the extension exists, that one is meant; the
// provider QbProv10.exe is our qbprovider.
std::string iProgramFile(const std::string& path) {
  if (FileExists(path) || !SameText(ExtractFileExt(path), ".exe")) return path;
  std::string bare = ChangeFileExt(ExtractFileName(path), "");
  if (SameText(bare, kWindowsProviderName)) bare = kProviderName;
  const std::string mapped = ExtractFilePath(path) + bare;
  return FileExists(mapped) ? mapped : path;
}

// ---- Class lookup -------------------------------------------------------------

bool IsSpecialClass(const GUID& classID) {
  return QbCompareGUIDs(classID, CLSID_QbComStorage) || QbCompareGUIDs(classID, CLSID_QbComLocks);
}

// Fills the bucket from the class's registration in the configuration
// repository; a class without one raises 1702.
void iReadClassRegistration(const GUID& classID, TQbClassBucket& bucket) {
  TQbClassDescriptor descriptor;
  if (!descriptor.Open(classID, omRead)) throw QbError(QbErrClassNotInRepository, 2);
  bucket.Internal = descriptor.Internal();
  bucket.Remote = descriptor.Remote();
  bucket.Library = QbGetFilePath(descriptor.Path());
}

// The store the guard protects: the one the storage library opens by
// default when it says so, else StorageFile beside the program.
std::string iGuardedStore(const TManagerState& state) {
  const TQbManagerSettings& settings = state.Settings;
  // The program serving its own classes, or a library that is not there,
  // has nothing to say.
  if (settings.Server.StorageDLL != state.ExeName && LibraryFileExists(settings.Server.StorageDLL)) {
    try {
      const TQbDllBucket* library = TQbDllBucket::CreateBucket(settings.Server.StorageDLL);
      const auto store = reinterpret_cast<TQbGetDefaultStore>(GetProcAddress(library->Handle, QbGetDefaultStoreName));
      std::string name;
      if (store && store(&name) == S_OK && !name.empty()) return name;
    } catch (const Exception&) {
      // A library that does not load is reported by the creation itself.
    }
  }
  return QbGetFullPath(settings.Server.StorageFile, settings.ApplicationFolder);
}

// Stops a second process from opening the same local storage.
void iCheckSingleInstance(TManagerState& state, const std::string& key) {
  const TQbManagerSettings& settings = state.Settings;
  if (!settings.Server.CheckSingleInstance || key != QbPackGUID(CLSID_QbComStorage) || !settings.IsSelfProvider)
    return;
  const std::string store = iGuardedStore(state);
  std::string name = store;
  if (name.size() > kGuardNameLength) name = QbRight(name, static_cast<int32_t>(kGuardNameLength));
  std::replace(name.begin(), name.end(), PathDelim, '_');
  if (!state.Guard) state.Guard = std::make_unique<TQbMutex>(name);
  if (state.Guard->Get(0)) return;
  // A command line has no button to press.
  if (QbProgramKind() == TQbProgramKind::CommandLineTool) {
    QbShowMessage(kGuardCaption, Format(kGuardToolText, {store}), 0, false);
    ExitProcess(1);
  }
  QbShowMessage(kGuardCaption, kGuardText, 0, false);
  ExitProcess(0);
}

// ---- Creation -------------------------------------------------------------------

// Makes sure the provider on this computer runs: type 0 is started as a
// program and found by its window, type 1 as a service. False when the
// window does not come in time.
bool iStartProvider(const TQbManagerSettings& settings) {
  const TQbServerSettings& server = settings.Server;
  if (!QbIsLocalComputerName(settings.Client.ServerName)) return true;
  if (server.ProviderType == 1) {
    const std::string service = QbProviderNTServiceName();
    if (!QbIsNTServiceRunning(service)) QbStartNTService(service);
    return true;
  }
  if (server.ProviderType != 0 || FindWindow(QbProviderWindowClass) != 0) return true;
  // Without the program no window will come: the creation fails at once.
  if (!FileExists(server.ProviderEXE)) return false;
  // The provider outlives the client that starts it: it gets a session of its
  // own and none of the client's descriptors, so that the client's pipe or
  // terminal neither waits for it nor takes it down.
  if (!StartDetachedProcess({server.ProviderEXE}, QbProviderLogFile())) return false;
  // The provider shows its window once it listens, so it can be used at once.
  for (int waited = 0; waited < QbProviderStartTimeout; waited += kProviderPollMs) {
    if (FindWindow(QbProviderWindowClass) != 0) return true;
    Sleep(kProviderPollMs);
  }
  return FindWindow(QbProviderWindowClass) != 0;
}

// The provider manager, started, reached and logged on at the first call
// and after its session ended.
HRESULT iConnectProvider(TManagerState& state, ComPtr<IQbProviderManager>& manager) {
  std::lock_guard<std::mutex> lock(state.ProviderLock);
  if (state.ProviderManager && state.ProviderSocket->Alive(state.ProviderSession)) {
    manager = state.ProviderManager;
    return S_OK;
  }
  state.ProviderManager = nullptr;
  try {
    if (!iStartProvider(state.Settings)) return REGDB_E_READREGDB;
    ComPtr<IQbProviderManager> made;
    if (QbDOCreateInstance(CLSID_QbProviderManager, IID_IQbProviderManager, made.ReleaseAndGetVoidAddress()) !=
            TDCOMClientManager::Created ||
        !made)
      return REGDB_E_READREGDB;
    // A refused logon leaves no reference, so the next creation logs on anew.
    const HRESULT hr = made->Logon(QbGetUserName(), QbGetComputerName(), QbGetVersionString());
    if (hr == DO_E_VERSIONREFUSED) return kIncompatibleVersion;
    if (hr != S_OK) return REGDB_E_READREGDB;
    state.ProviderManager = made;
    state.ProviderSocket = QbDOServerSocket();
    // The session the manager was made in: the logon just went through it.
    state.ProviderSession = state.ProviderSocket->Session();
    manager = made;
    return S_OK;
  } catch (...) {
    return REGDB_E_READREGDB;
  }
}

// Creation by the provider process.
HRESULT iCreateRemoteInstance(TManagerState& state, const GUID& classID, const GUID& interfaceID, void** obj) {
  ComPtr<IQbProviderManager> manager;
  const HRESULT connected = iConnectProvider(state, manager);
  if (connected != S_OK) return connected;
  ComPtr<IUnknown> object;
  const HRESULT hr = manager->CreateObject(classID, &object);
  if (hr == DO_E_DISCONNECTED) {
    // Whatever ended the session, the next creation makes a new one.
    std::lock_guard<std::mutex> lock(state.ProviderLock);
    if (state.ProviderManager == manager) state.ProviderManager = nullptr;
  }
  if (hr != S_OK) return hr;
  if (!object) return E_UNEXPECTED;
  // An empty reference reported as success would only fail later.
  return object->QueryInterface(interfaceID, obj) == S_OK ? S_OK : E_NOINTERFACE;
}

HRESULT iCreateLocalInstance(TManagerState& state, const TQbClassBucket& bucket, const GUID& classID,
                             const GUID& interfaceID, void** obj) {
  ComPtr<IQbClassFactory> factory;
  HRESULT hr;
  if (bucket.Library == state.ExeName) {
    const TDllGetClassObject hook = gInProcessHook.load();
    if (!hook) return CO_E_NOTINITIALIZED;
    hr = hook(classID, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress());
  } else {
    // The library stays locked until its factory is had, so that no other
    // thread unloads it in between; a library's DllGetClassObject therefore
    // must not create objects through the manager.
    TCollectionLock libraries(*state.Libraries);
    TQbDllBucket* library;
    try {
      library = TQbDllBucket::CreateBucket(bucket.Library);
    } catch (...) {
      return CO_E_DLLNOTFOUND;
    }
    hr = library->GetClassObject(classID, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress());
  }
  if (hr == S_OK) hr = factory ? factory->CreateInstance(nullptr, interfaceID, obj) : E_UNEXPECTED;
  return hr;
}

void FreeUnusedLibraries(TQbThreadCollection& libraries) {
  TCollectionLock list(libraries);
  bool deleted = true;
  while (deleted) {
    deleted = false;
    for (int32_t i = 0; i < list->GetCount();) {
      if (static_cast<TQbDllBucket*>(list->GetBucket(i))->CanUnloadNow() == S_OK) {
        list->Delete(i);
        deleted = true;
      } else {
        ++i;
      }
    }
  }
}

// ---- Start and end -----------------------------------------------------------

void InitializeManager(TManagerState& state) {
  state.Settings = iReadManagerSettings(state.ExeName);
  state.ClassCache = std::make_unique<TQbThreadCollection>(&TQbClassCache::ClassRec);
  state.Libraries = std::make_unique<TQbThreadCollection>(&TQbSortedCollection::ClassRec);
  state.OpenObjects = std::make_unique<TThreadStringList>();
}

void FinalizeManager(TManagerState& state) {
  CheckObjectCounts();
  state.OpenObjects.reset();
  state.Libraries.reset();
  state.ClassCache.reset();
}

void InitializeInterfaceBoard(TManagerState& state) { state.InterfaceBoard = new TInterfaceList; }

void FinalizeInterfaceBoard(TManagerState& state) { state.InterfaceBoard = nullptr; }

}  // namespace

// ---- Settings -------------------------------------------------------------------

const TQbManagerSettings& QbManagerSettings() {
  static const TQbManagerSettings defaults;
  if (!gState) return defaults;
  std::call_once(gState->LibrariesFound, [] { iFindLibraries(gState->Settings); });
  return gState->Settings;
}

bool IsSelfProvider() { return QbManagerSettings().IsSelfProvider; }

TQbManagerSettings QbReadManagerSettings(const std::string& exeName) {
  TQbManagerSettings settings = iReadManagerSettings(exeName);
  iFindLibraries(settings);
  return settings;
}

namespace {

// The full paths of the storage and proxy libraries in place of their names.
void iFindLibraries(TQbManagerSettings& settings) {
  TQbServerSettings& server = settings.Server;
  TQbClientSettings& client = settings.Client;
  server.StorageDLL = QbGetLibraryPath(DefaultString(server.StorageDLL, kDefaultStorageDLL), settings.ApplicationFolder);
  client.ProxyDLL = QbGetLibraryPath(DefaultString(client.ProxyDLL, kDefaultProxyDLL), settings.ApplicationFolder);
}

// The settings as QbReadManagerSettings returns them, with the libraries as named.
TQbManagerSettings iReadManagerSettings(const std::string& exeName) {
  TQbManagerSettings settings;
  settings.ApplicationFolder = ExtractFilePath(exeName);
  QbReadSettings(settings.ApplicationFolder, settings);

  const std::string computer = QbGetComputerName();
  TQbClientSettings& client = settings.Client;
  TQbServerSettings& server = settings.Server;
  const std::string folder = settings.ApplicationFolder;
  client.ServerName = DefaultString(client.ServerName, computer);
  server.ProviderEXE =
      QbGetFullPath(DefaultString(server.ProviderEXE, iGetDefaultProviderName(server.ProviderType)), folder);
  server.ProviderEXE = iProgramFile(server.ProviderEXE);
  if (QbIsBlank(server.StorageFile)) server.StorageFile = "Storage";

  // The first switch of these that is given decides.
  std::string switched;
  for (const char* name : {"LOCAL", "REMOTE", "SELFREMOTE"})
    if (switched.empty() && QbFindCmdLineSwitch(name)) switched = name;
  if (!switched.empty()) {
    client.Local = switched == "LOCAL";
    if (switched == "SELFREMOTE") client.ServerName = computer;
    settings.Origins[QbFindSetting(kClient, "Local") - QbSettings().data()] = "command line -" + switched;
  }
  if (client.Local) {
    client.ServerName = computer;
    server.ProviderEXE = exeName;
  }

  settings.IsSelfProvider = AnsiSameText(server.ProviderEXE, exeName) && QbIsLocalComputerName(client.ServerName);
  return settings;
}

}  // namespace

std::string DefaultString(const std::string& value, const std::string& defaultValue) {
  return value.empty() ? defaultValue : value;
}

std::string QbGetLibraryPath(const std::string& name, const std::string& folder) {
  const std::string beside = QbGetFullPath(name, folder);
  if (ExtractFilePath(name).empty() && !LibraryFileExists(beside)) {
    const std::string installed = QbGetFullPath(name, QbPluginFolder());
    if (LibraryFileExists(installed)) return installed;
  }
  return beside;
}

std::string QbProviderLogFile() {
  std::string state = GetEnvVar("XDG_STATE_HOME");
  if (state.empty() || state[0] != PathDelim) {
    const std::string home = GetHomeDir();
    if (home.empty()) return "/dev/null";
    state = IncludeTrailingPathDelimiter(home) + ".local/state";
  }
  const std::string folder = IncludeTrailingPathDelimiter(state) + "quorb";
  return MakeFolders(folder, 0700) ? folder + "/qbprovider.log" : "/dev/null";
}

std::string QbPluginFolder() { return QUORB_PLUGIN_DIR "/"; }

std::string QbProviderNTServiceName() { return "ZEDAK7AppServer" + QbManagerSettings().Server.ServiceNameSuffix; }

bool QbIsLocalComputerName(const std::string& name) {
  if (AnsiSameText(name, QbGetComputerName()) || AnsiSameText(name, "LocalHost") || name == "127.0.0.1")
    return true;
  if (!IsIP(name)) return false;
  const std::string address = ResolveHost(QbGetComputerName());
  return !address.empty() && AnsiSameText(name, address);
}

// ---- Process-wide objects ---------------------------------------------------------

TThreadStringList* QbOpenObjectList() { return gState ? gState->OpenObjects.get() : nullptr; }

std::string QbStayOpenMessage(uint32_t count) {
  const std::string start = "dosud otevřen";
  if (count == 1) return start + " 1 objekt";
  if (count >= 2 && count <= 4) return start + "y " + std::to_string(count) + " objekty";
  return start + "o " + std::to_string(count) + " objektů";
}

void CheckObjectCounts() {
  TThreadStringList* open = QbOpenObjectList();
  TQbDebugger* general = QbGeneralDebugger();
  if (!open || !general) return;
  TStringList* list = open->LockList();
  try {
    for (int i = 0; i < list->Count(); ++i) {
      const uint32_t count = QbObjectCountOf(list->Objects(i));
      if (count != 0) general->SendError("Třída " + list->Strings(i) + ": " + QbStayOpenMessage(count));
    }
  } catch (...) {
    open->UnlockList();
    throw;
  }
  open->UnlockList();
}

TInterfaceList* QbInterfaceBoard() { return gState ? gState->InterfaceBoard.get() : nullptr; }

TInterfaceList* QbStorageBuffer() { return gState ? gState->StorageBuffer.get() : nullptr; }

void QbFinalizeApp() {
  if (!gState) return;
  gState->StorageBuffer = nullptr;
  {
    std::lock_guard<std::mutex> lock(gState->ProviderLock);
    gState->ProviderManager = nullptr;
  }
  QbFreeUnusedLibraries();
}

// ---- Buckets ----------------------------------------------------------------------

QB_IMPLEMENT_BUCKET_CLASS(TQbClassBucket)

TQbClassBucket::TQbClassBucket(const TTaggedValue& value) : TQbBucket(value) {}

TQbClassBucket::TQbClassBucket(const std::string& key, const TTaggedValue& value) : TQbBucket(key, value) {}

TQbClassBucket* TQbClassBucket::CreateBucket(const GUID& classID) {
  TManagerState& state = State();
  TCollectionLock cache(*state.ClassCache);
  std::string key = QbPackGUID(classID);
  if (TQbBucket* found = cache->ItemByKey(key)) return static_cast<TQbClassBucket*>(found);
  auto bucket = std::make_unique<TQbClassBucket>(TTaggedValue::AnsiString(&key));
  if (IsSpecialClass(classID)) {
    bucket->Internal = true;
    bucket->Remote = true;
    bucket->Library = QbManagerSettings().Server.StorageDLL;
  } else {
    iReadClassRegistration(classID, *bucket);
  }
  if (cache->Add(bucket.get()) < 0) return static_cast<TQbClassBucket*>(cache->ItemByKey(key));
  return bucket.release();
}

QB_IMPLEMENT_COLLECTION_CLASS(TQbClassCache)

int32_t TQbClassCache::Add(TQbBucket* bucket) {
  if (gState) iCheckSingleInstance(*gState, bucket->GetKey());
  return TQbSortedCollection::Add(bucket);
}

QB_IMPLEMENT_BUCKET_CLASS(TQbDllBucket)

TQbDllBucket::TQbDllBucket(const TTaggedValue& value) : TQbBucket(value) {}

TQbDllBucket::TQbDllBucket(const std::string& key, const TTaggedValue& value) : TQbBucket(key, value) {}

TQbDllBucket::~TQbDllBucket() {
  if (Handle) FreeLibrary(Handle);
}

TQbDllBucket* TQbDllBucket::CreateBucket(const std::string& libraryPath) {
  TCollectionLock libraries(*State().Libraries);
  if (TQbBucket* found = libraries->ItemByKey(libraryPath)) return static_cast<TQbDllBucket*>(found);
  std::string reason;
  const HMODULE handle = LoadLibrary(libraryPath, &reason);
  if (!handle) {
    tLoadFailure = {libraryPath, reason};
    throw QbError::CreateFmt(QbErrLibraryLoad, 2, {libraryPath, reason});
  }
  std::string key = libraryPath;
  auto bucket = std::make_unique<TQbDllBucket>(TTaggedValue::AnsiString(&key));
  bucket->Handle = handle;
  bucket->GetClassObjectEntry = reinterpret_cast<TDllGetClassObject>(GetProcAddress(handle, DllGetClassObjectName));
  bucket->CanUnloadNowEntry = reinterpret_cast<TDllCanUnloadNow>(GetProcAddress(handle, DllCanUnloadNowName));
  libraries->Add(bucket.get());
  return bucket.release();
}

HRESULT TQbDllBucket::GetClassObject(const GUID& classID, const GUID& interfaceID, void** obj) const {
  if (!GetClassObjectEntry) return CLASS_E_CLASSNOTAVAILABLE;
  return GetClassObjectEntry(classID, interfaceID, obj);
}

HRESULT TQbDllBucket::CanUnloadNow() const { return CanUnloadNowEntry ? CanUnloadNowEntry() : S_FALSE; }

TQbThreadCollection* QbClassCache() { return gState ? gState->ClassCache.get() : nullptr; }

TQbThreadCollection* QbLibraryCollection() { return gState ? gState->Libraries.get() : nullptr; }

// ---- Creation -----------------------------------------------------------------------

HRESULT QbCreateInstance(const GUID& classID, const GUID& interfaceID, void** obj) {
  if (!obj) return E_POINTER;
  *obj = nullptr;
  if (!gState) return CO_E_NOTINITIALIZED;
  try {
    TManagerState& state = *gState;
    TQbClassBucket* bucket;
    try {
      bucket = TQbClassBucket::CreateBucket(classID);
    } catch (const EAbort&) {
      tLookupFailure = std::current_exception();
      return CO_E_APPSINGLEUSE;
    } catch (const QbError& e) {
      if (e.ErrorCode() != QbErrClassNotInRepository) tLookupFailure = std::current_exception();
      return REGDB_E_CLASSNOTREG;
    } catch (...) {
      tLookupFailure = std::current_exception();
      return REGDB_E_CLASSNOTREG;
    }
    if (bucket->Remote && !state.Settings.IsSelfProvider) return iCreateRemoteInstance(state, classID, interfaceID, obj);
    return iCreateLocalInstance(state, *bucket, classID, interfaceID, obj);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

void QbNewObject(void** obj, const GUID& classID, const GUID& interfaceID) {
  if (QbIsNullGUID(classID)) throw QbError(QbErrNullClassId, 2);
  tLookupFailure = nullptr;
  tLoadFailure = {};
  const HRESULT hr = QbCreateInstance(classID, interfaceID, obj);
  switch (hr) {
    case S_OK: return;
    case kIncompatibleVersion: throw QbError(QbErrProviderVersion, 2);
    case E_NOINTERFACE: throw QbError(QbErrNoInterface, 2);
    case REGDB_E_READREGDB: throw QbError(QbErrProviderUnavailable, 2);
    case REGDB_E_CLASSNOTREG:
      // A registration that cannot be read says what is wrong with it.
      if (tLookupFailure) std::rethrow_exception(std::exchange(tLookupFailure, nullptr));
      throw QbError::CreateFmt(QbErrClassNotRegistered, 2, {QbPackGUID(classID)});
    case CO_E_APPSINGLEUSE:
      if (tLookupFailure) std::rethrow_exception(std::exchange(tLookupFailure, nullptr));
      throw EAbort();
    case CO_E_DLLNOTFOUND:
      throw QbError::CreateFmt(QbErrClassLibraryLoad, 2,
                               {QbPackGUID(classID), tLoadFailure.Library, tLoadFailure.Reason});
    default: QbOleCheck(hr);
  }
}

void QbOleCheck(HRESULT hr) {
  if (hr != 0) throw QbOleError(QbErrOleCall, 2, hr);
}

TDllGetClassObject QbSetInProcessClassObjectHook(TDllGetClassObject hook) { return gInProcessHook.exchange(hook); }

void QbFreeUnusedLibraries() {
  if (gState && gState->Libraries) FreeUnusedLibraries(*gState->Libraries);
}

void QbFreeAllLibraries() {
  if (gState && gState->Libraries) gState->Libraries->Clear();
}

// ---- The unit ---------------------------------------------------------------------------

void uObjects_Initialization() {
  if (gState) return;
  auto state = std::make_unique<TManagerState>();
  state->ExeName = gExeNameForTesting.empty() ? QbGetDLLName(0) : gExeNameForTesting;
  state->Debugger = std::make_unique<TQbDebugger>("uObjects", "Object Manager");
  InitializeManager(*state);
  InitializeInterfaceBoard(*state);
  state->StorageBuffer = new TInterfaceList;
  if (TInterfaceProxyRepository* proxies = QbInterfaceProxyRepository())
    for (const TProxyPair& pair : kProxies) proxies->RegisterProxyObject(pair.InterfaceID, pair.ProxyClassID);
  gState = std::move(state);
}

void uObjects_Finalization() {
  if (!gState) return;
  TManagerState& state = *gState;
  QbFinalizeApp();
  FinalizeInterfaceBoard(state);
  FinalizeManager(state);
  QbFreeAllLibraries();
  gState.reset();
}

void QbSetManagerExeNameForTesting(const std::string& fileName) { gExeNameForTesting = fileName; }

int32_t QbSetLockTimeoutForTesting(int32_t milliseconds) {
  State();
  return std::exchange(gState->Settings.Server.LockTimeout, milliseconds);
}
