/*
 * Decides which incoming connections are served and keeps the table of those being served, under
 * FLock. Admit checks the address, then the per-address, not-logged-on and total caps in that
 * order, pushing out the oldest connection not logged on to make room, and hands the connection to
 * serve under the lock. LoggedOn and Remove update the table as a connection's thread goes on;
 * Remove signals FIdle, which Stop waits on before shutting down what is left.
 */
#include "Admission.h"

#include "QbBase.h"

#include "Format.h"
#include "Process.h"

namespace provider {

namespace {

// How long the closed connections' threads get to end after the grace.
constexpr int32_t kCloseWaitMs = 2000;

}  // namespace

// Matches any 127.x address by prefix, and the IPv6 loopback only in that exact spelling.
bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

bool TAdmission::Allowed(const std::string& address) const {
  if (FCaps.AllowedClients.empty()) return IsLoopback(address);
  for (const std::string& allowed : FCaps.AllowedClients)
    if (allowed == address) return true;
  return false;
}

// The oldest connection not logged on, of the address when one is given.
std::shared_ptr<TClient> TAdmission::OldestSilent(const std::string& address) const {
  // FClients keeps admission order, so the first match is the oldest; closing connections are
  // skipped so that none is pushed out twice.
  for (const auto& client : FClients)
    if (!client->LoggedOn && !client->Closing && (address.empty() || client->Address == address)) return client;
  return nullptr;
}

void TAdmission::PushOut(const std::shared_ptr<TClient>& client, const char* reason) {
  // Marked closing first so that the caps stop counting it at once; its entry stays until its
  // thread calls Remove.
  client->Closing = true;
  client->Connection->Shutdown();
  FLog.LogRefusal(client->Address, client->Peer + ": pushed out, not logged on (" + reason + ")");
}

void TAdmission::Admit(std::shared_ptr<TTcpConnection> connection,
                       const std::function<void(const std::shared_ptr<TClient>&)>& serve) {
  auto client = std::make_shared<TClient>();
  client->Address = connection->PeerAddress();
  client->Peer = client->Address + ":" + std::to_string(connection->PeerPort());
  client->Connection = std::move(connection);
  if (!Allowed(client->Address)) {
    FLog.LogRefusal(client->Address, "refused " + client->Peer + ": not among the allowed clients");
    return;
  }
  std::unique_lock<std::mutex> lock(FLock);
  if (FStopping) return;
  int32_t all = 0, silent = 0, peer = 0;
  for (const auto& c : FClients) {
    if (c->Closing) continue;
    ++all;
    silent += c->LoggedOn ? 0 : 1;
    peer += c->Address == client->Address ? 1 : 0;
  }
  const struct {
    bool Full;
    const char* Reason;
    bool SamePeer;
  } caps[] = {{peer >= FCaps.MaxConnectionsPerPeer, "too many connections from one address", true},
              {silent >= FCaps.MaxSilentConnections, "too many connections not logged on", false},
              {all >= FCaps.MaxConnections, "too many connections", false}};
  // Each full cap pushes out one silent connection, the per-address cap only one from the same
  // address; when none can give way the newcomer is refused, with the lock released before
  // logging.
  for (const auto& cap : caps) {
    if (!cap.Full) continue;
    const std::shared_ptr<TClient> victim = OldestSilent(cap.SamePeer ? client->Address : std::string());
    if (!victim) {
      lock.unlock();
      FLog.LogRefusal(client->Address, "refused " + client->Peer + ": " + cap.Reason);
      return;
    }
    PushOut(victim, cap.Reason);
    // The victim counted against every cap it belonged to.
    peer -= victim->Address == client->Address ? 1 : 0;
    // A victim is never logged on, so silent and all each drop by one, e.g. all = 10 at a cap of
    // 10 becomes 9.
    silent -= 1;
    all -= 1;
  }
  FClients.push_back(client);
  try {
    // Run under the lock, so the entry is in place before its thread can call LoggedOn or Remove;
    // if starting fails, the entry is taken out again.
    serve(client);
  } catch (const std::exception& e) {
    FClients.remove(client);
    lock.unlock();
    FLog.LogRefusal(client->Address, "refused " + client->Peer + ": no thread for it (" + e.what() + ")");
  }
}

void TAdmission::LoggedOn(TClient& client) {
  std::lock_guard<std::mutex> lock(FLock);
  client.LoggedOn = true;
}

void TAdmission::Remove(const std::shared_ptr<TClient>& client) {
  std::lock_guard<std::mutex> lock(FLock);
  FClients.remove(client);
  FIdle.notify_all();
}

void TAdmission::WaitUnlessStopping(int32_t ms) {
  std::unique_lock<std::mutex> lock(FLock);
  FWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FStopping.load(); });
}

void TAdmission::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    FWake.notify_all();
  }
  std::unique_lock<std::mutex> lock(FLock);
  const auto grace = std::chrono::milliseconds(FCaps.ShutdownGrace);
  // Threads end by calling Remove, which notifies FIdle, so the wait ends as soon as the table is
  // empty.
  if (FIdle.wait_for(lock, grace, [&] { return FClients.empty(); })) return;
  FLog.Log(Format("%d connections still busy after %d ms; closing them",
                  {static_cast<int32_t>(FClients.size()), FCaps.ShutdownGrace}));
  for (const auto& client : FClients) client->Connection->Shutdown();
  if (FIdle.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs), [&] { return FClients.empty(); })) return;
  // A thread held up inside a storage call cannot be interrupted; the
  // process ends without it.
  FLog.Log(Format("%d connections did not end; leaving without them", {static_cast<int32_t>(FClients.size())}));
  lock.unlock();
  ExitProcess(0);
}

}  // namespace provider
