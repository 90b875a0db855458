// Which connections are served: the allowed addresses, the caps on
// connections (a silent one gives way to a new one), the table of the
// connections being served, and the provider's end, which waits for them.
#pragma once

#include "QbBase.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ProviderLog.h"
#include "Socket.h"

namespace provider {

// One connection being served. The connection is shared with its thread so
// that admission and the end of the provider can shut it down.
struct TClient {
  std::shared_ptr<TTcpConnection> Connection;
  std::string Address;
  // Address and port, as the log names the peer.
  std::string Peer;
  std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();
  bool LoggedOn = false;
  // Pushed out or shut down; counts no more against the caps.
  bool Closing = false;
  // A request or reply of the large-frame size or more passed: the end of
  // the connection frees its session's memory, to be given back.
  bool LargeFrames = false;
};

struct TAdmissionCaps {
  // Addresses that may connect; empty admits loopback only.
  std::vector<std::string> AllowedClients;
  int32_t MaxConnections = 0;
  int32_t MaxConnectionsPerPeer = 0;
  int32_t MaxSilentConnections = 0;
  // How long connections get to finish at the end, in ms.
  int32_t ShutdownGrace = 0;
};

bool IsLoopback(const std::string& address);

class TAdmission {
public:
  TAdmission(TAdmissionCaps caps, TProviderLog& log) : FCaps(std::move(caps)), FLog(log) {}

  // Takes the connection on unless a cap refuses it, and hands it to serve
  // (which starts its thread and may throw) while the table is locked.
  void Admit(std::shared_ptr<TTcpConnection> connection,
             const std::function<void(const std::shared_ptr<TClient>&)>& serve);
  // The connection has logged on: it never gives way any more.
  void LoggedOn(TClient& client);
  // The connection's thread is ending.
  void Remove(const std::shared_ptr<TClient>& client);
  bool Stopping() const { return FStopping; }
  // Waits at most ms, less when the provider begins to end.
  void WaitUnlessStopping(int32_t ms);
  // Lets every connection finish the request in hand within the grace
  // period, then shuts down the connections left and waits for their
  // threads; ends the process when they do not end.
  void Stop();

private:
  bool Allowed(const std::string& address) const;
  std::shared_ptr<TClient> OldestSilent(const std::string& address) const;
  void PushOut(const std::shared_ptr<TClient>& client, const char* reason);

  TAdmissionCaps FCaps;
  TProviderLog& FLog;
  std::atomic<bool> FStopping{false};
  std::mutex FLock;
  std::condition_variable FIdle;
  std::condition_variable FWake;
  std::list<std::shared_ptr<TClient>> FClients;
};

}  // namespace provider
