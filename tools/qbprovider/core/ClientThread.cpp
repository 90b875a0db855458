#include "ClientThread.h"

#include "QbBase.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Format.h"
#include "Process.h"
#include "QbErrors.h"
#include "Session.h"
#include "SuperStream.h"
#include "uBaseObjects.h"
#include "uError.h"

namespace provider {

namespace {

// How often a connection's thread looks whether the provider is ending.
constexpr int32_t kPollMs = 250;
// Frames before the logon carry the manager's creation and the Logon call:
// a few hundred bytes.
constexpr TQbFrameLimits kLogonFrameLimits{64 * 1024, 64 * 1024, false};
// A request or reply from this size on leaves memory to give back.
constexpr int64_t kLargeFrame = 256 * 1024;

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - since).count();
}

}  // namespace

TConnections::TConnections(const TQbServerSettings& settings, const TProviderRules& rules, bool trace,
                           TProviderLog& log, TAdmission& admission)
    : FSettings(settings), FRules(rules), FTrace(trace), FLog(log), FAdmission(admission) {
  FLimits.SkipOversized = true;
}

void TConnections::Start(const std::shared_ptr<TClient>& client) {
  std::thread([this, client] { Serve(client); }).detach();
}

// Nothing leaves the thread: every failure ends the connection with a line.
void TConnections::Serve(const std::shared_ptr<TClient>& client) {
  TTcpConnection& connection = *client->Connection;
  const std::string& peer = client->Peer;
  try {
    Converse(*client, connection);
  } catch (const std::exception& e) {
    FLog.LogRefusal(client->Address, peer + ": " + e.what() + "; disconnected");
  } catch (...) {
    FLog.LogRefusal(client->Address, peer + ": unknown failure; disconnected");
  }
  if (FTrace) FLog.Log(peer + ": disconnected");
  if (client->LargeFrames) GiveBackFreedMemory();
  FAdmission.Remove(client);
}

void TConnections::Converse(TClient& client, TTcpConnection& connection) {
  std::function<void(const std::string&)> trace;
  if (FTrace) trace = [this](const std::string& line) { FLog.Log(line); };
  // Refusals and error replies are what a hostile peer can repeat at will.
  TProviderSession session(FRules, client.Peer, trace, [&](const std::string& line, bool refusal) {
    if (refusal) FLog.LogRefusal(client.Address, line);
    else FLog.Log(line);
  });
  auto last = TClock::now();
  const int64_t inactivityMs = int64_t{FSettings.ClientInactivityTime} * 1000;
  // Before the logon every wait counts against the logon deadline.
  // 0: no deadline.
  const bool logonDeadline = FSettings.LogonTimeout > 0;
  connection.SetDeadline(logonDeadline ? FSettings.LogonTimeout : -1);
  while (!FAdmission.Stopping()) {
    if (!connection.WaitReadable(kPollMs)) {
      GiveBackAfterLargeFrames();
      if (logonDeadline && !session.LoggedOn() && MsSince(client.Since) >= FSettings.LogonTimeout) {
        FLog.LogRefusal(client.Address,
                        client.Peer + Format(": no logon within %d ms, disconnected", {FSettings.LogonTimeout}));
        return;
      }
      if (FSettings.ClientInactivityTime > 0 && MsSince(last) > inactivityMs) {
        FLog.Log(client.Peer + ": idle too long, disconnected");
        return;
      }
      continue;
    }
    if (!connection.Connected()) return;
    const bool loggedOn = session.LoggedOn();
    // A whole frame must come within RecvTimeout, however it trickles.
    if (loggedOn) connection.SetDeadline(FSettings.RecvTimeout);
    TObjStream stream(new TQbVariantStream, true, 0);
    int32_t byteCount = 0;
    // After the logon a frame too large is read to its end and answered,
    // so the client keeps its session; before it the connection ends.
    bool largeRequest = false;
    try {
      QbIndyRecvStream(&connection, &stream, byteCount, FSettings.RecvTimeout, loggedOn ? FLimits : kLogonFrameLimits);
      stream.SetDecodeBudget(FSettings.DecodeBudget);
      largeRequest = stream.GetSize() >= kLargeFrame;
      session.Handle(stream);
    } catch (const EQbFrameSkipped& e) {
      session.Refuse(stream, e);
    }
    if (largeRequest || stream.GetSize() >= kLargeFrame) {
      client.LargeFrames = true;
      FLargeFrames = true;
    }
    const int32_t replyLimit = std::min(FLimits.MaxByteCount, FLimits.MaxInflatedSize);
    if (stream.GetSize() > replyLimit)
      session.Refuse(stream, QbError::CreateFmt(QbErrFrameTooLargeToSend, 2,
                                                {static_cast<long long>(stream.GetSize()), replyLimit, QbMaxValueBytes}));
    if (loggedOn) connection.SetDeadline(FSettings.SendTimeout);
    QbIndySendStream(&connection, &stream, byteCount, FSettings.SocketBufferSize, FSettings.CompressionLevel,
                     FSettings.MinSizeForCompression);
    if (session.LoggedOn()) {
      connection.SetDeadline(-1);
      if (!loggedOn) FAdmission.LoggedOn(client);
    }
    last = TClock::now();
  }
}

// After large frames the allocator keeps their memory for the next ones;
// the first connection to fall idle gives it back, so that a burst of large
// values does not stay resident.
void TConnections::GiveBackAfterLargeFrames() {
  if (FLargeFrames.exchange(false)) GiveBackFreedMemory();
}

}  // namespace provider
