// The provider's work for one client: the objects it created for that
// client, kept by identifier, and the answer to each request. A client
// reaches only its own objects; everything it sends is checked before use.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComBase.h"
#include "DOCall.h"
#include "iQuorbBase.h"
#include "SuperStream.h"
#include "uError.h"

namespace provider {

struct TProviderRules {
  // The version text a client must send with Logon.
  std::string Version;
  // User names that may log on; empty admits everyone.
  std::vector<std::string> AllowedUsers;
  // Objects one client may hold at once, and storages among them (each
  // holds open files).
  std::size_t MaxObjects = 1024;
  std::size_t MaxStorages = 32;
  // Whether clients may write class registrations (root 3).
  bool AllowClassRegistration = false;
  // Folders (with their trailing delimiter) from which class libraries are
  // loaded, and the storage library the settings name, which is trusted
  // wherever it lies.
  std::vector<std::string> TrustedFolders;
  std::string StorageLibrary;
};

// The folders as full paths with their trailing delimiter.
std::vector<std::string> TrustedFolderList(const std::vector<std::string>& folders);
// Whether the library lies in one of the folders or beneath.
bool IsInTrustedFolder(const std::string& library, const std::vector<std::string>& folders);

// Splits a list setting at ";" and ",", dropping blanks around the items.
std::vector<std::string> SplitList(const std::string& text);

class TProviderSession {
public:
  // log gets one line per logon, refused logon and error reply, told
  // whether the line reports a refusal; trace one line per request and reply
  // when set.
  using TLogLine = std::function<void(const std::string& line, bool refusal)>;
  TProviderSession(const TProviderRules& rules, std::string peer,
                   std::function<void(const std::string&)> trace = nullptr, TLogLine log = nullptr);
  ~TProviderSession();
  TProviderSession(const TProviderSession&) = delete;
  TProviderSession& operator=(const TProviderSession&) = delete;

  // Answers the request the stream holds; the stream then holds the reply
  // from position 0. A damaged or refused request gets an error reply. The
  // stream is an object stream over a string stream (TQbVariantStream), whose
  // content the reply replaces without a copy.
  void Handle(TObjStream& stream);
  // Replaces the stream's content with the error reply for a request that
  // was refused before it could be read, or for a reply too large to send.
  void Refuse(TObjStream& stream, const QbError& error);
  std::size_t ObjectCount() const { return FObjects.size(); }
  bool LoggedOn() const { return FLoggedOn; }
  // Releases every object of the client.
  void ReleaseAll();

private:
  struct TEntry {
    ComPtr<IUnknown> Object;
    GUID InterfaceID;
  };
  void Answer(const TQbDORequest& request, TObjStream& reply);
  int32_t Keep(IUnknown* object, const GUID& interfaceID);
  TEntry& Find(int32_t objectID);
  std::vector<Variant> Call(TEntry& entry, int32_t method, const std::vector<Variant>& args, HRESULT& hr);
  std::vector<Variant> CallManager(int32_t method, const std::vector<Variant>& args, HRESULT& hr);
  void Logon(const std::string& user, const std::string& version);
  // Creates an object of the class, refusing a library outside the trusted
  // folders before it is loaded.
  ComPtr<IUnknown> NewObject(const GUID& classID, const GUID& interfaceID);
  std::vector<Variant> CallStorage(IQbComStorage& storage, int32_t method, const std::vector<Variant>& args,
                                   HRESULT& hr);
  void Log(const std::string& line, bool refusal = true) const;

  TProviderRules FRules;
  std::string FPeer;
  std::function<void(const std::string&)> FTrace;
  TLogLine FLog;
  std::map<int32_t, TEntry> FObjects;
  // The root each storage of the client is at; a storage starts at root 0.
  std::map<const IUnknown*, int32_t> FRoots;
  int32_t FNextID = 1;
  bool FLoggedOn = false;
  // The error of the request in hand has had its line in the log.
  bool FErrorLogged = false;
};

// The text of a request for --trace.
std::string DescribeRequest(const TQbDORequest& request);

}  // namespace provider
