// The object manager: turns a class identifier into a live object, from a
// class library on this computer or from the provider process. At start it
// reads the manager settings (QUORB.CFG beside the executable, else the
// registry), applies the switches LOCAL, REMOTE and SELFREMOTE and decides
// whether this process is its own provider; it keeps the class cache, the
// loaded libraries, the open-object counts and the pool of idle storages, and
// releases them in a fixed order at the end.
//
// Threads: the settings are written at start only and read from any thread.
// QbCreateInstance and QbNewObject may be called from any thread: the class
// cache and the library collection each have a re-entrant lock, taken in that
// order (the library collection's lock is never held while the class cache's
// is asked for).
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

#include "ComBase.h"
#include "Library.h"
#include "iQuorbBase.h"
#include "uContain.h"
#include "uMixFunc.h"
#include "uSettings.h"

QUORB_BEGIN_API

namespace platform {
class TInterfaceList;
}  // namespace platform
class TThreadStringList;

// ---- Settings -------------------------------------------------------------

// The [Client] section. The defaults, ranges and meanings of these members
// are in the setting table (uSettings); a TQbManagerSettings starts with the
// defaults.
struct TQbClientSettings {
  bool Local{};
  // The provider's host; this computer's name when the value read is empty.
  std::string ServerName;
  int32_t ServerNotificationInterval{};
  int32_t RecvBufferSize{};
  int32_t SendBufferSize{};
  int32_t CompressionLevel{};
  int32_t MinSizeForCompression{};
  int32_t SocketBufferSize{};
  int32_t RecvTimeout{};
  // Full path of the library of the proxy classes.
  std::string ProxyDLL;
};

// The [Server] section. Most of it only matters to the provider programs and
// is read and kept here for them; Port is the one the client connects to.
struct TQbServerSettings {
  int32_t ProviderType{};
  // Full path; the provider type's default program when none is read.
  std::string ProviderEXE;
  // Full path of the library of the storage and lock classes.
  std::string StorageDLL;
  // As read; "Storage" when blank. Names the single-instance guard.
  std::string StorageFile;
  bool CheckSingleInstance{};
  int32_t MaxOpenedUnusedConnections{};
  int32_t UnusedConnectionLifeTime{};
  int32_t SocketBufferSize{};
  int32_t ClientInactivityTime{};
  int32_t Port{};
  int32_t SerializeServerPersistence{};
  std::string Locale;
  int32_t CompressionLevel{};
  int32_t MinSizeForCompression{};
  std::string ServiceNameSuffix;
  int32_t RecvTimeout{};
  std::string ListenAddress;
  std::string AllowedClients;
  std::string AllowedUsers;
  int32_t MaxConnections{};
  // Every storage back end takes its named locks with this wait.
  int32_t LockTimeout{};
  bool AllowClassRegistration{};
  std::string TrustedLibraryFolders;
  int32_t LogonTimeout{};
  int32_t MaxSilentConnections{};
  int32_t MaxConnectionsPerPeer{};
  int32_t SendTimeout{};
  int32_t DecodeBudget{};
  int32_t ShutdownGrace{};
};

// The [Security] section.
struct TQbSecuritySettings {
  // Scrambles the protected texts the repository keeps (a connection's
  // password). An installation that sets its own keeps its texts from
  // anyone holding only the built-in key.
  TQbScrambleKey ScrambleKey{};
};

struct TQbManagerSettings {
  TQbManagerSettings() { QbApplySettingDefaults(*this); }

  TQbClientSettings Client;
  TQbServerSettings Server;
  TQbSecuritySettings Security;
  // The running executable's folder with its trailing delimiter.
  std::string ApplicationFolder;
  // This process is the provider that the settings name: every class is then
  // created from its library, and the single-instance guard is armed.
  bool IsSelfProvider = false;
  // Where each setting of QbSettings() was read, in its order.
  TQbSettingOrigins Origins;
};

// The settings read at the manager's start; the built-in defaults (no
// derived values) while the manager is not started. The storage and proxy
// libraries are looked for on the disk at the first call, not at the start.
const TQbManagerSettings& QbManagerSettings();
bool IsSelfProvider();

// The settings for the executable exeName, as the manager's start reads them
// (QbReadSettings on its folder), then the command-line switches. A value
// that cannot be read or lies outside its range raises (ERegistryException
// for a registry value of another type).
TQbManagerSettings QbReadManagerSettings(const std::string& exeName);

// value when it is not empty, else defaultValue.
std::string DefaultString(const std::string& value, const std::string& defaultValue);
// "ZEDAK7AppServer" followed by ServiceNameSuffix.
std::string QbProviderNTServiceName();
// The full path of a library named in the settings: a name without a folder
// is looked for beside the program (folder), then among the installed
// plugins; a name found in neither place stays beside the program.
std::string QbGetLibraryPath(const std::string& name, const std::string& folder);
// The folder of the installed plugins (<libdir>/quorb).
std::string QbPluginFolder();
// Where a provider that a client starts writes its log:
// $XDG_STATE_HOME/quorb/qbprovider.log (~/.local/state when that variable
// holds no absolute path), its folder made with mode 0700; /dev/null when
// there is no such place.
std::string QbProviderLogFile();
// This computer's name (in any case), "LocalHost", "127.0.0.1", or a dotted
// address that this computer's name resolves to.
bool QbIsLocalComputerName(const std::string& name);

// ---- Process-wide objects ---------------------------------------------------

// The open-object list: class names, each with the number of its live
// objects in the string's object slot. The end of the manager reports every
// class whose count is not 0 through the general debugger.
TThreadStringList* QbOpenObjectList();
inline TObject* QbObjectCountSlot(uint32_t count) {
  return reinterpret_cast<TObject*>(static_cast<uintptr_t>(count));
}
inline uint32_t QbObjectCountOf(const TObject* slot) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot));
}
// "dosud otevřen 1 objekt", "dosud otevřeny 3 objekty", "dosud otevřeno 7 objektů".
std::string QbStayOpenMessage(uint32_t count);
// Sends "Třída <name>: <QbStayOpenMessage>" as an error of the general
// debugger for every class of the open-object list with a count.
void CheckObjectCounts();

// An empty interface list kept for framework users.
TInterfaceList* QbInterfaceBoard();
// The pool of idle repository storages; null after QbFinalizeApp.
TInterfaceList* QbStorageBuffer();
// Frees the storage buffer (releasing every pooled storage), releases the
// provider manager and unloads the libraries that report they can be
// unloaded. The manager's end calls it.
void QbFinalizeApp();

// ---- Instance creation ------------------------------------------------------

// One class the process has looked up, keyed by its packed class identifier.
class TQbClassBucket : public TQbBucket {
  QB_BUCKET_CLASS(TQbClassBucket)
public:
  explicit TQbClassBucket(const TTaggedValue& value);
  TQbClassBucket(const std::string& key, const TTaggedValue& value);

  // The class's bucket from the class cache; a class seen for the first time
  // is looked up and added (which runs the single-instance guard for the
  // storage class). The storage and lock classes are never looked up: their
  // library is StorageDLL. A class without registration raises 1702. Buckets
  // stay in the cache until the manager ends.
  static TQbClassBucket* CreateBucket(const GUID& classID);

  bool Internal = false;
  // The provider creates the instances (unless this process is the provider).
  bool Remote = false;
  // Full path of the library that serves the class.
  std::string Library;
};

// The class cache's collection: a sorted collection whose Add guards against
// a second process on the same local storage. When another process holds the
// guard, the error box "Opakované spuštění" is shown and the process ends at
// once, with exit code 1 for a command-line tool and 0 otherwise.
class TQbClassCache : public TQbSortedCollection {
  QB_COLLECTION_CLASS(TQbClassCache)
public:
  int32_t Add(TQbBucket* bucket) override;
};

// One loaded library, keyed by its path; destroying the bucket unloads it.
class TQbDllBucket : public TQbBucket {
  QB_BUCKET_CLASS(TQbDllBucket)
public:
  explicit TQbDllBucket(const TTaggedValue& value);
  TQbDllBucket(const std::string& key, const TTaggedValue& value);
  ~TQbDllBucket() override;

  // The library's bucket from the library collection, loading the library
  // the first time; a library that cannot be loaded raises 1701.
  static TQbDllBucket* CreateBucket(const std::string& libraryPath);

  // The library's DllGetClassObject; CLASS_E_CLASSNOTAVAILABLE without it.
  HRESULT GetClassObject(const GUID& classID, const GUID& interfaceID, void** obj) const;
  // The library's DllCanUnloadNow; S_FALSE without it.
  HRESULT CanUnloadNow() const;

  HMODULE Handle = nullptr;
  TDllGetClassObject GetClassObjectEntry = nullptr;
  TDllCanUnloadNow CanUnloadNowEntry = nullptr;
};

// The class cache (of TQbClassCache) and the library collection; null while
// the manager is not started.
TQbThreadCollection* QbClassCache();
TQbThreadCollection* QbLibraryCollection();

// Creates an instance of the class and asks it for the interface. Never
// raises; the result is S_OK or what went wrong: CO_E_APPSINGLEUSE (an abort
// while finding the class), REGDB_E_CLASSNOTREG (no registration),
// CO_E_NOTINITIALIZED (the class is served by the executable itself and no
// in-process hook is set, or the manager is not started), CO_E_DLLNOTFOUND
// (its library cannot be loaded), REGDB_E_READREGDB (the provider cannot be
// reached), 1829 (the provider refuses this client's version), E_NOINTERFACE
// (a remote object without the interface), the library's, factory's or
// provider's own result, or E_UNEXPECTED.
HRESULT QbCreateInstance(const GUID& classID, const GUID& interfaceID, void** obj);
// As QbCreateInstance, raising instead: 1708 for the null class identifier,
// 1709, 1707, 1703, 1704, 1705 (both with the packed class identifier), the
// silent EAbort, or QbOleError 0 with any other result.
void QbNewObject(void** obj, const GUID& classID, const GUID& interfaceID);
template <class I>
void QbNewObject(ComPtr<I>& obj, const GUID& classID) {
  QbNewObject(obj.ReleaseAndGetVoidAddress(), classID, I::Iid);
}
// Raises QbOleError 0 (level 2) carrying hr when hr is not 0.
void QbOleCheck(HRESULT hr);

// Serves the classes whose library is the running executable itself. Unset
// unless the application sets it; returns the former hook.
TDllGetClassObject QbSetInProcessClassObjectHook(TDllGetClassObject hook);

// Unloads every library that reports it can be unloaded, pass after pass
// until a pass unloads nothing.
void QbFreeUnusedLibraries();
// Unloads every library.
void QbFreeAllLibraries();

// How long a remote creation waits for the provider's window after starting
// it, in milliseconds; then the provider counts as unreachable.
inline constexpr int32_t QbProviderStartTimeout = 10000;
// The window class by which a running provider is found.
inline constexpr const char* QbProviderWindowClass = "TProviderForm";

// ---- The unit ---------------------------------------------------------------

// Start: the debugger "uObjects", the settings, the class cache, the library
// collection, the open-object list, the interface board, the storage buffer,
// and the eight interface proxies of the remote client. End, in this order:
// QbFinalizeApp, the interface board, the report of objects left open, the
// open-object list, the libraries, the class cache, then the debugger, the
// guard and the settings. Each runs once; a second call does nothing.
void uObjects_Initialization();
void uObjects_Finalization();

// The executable whose folder holds QUORB.CFG, which LOCAL makes the provider
// and whose classes the in-process hook serves: the running program unless
// set ("" restores that). Read at the manager's next start.
void QbSetManagerExeNameForTesting(const std::string& fileName);
// Changes the started manager's LockTimeout, so that a test of refused locks
// need not wait the setting's seconds; returns the value it had.
int32_t QbSetLockTimeoutForTesting(int32_t milliseconds);

QUORB_END_API
