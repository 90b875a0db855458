// One client's session: its logon, the table of objects made for it, and
// the answer to each request. A client reaches only its own objects;
// everything it sends is checked before use.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ComBase.h"
#include "DOCall.h"
#include "ObjectTable.h"
#include "Rules.h"
#include "SuperStream.h"
#include "uError.h"

namespace provider {

class TProviderSession {
public:
  // log gets one line per logon, refused logon and error reply, told
  // whether the line reports a refusal; trace one line per request and reply
  // when set.
  using TLogLine = std::function<void(const std::string& line, bool refusal)>;
  TProviderSession(const TProviderRules& rules, std::string peer,
                   std::function<void(const std::string&)> trace = nullptr, TLogLine log = nullptr);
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
  std::size_t ObjectCount() const { return FObjects.Count(); }
  bool LoggedOn() const { return FLoggedOn; }
  // Releases every object of the client.
  void ReleaseAll() { FObjects.ReleaseAll(); }

private:
  void Answer(const TQbDORequest& request, TObjStream& reply);
  std::vector<Variant> Call(TObjectTable::TEntry& entry, int32_t method, const std::vector<Variant>& args,
                            HRESULT& hr);
  std::vector<Variant> CallManager(int32_t method, const std::vector<Variant>& args, HRESULT& hr);
  void Logon(const std::string& user, const std::string& version);
  // Creates an object of the class, refusing a library outside the trusted
  // folders before it is loaded.
  ComPtr<IUnknown> NewObject(const GUID& classID, const GUID& interfaceID);
  void Log(const std::string& line, bool refusal = true) const;

  TProviderRules FRules;
  std::string FPeer;
  std::function<void(const std::string&)> FTrace;
  TLogLine FLog;
  TObjectTable FObjects;
  bool FLoggedOn = false;
  // The error of the request in hand has had its line in the log.
  bool FErrorLogged = false;
};

// The text of a request for --trace.
std::string DescribeRequest(const TQbDORequest& request);

}  // namespace provider
