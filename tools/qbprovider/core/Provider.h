// The provider as a whole: its parts made from the server settings, the
// accept loop that feeds them, and its end.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Admission.h"
#include "ClientThread.h"
#include "ProviderLog.h"
#include "Rules.h"
#include "Socket.h"
#include "uObjects.h"

namespace provider {

class TProvider {
public:
  // Clients must log on with requiredVersion; trace logs each request.
  TProvider(const std::string& requiredVersion, bool trace);

  // Connections served at once: MaxConnections, or fewer when the
  // descriptor limit leaves fewer.
  int32_t MaxConnections() const { return FMaxConnections; }
  void Log(const std::string& text) { FLog.Log(text); }
  // Accepts until the listener stops; every connection gets a thread.
  void AcceptLoop(TTcpListener& listener);
  // Waits for the connections to end (see TAdmission::Stop).
  void Stop() { FAdmission.Stop(); }

private:
  TQbServerSettings FSettings;
  TProviderRules FRules;
  int32_t FMaxConnections = 0;
  TProviderLog FLog;
  TAdmission FAdmission;
  TConnections FConnections;
};

}  // namespace provider
