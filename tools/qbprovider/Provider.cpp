/*
 * Serves one client's decoded requests: Handle reads a request from the stream, Answer creates,
 * releases or calls objects, and the reply takes the request's place in the same string stream,
 * with any exception turned into an error reply. Created objects live in FObjects under growing
 * identifiers, and FRoots records the root key each storage is at, so that writes to the class
 * root can be refused. Every create, release and call needs FLoggedOn, except the first manager's
 * creation and its Logon; Logon sets it once the version and user pass the rules. Call dispatches
 * by the interface an object was kept under, and each handler first checks the method and argument
 * count against the method table.
 */
#include "Provider.h"

#include <utility>

#include "DOProtocol.h"
#include "DOWire.h"
#include "Files.h"
#include "uBaseObjects.h"
#include "Format.h"
#include "SysUtils.h"
#include "uError.h"
#include "uObjects.h"
#include "uRepObj.h"

namespace provider {

namespace {

// The provider manager a client creates first: it logs the client on and
// creates objects of the provider's classes for it.
class TProviderManagerObject : public TInterfacedImpl<IQbProviderManager> {
public:
  // Not reached through a session: Call sends every call on an object kept under
  // IID_IQbProviderManager to CallManager, which does the work itself.
  HRESULT CreateObject(const GUID&, IUnknown**) override { return E_NOTIMPL; }
  HRESULT Logon(const std::string&, const std::string&, const std::string&) override { return E_NOTIMPL; }
};

// The table's entry of the interface's method, once args fit it.
const TQbDOMethod& CheckedMethod(const GUID& interfaceID, int32_t method, const std::vector<Variant>& args) {
  // An unknown method or a wrong argument count throws EDOError, so callers may index args up to
  // entry->Args - 1 without more checks.
  const TQbDOMethod* entry = QbFindDOMethod(interfaceID, method);
  if (!entry) throw EDOError(Format("Unknown method %d", {method}));
  if (args.size() != static_cast<std::size_t>(entry->Args))
    throw EDOError(Format("The method takes %d arguments, not %d", {entry->Args, static_cast<int32_t>(args.size())}));
  return *entry;
}

// Catches are tried in order, so EDOError is named before QbError and Exception; anything else,
// standard exceptions included, is reported as Exception.
const char* ExceptionClass(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EDOError&) {
    return "EDOError";
  } catch (const QbError&) {
    return "EQbError";
  } catch (const Exception&) {
    return "Exception";
  } catch (...) {
    return "Exception";
  }
}

std::vector<Variant> CallLocks(IQbComLocks& l, int32_t method, const std::vector<Variant>& a, HRESULT& hr) {
  // Checked before the switch, so a[0] exists for Lock and Unlock; any other method number that
  // passed the check falls to GetLastErrorText.
  CheckedMethod(IID_IQbComLocks, method, a);
  bool granted = false;
  std::string text;
  switch (method) {
    case QbDOLocks::Lock.Number: hr = l.Lock(a[0].AsString(), &granted); return {Variant(granted)};
    case QbDOLocks::Unlock.Number: hr = l.Unlock(a[0].AsString()); return {};
    default: hr = l.GetLastErrorText(&text); return {Variant(text)};
  }
}

}  // namespace

// Runs one index past the end so that the last item is flushed like the others; blank items are
// dropped, e.g. " a ; ,b" gives "a" and "b".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';' || text[i] == ',') {
      item = Trim(item);
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += text[i];
    }
  }
  return items;
}

std::vector<std::string> TrustedFolderList(const std::vector<std::string>& folders) {
  std::vector<std::string> list;
  // The trailing delimiter makes the prefix test in IsInTrustedFolder stop at a folder boundary,
  // so a folder "C:\lib\" does not admit "C:\library\x.dll".
  for (const std::string& folder : folders)
    if (!folder.empty()) list.push_back(IncludeTrailingPathDelimiter(ExpandFileName(folder)));
  return list;
}

bool IsInTrustedFolder(const std::string& library, const std::vector<std::string>& folders) {
  // Compared as normalised text, so that ".." cannot climb out of a folder.
  const std::string path = ExpandFileName(library);
  // The path must be strictly longer than the folder, so the folder itself does not count; a
  // matching prefix then means the library lies in it or beneath.
  for (const std::string& folder : folders)
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) return true;
  return false;
}

std::string DescribeRequest(const TQbDORequest& request) {
  switch (request.Code) {
    case QbDORequestCreate:
      return "create class " + GUIDToString(request.ClassID) + " interface " + GUIDToString(request.InterfaceID);
    case QbDORequestCall:
      return Format("call object %d method %d with %d arguments",
                    {request.ObjectID, request.Method, static_cast<int32_t>(request.Args.size())});
    default: return Format("release object %d", {request.ObjectID});
  }
}

TProviderSession::TProviderSession(const TProviderRules& rules, std::string peer,
                                   std::function<void(const std::string&)> trace, TLogLine log)
    : FRules(rules), FPeer(std::move(peer)), FTrace(std::move(trace)), FLog(std::move(log)) {}

// refusal defaults to true, so only callers that pass false are logged as ordinary lines.
void TProviderSession::Log(const std::string& line, bool refusal) const {
  if (FLog) FLog(FPeer + ": " + line, refusal);
}

TProviderSession::~TProviderSession() { ReleaseAll(); }

void TProviderSession::ReleaseAll() {
  // Objects go in the reverse order of their making, so that a storage
  // outlives the objects made from it.
  while (!FObjects.empty()) FObjects.erase(std::prev(FObjects.end()));
  // FRoots is keyed by raw addresses, so it is emptied once no entry holds those objects.
  FRoots.clear();
}

void TProviderSession::Handle(TObjStream& stream) {
  // Taken before reading, since the same stream later holds the reply.
  const int64_t requestSize = stream.GetSize();
  stream.SetPosition(0);
  std::exception_ptr error;
  // The reply is built in its own stream; its string is moved into the request's stream at the
  // end.
  TObjStream reply(new TQbVariantStream, true, 0);
  try {
    const TQbDORequest request = QbReadDORequest(stream);
    if (FTrace) FTrace(FPeer + ": " + DescribeRequest(request) + Format(" (%d bytes)", {static_cast<int32_t>(requestSize)}));
    Answer(request, reply);
  } catch (...) {
    // Any failure in decoding or answering is kept, so that an error reply can replace whatever
    // Answer had written.
    error = std::current_exception();
  }
  if (error) {
    std::string message = "Unknown error";
    int32_t context = 0;
    // Exception gives message and help context, a standard exception only its text; anything else
    // keeps "Unknown error" and context 0.
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      message = e.Message();
      context = e.HelpContext();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    reply.SetSize(0);
    QbWriteErrorReply(reply, ExceptionClass(error), message, context);
    // A request over the decoding budget is always logged with its size; other errors are logged
    // unless Logon already wrote a refusal line, and the flag is reset for the next request.
    try {
      std::rethrow_exception(error);
    } catch (const EObjStreamBudgetExceeded&) {
      Log(Format("request of %d bytes over the decoding budget: %s", {static_cast<int32_t>(requestSize), message}));
    } catch (...) {
      if (!FErrorLogged) Log("error reply: " + message);
    }
    FErrorLogged = false;
  }
  // The reply takes the request's place without a copy: a read value may be
  // megabytes.
  auto& own = dynamic_cast<TStringStream&>(*stream.Stream());
  own.ReplaceDataString(static_cast<TStringStream&>(*reply.Stream()).TakeDataString());
  stream.SetPosition(0);
  if (FTrace && !error) FTrace(FPeer + Format(": reply (%d bytes)", {static_cast<int32_t>(stream.GetSize())}));
}

// No request reached Handle here, so the line is logged every time and FErrorLogged is not
// consulted; the rewind lets the reply be sent from its start.
void TProviderSession::Refuse(TObjStream& stream, const QbError& error) {
  Log("error reply: " + error.Message());
  stream.SetSize(0);
  QbWriteErrorReply(stream, "EQbError", error.Message(), error.HelpContext());
  stream.SetPosition(0);
}

void TProviderSession::Answer(const TQbDORequest& request, TObjStream& reply) {
  switch (request.Code) {
    case QbDORequestCreate: {
      // The manager may be created before the logon, since it carries the Logon call; a second one
      // is refused until then because FObjects is no longer empty.
      if (request.ClassID == CLSID_QbProviderManager) {
        // Before the logon a client may hold its one manager and nothing else.
        if (!FLoggedOn && !FObjects.empty()) throw EDOError("Log on first");
        ComPtr<IQbProviderManager> manager(new TProviderManagerObject);
        QbWriteCreateReply(reply, Keep(manager.get(), IID_IQbProviderManager));
        return;
      }
      if (!FLoggedOn) throw EDOError("Log on first");
      const ComPtr<IUnknown> object = NewObject(request.ClassID, request.InterfaceID);
      QbWriteCreateReply(reply, Keep(object.get(), request.InterfaceID));
      return;
    }
    case QbDORequestRelease: {
      if (!FLoggedOn) throw EDOError("Log on first");
      // Find throws for an unknown identifier, so releasing an unknown or already released object
      // gets an error reply; the address is only compared afterwards.
      const IUnknown* const object = Find(request.ObjectID).Object.get();
      FObjects.erase(request.ObjectID);
      // The root of a storage no entry holds any more goes with it, so that
      // a new object at the same address starts afresh.
      bool held = false;
      // Another identifier may hold the same address, e.g. after QueryInterface handed it back, so
      // the root stays while any entry holds it.
      for (const auto& [id, entry] : FObjects) held = held || entry.Object.get() == object;
      if (!held) FRoots.erase(object);
      QbWriteCallReply(reply, S_OK, {});
      return;
    }
    default: {
      // Logon checks for calls are made inside Call, since CallManager must accept Logon before
      // FLoggedOn is set.
      TEntry& entry = Find(request.ObjectID);
      HRESULT hr = S_OK;
      std::vector<Variant> values = Call(entry, request.Method, request.Args, hr);
      // A failing HRESULT goes out with no values, so out-parameters filled before the failure
      // never reach the client.
      if (hr != S_OK) values.clear();
      QbWriteCallReply(reply, hr, values);
    }
  }
}

// Storages are counted by scanning the entries, so one obtained through QueryInterface counts too;
// identifiers only grow, and stopping at INT32_MAX keeps FNextID from overflowing.
int32_t TProviderSession::Keep(IUnknown* object, const GUID& interfaceID) {
  if (!object) throw EDOError("The object was not made");
  if (FObjects.size() >= FRules.MaxObjects || FNextID == INT32_MAX) throw EDOError("Too many objects for one client");
  if (interfaceID == IID_IQbComStorage) {
    std::size_t storages = 0;
    for (const auto& [id, entry] : FObjects) storages += entry.InterfaceID == IID_IQbComStorage ? 1 : 0;
    if (storages >= FRules.MaxStorages) throw EDOError("Too many storages for one client");
  }
  const int32_t id = FNextID++;
  FObjects[id] = TEntry{ComPtr<IUnknown>(object), interfaceID};
  return id;
}

TProviderSession::TEntry& TProviderSession::Find(int32_t objectID) {
  const auto found = FObjects.find(objectID);
  if (found == FObjects.end()) throw EDOError(Format("No object %d", {objectID}));
  return found->second;
}

std::vector<Variant> TProviderSession::Call(TEntry& entry, int32_t method, const std::vector<Variant>& args,
                                            HRESULT& hr) {
  // Answered for any kept object whatever its interface; the GUID text is converted before the
  // logon check.
  if (method == QbDOUnknown::QueryInterface.Number) {
    CheckedMethod(IID_IUnknown, method, args);
    const GUID iid = StringToGUID(args[0].AsString());
    if (!FLoggedOn) throw EDOError("Log on first");
    ComPtr<IUnknown> other;
    hr = entry.Object->QueryInterface(iid, reinterpret_cast<void**>(&other));
    if (hr != S_OK) return {};
    // The new interface gets its own identifier, so the client calls and releases it apart from
    // the original.
    return {Variant(Keep(other.get(), iid))};
  }
  const GUID& iid = entry.InterfaceID;
  if (iid == IID_IQbProviderManager) return CallManager(method, args, hr);
  if (!FLoggedOn) throw EDOError("Log on first");
  if (iid == IID_IQbComStorage) return CallStorage(*static_cast<IQbComStorage*>(entry.Object.get()), method, args, hr);
  if (iid == IID_IQbComLocks) return CallLocks(*static_cast<IQbComLocks*>(entry.Object.get()), method, args, hr);
  // An object kept under any other interface, such as IID_IUnknown from CallManager, can only be
  // queried for another.
  throw EDOError(Format("Unknown method %d", {method}));
}

std::vector<Variant> TProviderSession::CallManager(int32_t method, const std::vector<Variant>& args, HRESULT& hr) {
  hr = S_OK;
  CheckedMethod(IID_IQbProviderManager, method, args);
  // The user comes from the first argument and the version from the third; the second is not read
  // here.
  if (method == QbDOProviderManager::Logon.Number) {
    Logon(args[0].AsString(), args[2].AsString());
    return {};
  }
  if (!FLoggedOn) throw EDOError("Log on first");
  const GUID classID = StringToGUID(args[0].AsString());
  // Kept as IID_IUnknown, so the client must QueryInterface before calling anything else on it.
  const ComPtr<IUnknown> object = NewObject(classID, IID_IUnknown);
  return {Variant(Keep(object.get(), IID_IUnknown))};
}

ComPtr<IUnknown> TProviderSession::NewObject(const GUID& classID, const GUID& interfaceID) {
  TQbClassBucket* bucket = nullptr;
  try {
    // The registration is read only to learn the library before anything is loaded; a lookup that
    // throws leaves bucket null, and QbNewObject reports the class.
    bucket = TQbClassBucket::CreateBucket(classID);
  } catch (const Exception&) {
    // No registration: QbNewObject reports it as it always does.
  }
  // The configured storage library passes wherever it lies; any other must lie under one of
  // FRules.TrustedFolders.
  if (bucket && bucket->Library != FRules.StorageLibrary && !IsInTrustedFolder(bucket->Library, FRules.TrustedFolders))
    throw EDOError("The library " + bucket->Library + " of the class " + GUIDToString(classID) +
                   " lies outside the provider's trusted folders; it is not loaded");
  ComPtr<IUnknown> object;
  QbNewObject(reinterpret_cast<void**>(&object), classID, interfaceID);
  return object;
}

std::vector<Variant> TProviderSession::CallStorage(IQbComStorage& s, int32_t method, const std::vector<Variant>& a,
                                                   HRESULT& hr) {
  // A method marked IfCanCreate counts as a write only when its second argument is true.
  const TQbDOMethod& entry = CheckedMethod(IID_IQbComStorage, method, a);
  // Writing a class registration decides which library the provider loads.
  const bool writes =
      entry.Writes == TQbDOWrites::Always || (entry.Writes == TQbDOWrites::IfCanCreate && a[1].AsBoolean());
  const IUnknown* const object = &s;
  // FRoots[object] inserts 0 for a storage not yet seen, so only a successful SetRootKey can put a
  // storage at QbClassRoot.
  if (writes && FRoots[object] == QbClassRoot && !FRules.AllowClassRegistration)
    throw EDOError("Class registrations cannot be written through the provider");
  bool flag = false;
  Variant value;
  std::string text;
  switch (method) {
    case QbDOStorage::SetRootKey.Number:
      hr = s.SetRootKey(a[0].AsInteger());
      // A failed SetRootKey leaves the previous root in force for the write check.
      if (hr == S_OK) FRoots[object] = a[0].AsInteger();
      return {};
    case QbDOStorage::CloseKey.Number: hr = s.CloseKey(); return {};
    case QbDOStorage::OpenStorage.Number:
      // The provider serves the store it is configured for, shared.
      if (!a[0].AsString().empty()) throw EDOError("The provider opens its own storage only; name no file");
      if (a[1].AsBoolean()) throw EDOError("The provider's storage cannot be opened exclusively by a client");
      // The client's file name and exclusive flag are replaced by an empty name and shared access;
      // the root goes back to 0 whatever OpenStorage returned.
      hr = s.OpenStorage("", false, a[2].AsString(), a[3].AsString());
      FRoots[object] = 0;
      return {};
    case QbDOStorage::OpenKey.Number: hr = s.OpenKey(a[0].AsString(), a[1].AsBoolean(), &flag); return {Variant(flag)};
    case QbDOStorage::ReadValue.Number: hr = s.ReadValue(a[0].AsString(), &value); return {value};
    case QbDOStorage::ReadValuesEx.Number:
      hr = s.ReadValuesEx(a[0].AsString(), a[1].AsBoolean(), a[2].AsBoolean(), a[3].AsString(), &value, &flag);
      return {value, Variant(flag)};
    case QbDOStorage::WriteValuesEx.Number:
      hr = s.WriteValuesEx(a[0].AsString(), a[1].AsBoolean(), a[2].AsBoolean(), a[3].AsString(), a[4], &flag);
      return {Variant(flag)};
    case QbDOStorage::GetKeyNames.Number: hr = s.GetKeyNames(a[0].AsString(), &value); return {value};
    case QbDOStorage::GetValueNames.Number: hr = s.GetValueNames(a[0].AsString(), &value); return {value};
    case QbDOStorage::DeleteValue.Number:
      hr = s.DeleteValue(a[0].AsString(), a[1].AsString(), &flag);
      return {Variant(flag)};
    case QbDOStorage::DeleteKey.Number: hr = s.DeleteKey(a[0].AsString(), &flag); return {Variant(flag)};
    case QbDOStorage::StartTransaction.Number: hr = s.StartTransaction(); return {};
    case QbDOStorage::CommitTransaction.Number: hr = s.CommitTransaction(); return {};
    case QbDOStorage::RollbackTransaction.Number: hr = s.RollbackTransaction(); return {};
    default: hr = s.GetLastErrorText(&text); return {Variant(text)};
  }
}

void TProviderSession::Logon(const std::string& user, const std::string& version) {
  // A second Logon after success is ignored without checking again.
  if (FLoggedOn) return;
  if (version != FRules.Version) {
    // The refusal does not tell the version wanted: the log does.
    Log("logon refused: user " + user + " with version " + version + ", not " + FRules.Version);
    // Tells Handle that this refusal is already logged, so it is not logged twice.
    FErrorLogged = true;
    throw EDOError("The provider does not serve clients of version " + version, QbDOVersionRefusedContext);
  }
  if (!FRules.AllowedUsers.empty()) {
    bool allowed = false;
    // Names must match exactly, case included.
    for (const std::string& name : FRules.AllowedUsers) allowed = allowed || name == user;
    if (!allowed) {
      Log("logon refused: user " + user + " is not among the allowed users");
      FErrorLogged = true;
      throw EDOError("The user " + user + " may not log on");
    }
  }
  FLoggedOn = true;
  Log("logged on as " + user, false);
}

}  // namespace provider
