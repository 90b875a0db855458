/*
 * Answers one client's requests. Handle decodes a request from the stream, and Answer dispatches
 * it by code to creation, release or a method call; the reply then replaces the request in the
 * same stream. Objects are reached only through this session's object table, keyed by the
 * identifiers it handed out. Until a Logon call on the provider manager succeeds, the client may
 * only create that one manager and call it, and every other path checks FLoggedOn. An error of any
 * kind becomes an error reply.
 */
#include "Session.h"

#include <utility>

#include "Dispatch.h"
#include "DOProtocol.h"
#include "DOWire.h"
#include "Format.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uObjects.h"

namespace provider {

namespace {

// The provider manager a client creates first: it logs the client on and
// creates objects of the provider's classes for it.
class TProviderManagerObject : public TInterfacedImpl<IQbProviderManager> {
public:
  // Both are stubs because manager calls never reach the object: Call routes them by the entry's
  // interface to CallManager.
  HRESULT CreateObject(const GUID&, IUnknown**) override { return E_NOTIMPL; }
  HRESULT Logon(const std::string&, const std::string&, const std::string&) override { return E_NOTIMPL; }
};

// Gives the class name the error reply carries. The first matching catch wins, so a class caught
// earlier takes precedence over any base class listed after it.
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

}  // namespace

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
    : FRules(rules),
      FPeer(std::move(peer)),
      FTrace(std::move(trace)),
      FLog(std::move(log)),
      FObjects(rules.MaxObjects, rules.MaxStorages) {}

void TProviderSession::Log(const std::string& line, bool refusal) const {
  if (FLog) FLog(FPeer + ": " + line, refusal);
}

void TProviderSession::Handle(TObjStream& stream) {
  const int64_t requestSize = stream.GetSize();
  stream.SetPosition(0);
  std::exception_ptr error;
  // The reply is built in a stream of its own, so a failure partway through cannot leave a
  // half-written reply in the request's stream.
  TObjStream reply(new TQbVariantStream, true, 0);
  try {
    const TQbDORequest request = QbReadDORequest(stream);
    if (FTrace) FTrace(FPeer + ": " + DescribeRequest(request) + Format(" (%d bytes)", {static_cast<int32_t>(requestSize)}));
    Answer(request, reply);
  } catch (...) {
    error = std::current_exception();
  }
  // The error is rethrown twice: once to read its message and help context, and once to choose how
  // it is logged.
  if (error) {
    std::string message = "Unknown error";
    int32_t context = 0;
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      message = e.Message();
      context = e.HelpContext();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    // Whatever Answer had written before failing is discarded before the error reply goes in.
    reply.SetSize(0);
    QbWriteErrorReply(reply, ExceptionClass(error), message, context);
    try {
      std::rethrow_exception(error);
    } catch (const EObjStreamBudgetExceeded&) {
      // A request over the decoding budget is always logged together with its size.
      Log(Format("request of %d bytes over the decoding budget: %s", {static_cast<int32_t>(requestSize), message}));
    } catch (...) {
      // FErrorLogged keeps the refusals Logon has already logged from getting a second line.
      if (!FErrorLogged) Log("error reply: " + message);
    }
    // Reset so that the next request's error is logged again.
    FErrorLogged = false;
  }
  // The reply takes the request's place without a copy: a read value may be
  // megabytes.
  auto& own = dynamic_cast<TStringStream&>(*stream.Stream());
  // The reply's string is moved into the request's string stream. The dynamic_cast raises
  // std::bad_cast if the stream is not over a TStringStream.
  own.ReplaceDataString(static_cast<TStringStream&>(*reply.Stream()).TakeDataString());
  stream.SetPosition(0);
  if (FTrace && !error) FTrace(FPeer + Format(": reply (%d bytes)", {static_cast<int32_t>(stream.GetSize())}));
}

void TProviderSession::Refuse(TObjStream& stream, const QbError& error) {
  Log("error reply: " + error.Message());
  stream.SetSize(0);
  QbWriteErrorReply(stream, "EQbError", error.Message(), error.HelpContext());
  stream.SetPosition(0);
}

void TProviderSession::Answer(const TQbDORequest& request, TObjStream& reply) {
  switch (request.Code) {
    case QbDORequestCreate: {
      if (request.ClassID == CLSID_QbProviderManager) {
        // Before the logon a client may hold its one manager and nothing else.
        if (!FLoggedOn && !FObjects.Empty()) throw EDOError("Log on first");
        ComPtr<IQbProviderManager> manager(new TProviderManagerObject);
        QbWriteCreateReply(reply, FObjects.Keep(manager.get(), IID_IQbProviderManager));
        return;
      }
      if (!FLoggedOn) throw EDOError("Log on first");
      // NewObject refuses a class whose library lies outside the trusted folders before that
      // library is loaded.
      const ComPtr<IUnknown> object = NewObject(request.ClassID, request.InterfaceID);
      QbWriteCreateReply(reply, FObjects.Keep(object.get(), request.InterfaceID));
      return;
    }
    case QbDORequestRelease: {
      if (!FLoggedOn) throw EDOError("Log on first");
      // Releasing an unknown identifier raises from Find inside the table and gets an error reply.
      FObjects.Release(request.ObjectID);
      QbWriteCallReply(reply, S_OK, {});
      return;
    }
    default: {
      // No logon check is made here; Call makes it per interface, after routing manager calls.
      TObjectTable::TEntry& entry = FObjects.Find(request.ObjectID);
      HRESULT hr = S_OK;
      std::vector<Variant> values = Call(entry, request.Method, request.Args, hr);
      // When the HRESULT is a failure, the reply carries only the code and no values.
      if (hr != S_OK) values.clear();
      QbWriteCallReply(reply, hr, values);
    }
  }
}

std::vector<Variant> TProviderSession::Call(TObjectTable::TEntry& entry, int32_t method,
                                            const std::vector<Variant>& args, HRESULT& hr) {
  // QueryInterface is checked against IUnknown's table entry for any object. The argument count is
  // checked first, then the logon, then the query. A successful query keeps a new entry under the
  // interface asked for, which counts against the caps.
  if (method == QbDOUnknown::QueryInterface.Number) {
    CheckedMethod(IID_IUnknown, method, args);
    const GUID iid = StringToGUID(args[0].AsString());
    if (!FLoggedOn) throw EDOError("Log on first");
    ComPtr<IUnknown> other;
    hr = entry.Object->QueryInterface(iid, reinterpret_cast<void**>(&other));
    if (hr != S_OK) return {};
    return {Variant(FObjects.Keep(other.get(), iid))};
  }
  const GUID& iid = entry.InterfaceID;
  // Manager calls come before the logon check, since Logon itself is one of them.
  if (iid == IID_IQbProviderManager) return CallManager(method, args, hr);
  if (!FLoggedOn) throw EDOError("Log on first");
  // The root is kept in the table by the object's address, so two entries holding the same storage
  // share one root.
  if (iid == IID_IQbComStorage)
    return CallStorage(*static_cast<IQbComStorage*>(entry.Object.get()), FObjects.Root(entry.Object.get()),
                       FRules.AllowClassRegistration, method, args, hr);
  if (iid == IID_IQbComLocks) return CallLocks(*static_cast<IQbComLocks*>(entry.Object.get()), method, args, hr);
  // An object kept only as IUnknown, as CallManager keeps them, accepts no call but
  // QueryInterface.
  throw EDOError(Format("Unknown method %d", {method}));
}

std::vector<Variant> TProviderSession::CallManager(int32_t method, const std::vector<Variant>& args, HRESULT& hr) {
  hr = S_OK;
  CheckedMethod(IID_IQbProviderManager, method, args);
  if (method == QbDOProviderManager::Logon.Number) {
    // The first argument is taken as the user and the third as the version; the second is not read
    // here.
    Logon(args[0].AsString(), args[2].AsString());
    return {};
  }
  if (!FLoggedOn) throw EDOError("Log on first");
  // Any other method the table admits for the manager creates an object of the class named by the
  // first argument, kept as IUnknown.
  const GUID classID = StringToGUID(args[0].AsString());
  const ComPtr<IUnknown> object = NewObject(classID, IID_IUnknown);
  return {Variant(FObjects.Keep(object.get(), IID_IUnknown))};
}

ComPtr<IUnknown> TProviderSession::NewObject(const GUID& classID, const GUID& interfaceID) {
  TQbClassBucket* bucket = nullptr;
  try {
    // A lookup that raises leaves bucket null, and QbNewObject then reports the missing
    // registration itself.
    bucket = TQbClassBucket::CreateBucket(classID);
  } catch (const Exception&) {
    // No registration: QbNewObject reports it as it always does.
  }
  // The configured storage library is exempt by exact name; every other library must lie under a
  // trusted folder.
  if (bucket && bucket->Library != FRules.StorageLibrary && !IsInTrustedFolder(bucket->Library, FRules.TrustedFolders))
    throw EDOError("The library " + bucket->Library + " of the class " + GUIDToString(classID) +
                   " lies outside the provider's trusted folders; it is not loaded");
  ComPtr<IUnknown> object;
  QbNewObject(reinterpret_cast<void**>(&object), classID, interfaceID);
  return object;
}

void TProviderSession::Logon(const std::string& user, const std::string& version) {
  // A second Logon after success returns at once, without checking either the user or the version.
  if (FLoggedOn) return;
  if (version != FRules.Version) {
    // The refusal does not tell the version wanted: the log does.
    Log("logon refused: user " + user + " with version " + version + ", not " + FRules.Version);
    // Marks the line as written so that Handle does not log the same error again.
    FErrorLogged = true;
    throw EDOError("The provider does not serve clients of version " + version, QbDOVersionRefusedContext);
  }
  if (!FRules.AllowedUsers.empty()) {
    bool allowed = false;
    for (const std::string& name : FRules.AllowedUsers) allowed = allowed || name == user;
    if (!allowed) {
      Log("logon refused: user " + user + " is not among the allowed users");
      FErrorLogged = true;
      throw EDOError("The user " + user + " may not log on");
    }
  }
  FLoggedOn = true;
  // Passed false, so the log does not treat a successful logon as a refusal.
  Log("logged on as " + user, false);
}

}  // namespace provider
