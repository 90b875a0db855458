/*
 * Runs the provider's accept loop. Each new connection is handed to a callback, and a failed
 * accept is logged through the rate-limited refusal log and followed by a growing wait.
 */
#include "Listener.h"

#include "QbBase.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Format.h"
#include "Exception.h"

namespace provider {

namespace {

// How long accept waits after a failure, first and at most.
constexpr int32_t kAcceptBackoffMs = 50;
constexpr int32_t kAcceptBackoffMaxMs = 1000;

}  // namespace

void AcceptConnections(TTcpListener& listener, TProviderLog& log, TAdmission& admission,
                       const std::function<void(std::shared_ptr<TTcpConnection>)>& admit) {
  int32_t backoff = 0;
  while (!listener.Stopped()) {
    int failure = 0;
    try {
      // A wait of -1 blocks until a connection arrives or an accept fails; on failure, failure
      // holds the system error code.
      std::unique_ptr<TTcpConnection> connection = listener.Accept(-1, &failure);
      if (failure == 0) {
        backoff = 0;
        // No connection and no failure means the listener was stopped, so the loop ends.
        if (!connection) break;
        admit(std::shared_ptr<TTcpConnection>(std::move(connection)));
        continue;
      }
    } catch (const std::exception& e) {
      log.Log(std::string("a new connection was dropped: ") + e.what());
      continue;
    }
    // While accepts keep failing, the wait doubles from 50 ms up to a cap of 1000: 50, 100, 200,
    // 400, 800, then 1000 each time after. Any success resets it to 0.
    backoff = backoff == 0 ? kAcceptBackoffMs : std::min(backoff * 2, kAcceptBackoffMaxMs);
    log.LogRefusal("accept", "accept failed: " + SysErrorMessage(failure) + Format("; waiting %d ms", {backoff}));
    admission.WaitUnlessStopping(backoff);
  }
}

}  // namespace provider
