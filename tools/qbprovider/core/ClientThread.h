// A served connection's thread: frames read and answered by its session,
// the logon deadline and the time-outs, and the memory that large frames
// leave, given back.
#pragma once

#include "QbBase.h"

#include <atomic>
#include <memory>

#include "Admission.h"
#include "ProviderLog.h"
#include "Rules.h"
#include "uIndy.h"
#include "uObjects.h"

namespace provider {

class TConnections {
public:
  TConnections(const TQbServerSettings& settings, const TProviderRules& rules, bool trace, TProviderLog& log,
               TAdmission& admission);

  // Serves the connection on a thread of its own until it ends, goes idle
  // or the provider ends; raises when no thread can be had.
  void Start(const std::shared_ptr<TClient>& client);

private:
  void Serve(const std::shared_ptr<TClient>& client);
  void Converse(TClient& client, TTcpConnection& connection);
  void GiveBackAfterLargeFrames();

  const TQbServerSettings& FSettings;
  const TProviderRules& FRules;
  bool FTrace;
  TProviderLog& FLog;
  TAdmission& FAdmission;
  // The frames of a client that has logged on.
  TQbFrameLimits FLimits;
  std::atomic<bool> FLargeFrames{false};
};

}  // namespace provider
