// qbprovider: the provider process. It serves the objects of this computer's
// repository to remote clients over TCP, one thread per connection, and
// shows itself to clients on this computer as a window of class
// "TProviderForm".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Format.h"
#include "Messages.h"
#include "Process.h"
#include "Provider.h"
#include "QbErrors.h"
#include "QbUnits.h"
#include "Socket.h"
#include "SuperStream.h"
#include "uBaseObjects.h"
#include "ToolSupport.h"
#include "uError.h"
#include "uIndy.h"
#include "uObjects.h"
#include "uVers.h"

namespace {

using namespace tool;

const char* const kUsage =
    "Usage: qbprovider [OPTIONS]\n"
    "\n"
    "Serves the objects of this computer's repository to remote clients (the\n"
    "programs started with -REMOTE or -SELFREMOTE) on the port of the [Server]\n"
    "setting Port, on loopback unless ListenAddress names another address.\n"
    "Runs until SIGTERM or SIGINT. See docs/qbprovider.md.\n"
    "\n"
    "Options:\n"
    "  --trace                print each request and reply on standard error\n"
    "  --require-version TEXT the version text clients must log on with\n"
    "                         (default: this program's version)\n"
    "  --print-settings       print every setting in effect, one per line, with\n"
    "                         where it was read, and end\n"
    "  -h, --help             show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  ended by a signal, or the settings printed\n"
    "  1  could not start (settings, port in use, window)\n"
    "  2  wrong usage\n";

// How often a connection's thread looks whether the provider is ending.
constexpr int32_t kPollMs = 250;

struct TOptions {
  bool Trace = false;
  bool Help = false;
  bool Version = false;
  bool PrintSettings = false;
  std::string RequiredVersion;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  options.RequiredVersion = QbGetVersionString();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (IsFrameworkSwitch(a)) continue;
    if (a == "--trace") options.Trace = true;
    else if (a == "-h" || a == "--help") options.Help = true;
    else if (a == "--version") options.Version = true;
    else if (a == "--print-settings") options.PrintSettings = true;
    else if (a == "--require-version" && i + 1 < argc) options.RequiredVersion = argv[++i];
    else throw TUsageError{"unknown argument " + a};
  }
  return options;
}

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// Frames before the logon carry the manager's creation and the Logon call:
// a few hundred bytes.
constexpr TQbFrameLimits kLogonFrameLimits{64 * 1024, 64 * 1024, false};
// A request or reply from this size on leaves memory to give back.
constexpr int64_t kLargeFrame = 256 * 1024;
// How long accept waits after a failure, first and at most.
constexpr int32_t kAcceptBackoffMs = 50;
constexpr int32_t kAcceptBackoffMaxMs = 1000;
// How long the closed connections' threads get to end after the grace.
constexpr int32_t kCloseWaitMs = 2000;
// Descriptors kept free of connections: for the storages' files, the log,
// and the connection that accept takes only to close it again.
constexpr int32_t kDescriptorReserve = 32;
// Refusals of one address are logged at most once per this interval.
constexpr int64_t kRefusalLogIntervalMs = 1000;
constexpr std::size_t kRefusalPeersKept = 1024;

using TClock = std::chrono::steady_clock;

int64_t MsSince(TClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - since).count();
}

// One connection being served. The connection is shared with its thread so
// that the acceptor and the end of the provider can shut it down.
struct TClient {
  std::shared_ptr<TTcpConnection> Connection;
  std::string Address;
  // Address and port, as the log names the peer.
  std::string Peer;
  TClock::time_point Since = TClock::now();
  bool LoggedOn = false;
  // Pushed out or shut down; counts no more against the caps.
  bool Closing = false;
  // A request or reply of kLargeFrame or more passed: the end of the
  // connection frees its session's memory, to be given back.
  bool LargeFrames = false;
};

class TProvider {
public:
  TProvider(const TOptions& options) : FOptions(options), FSettings(QbManagerSettings().Server) {
    const TQbManagerSettings& settings = QbManagerSettings();
    FRules.Version = options.RequiredVersion;
    FRules.AllowedUsers = provider::SplitList(FSettings.AllowedUsers);
    FRules.AllowClassRegistration = FSettings.AllowClassRegistration;
    std::vector<std::string> folders{settings.ApplicationFolder, QbPluginFolder()};
    for (const std::string& folder : provider::SplitList(FSettings.TrustedLibraryFolders)) folders.push_back(folder);
    FRules.TrustedFolders = provider::TrustedFolderList(folders);
    FRules.StorageLibrary = FSettings.StorageDLL;
    FAllowedClients = provider::SplitList(FSettings.AllowedClients);
    FLimits.SkipOversized = true;
    // Every connection holds a descriptor; connections beyond what the
    // descriptor limit leaves are refused like those beyond MaxConnections,
    // so that accept does not run out.
    FMaxConnections = std::min(FSettings.MaxConnections, std::max(DescriptorLimit() - kDescriptorReserve, 1));
  }

  // Connections served at once: MaxConnections, or fewer when the
  // descriptor limit leaves fewer.
  int32_t MaxConnections() const { return FMaxConnections; }

  void Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(FLogLock);
    std::fprintf(stderr, "qbprovider: %s\n", text.c_str());
    std::fflush(stderr);
  }

  // Accepts until the listener stops; every connection gets a thread. A
  // failure of accept (no descriptor left, no memory for the socket) is
  // logged and waited out, longer while it lasts.
  void AcceptLoop(TTcpListener& listener) {
    int32_t backoff = 0;
    while (!listener.Stopped()) {
      int failure = 0;
      try {
        std::unique_ptr<TTcpConnection> connection = listener.Accept(-1, &failure);
        if (failure == 0) {
          backoff = 0;
          if (!connection) break;
          Admit(std::shared_ptr<TTcpConnection>(std::move(connection)));
          continue;
        }
      } catch (const std::exception& e) {
        Log(std::string("a new connection was dropped: ") + e.what());
        continue;
      }
      backoff = backoff == 0 ? kAcceptBackoffMs : std::min(backoff * 2, kAcceptBackoffMaxMs);
      LogRefusal("accept", "accept failed: " + SysErrorMessage(failure) + Format("; waiting %d ms", {backoff}));
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait_for(lock, std::chrono::milliseconds(backoff), [&] { return FStopping.load(); });
    }
  }

  // Lets every connection finish the request in hand within the grace
  // period, then shuts down the connections left and waits for their
  // threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
      FWake.notify_all();
    }
    std::unique_lock<std::mutex> lock(FLock);
    const auto grace = std::chrono::milliseconds(FSettings.ShutdownGrace);
    if (FIdle.wait_for(lock, grace, [&] { return FClients.empty(); })) return;
    Log(Format("%d connections still busy after %d ms; closing them",
               {static_cast<int32_t>(FClients.size()), FSettings.ShutdownGrace}));
    for (const auto& client : FClients) client->Connection->Shutdown();
    if (FIdle.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs), [&] { return FClients.empty(); })) return;
    // A thread held up inside a storage call cannot be interrupted; the
    // process ends without it.
    Log(Format("%d connections did not end; leaving without them", {static_cast<int32_t>(FClients.size())}));
    lock.unlock();
    ExitProcess(0);
  }

private:
  bool Admitted(const std::string& address) const {
    if (FAllowedClients.empty()) return IsLoopback(address);
    for (const std::string& allowed : FAllowedClients)
      if (allowed == address) return true;
    return false;
  }

  // One line per refusal, except that an address refused again within the
  // interval only adds to a count that its next line reports.
  void LogRefusal(const std::string& address, const std::string& text) {
    std::lock_guard<std::mutex> lock(FRefusalLock);
    if (FRefusals.size() > kRefusalPeersKept) FRefusals.clear();
    TRefusal& refusal = FRefusals[address];
    if (refusal.Logged && MsSince(refusal.Last) < kRefusalLogIntervalMs) {
      ++refusal.Suppressed;
      return;
    }
    const int32_t suppressed = refusal.Suppressed;
    refusal = TRefusal{true, TClock::now(), 0};
    Log(suppressed > 0 ? text + Format(" (%d more refused since the last line)", {suppressed}) : text);
  }

  // The oldest connection not logged on, of the address when one is given.
  std::shared_ptr<TClient> OldestSilent(const std::string& address) const {
    for (const auto& client : FClients)
      if (!client->LoggedOn && !client->Closing && (address.empty() || client->Address == address)) return client;
    return nullptr;
  }

  void PushOut(const std::shared_ptr<TClient>& client, const char* reason) {
    client->Closing = true;
    client->Connection->Shutdown();
    LogRefusal(client->Address, client->Peer + ": pushed out, not logged on (" + reason + ")");
  }

  // Takes the connection on unless a cap refuses it. A connection that has
  // not logged on gives way to a new one; one logged on never does.
  void Admit(std::shared_ptr<TTcpConnection> connection) {
    auto client = std::make_shared<TClient>();
    client->Address = connection->PeerAddress();
    client->Peer = client->Address + ":" + std::to_string(connection->PeerPort());
    client->Connection = std::move(connection);
    if (!Admitted(client->Address)) {
      LogRefusal(client->Address, "refused " + client->Peer + ": not among the allowed clients");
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
    } caps[] = {{peer >= FSettings.MaxConnectionsPerPeer, "too many connections from one address", true},
                {silent >= FSettings.MaxSilentConnections, "too many connections not logged on", false},
                {all >= FMaxConnections, "too many connections", false}};
    for (const auto& cap : caps) {
      if (!cap.Full) continue;
      const std::shared_ptr<TClient> victim = OldestSilent(cap.SamePeer ? client->Address : std::string());
      if (!victim) {
        lock.unlock();
        LogRefusal(client->Address, "refused " + client->Peer + ": " + cap.Reason);
        return;
      }
      PushOut(victim, cap.Reason);
      // The victim counted against every cap it belonged to.
      peer -= victim->Address == client->Address ? 1 : 0;
      silent -= 1;
      all -= 1;
    }
    FClients.push_back(client);
    try {
      std::thread([this, client] { Serve(client); }).detach();
    } catch (const std::exception& e) {
      FClients.remove(client);
      lock.unlock();
      LogRefusal(client->Address, "refused " + client->Peer + ": no thread for it (" + e.what() + ")");
    }
  }

  // Serves one connection until it ends, goes idle or the provider ends.
  // Nothing leaves the thread: every failure ends the connection with a line.
  void Serve(const std::shared_ptr<TClient>& client) {
    TTcpConnection& connection = *client->Connection;
    const std::string& peer = client->Peer;
    try {
      Converse(*client, connection);
    } catch (const std::exception& e) {
      LogRefusal(client->Address, peer + ": " + e.what() + "; disconnected");
    } catch (...) {
      LogRefusal(client->Address, peer + ": unknown failure; disconnected");
    }
    if (FOptions.Trace) Log(peer + ": disconnected");
    if (client->LargeFrames) GiveBackFreedMemory();
    std::lock_guard<std::mutex> lock(FLock);
    FClients.remove(client);
    FIdle.notify_all();
  }

  void Converse(TClient& client, TTcpConnection& connection) {
    std::function<void(const std::string&)> trace;
    if (FOptions.Trace) trace = [this](const std::string& line) { Log(line); };
    // Refusals and error replies are what a hostile peer can repeat at will.
    provider::TProviderSession session(FRules, client.Peer, trace, [&](const std::string& line, bool refusal) {
      if (refusal) LogRefusal(client.Address, line);
      else Log(line);
    });
    auto last = TClock::now();
    const int64_t inactivityMs = int64_t{FSettings.ClientInactivityTime} * 1000;
    // Before the logon every wait counts against the logon deadline.
    // 0: no deadline.
    const bool logonDeadline = FSettings.LogonTimeout > 0;
    connection.SetDeadline(logonDeadline ? FSettings.LogonTimeout : -1);
    while (!FStopping) {
      if (!connection.WaitReadable(kPollMs)) {
        GiveBackAfterLargeFrames();
        if (logonDeadline && !session.LoggedOn() && MsSince(client.Since) >= FSettings.LogonTimeout) {
          LogRefusal(client.Address,
                     client.Peer + Format(": no logon within %d ms, disconnected", {FSettings.LogonTimeout}));
          return;
        }
        if (FSettings.ClientInactivityTime > 0 && MsSince(last) > inactivityMs) {
          Log(client.Peer + ": idle too long, disconnected");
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
        QbIndyRecvStream(&connection, &stream, byteCount, FSettings.RecvTimeout,
                         loggedOn ? FLimits : kLogonFrameLimits);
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
        session.Refuse(stream,
                       QbError::CreateFmt(QbErrFrameTooLargeToSend, 2,
                                          {static_cast<long long>(stream.GetSize()), replyLimit, QbMaxValueBytes}));
      if (loggedOn) connection.SetDeadline(FSettings.SendTimeout);
      QbIndySendStream(&connection, &stream, byteCount, FSettings.SocketBufferSize, FSettings.CompressionLevel,
                       FSettings.MinSizeForCompression);
      if (session.LoggedOn()) {
        connection.SetDeadline(-1);
        if (!loggedOn) {
          std::lock_guard<std::mutex> lock(FLock);
          client.LoggedOn = true;
        }
      }
      last = TClock::now();
    }
  }

  // After large frames the allocator keeps their memory for the next ones;
  // the first connection to fall idle gives it back, so that a burst of
  // large values does not stay resident.
  void GiveBackAfterLargeFrames() {
    if (FLargeFrames.exchange(false)) GiveBackFreedMemory();
  }

  struct TRefusal {
    bool Logged = false;
    TClock::time_point Last;
    int32_t Suppressed = 0;
  };

  TOptions FOptions;
  TQbServerSettings FSettings;
  provider::TProviderRules FRules;
  std::vector<std::string> FAllowedClients;
  // The frames of a client that has logged on.
  TQbFrameLimits FLimits;
  int32_t FMaxConnections = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FLargeFrames{false};
  std::mutex FLock;
  std::condition_variable FIdle;
  std::condition_variable FWake;
  std::list<std::shared_ptr<TClient>> FClients;
  std::mutex FLogLock;
  std::mutex FRefusalLock;
  std::map<std::string, TRefusal> FRefusals;
};

// Every setting in effect, as "Section.Name = value (from: origin)". The
// scramble key stays out of sight: it guards the repository's passwords.
void PrintSettings(const TQbManagerSettings& settings) {
  const std::span<const TQbSetting> table = QbSettings();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TQbSetting& setting = table[i];
    const std::string value =
        std::string(setting.Section) == "Security" ? "(hidden)" : QbSettingValueText(setting, settings);
    const std::string& origin = settings.Origins.at(i);
    std::printf("%s.%s = %s (from: %s)\n", setting.Section, setting.Name, value.c_str(),
                origin.empty() ? "default" : origin.c_str());
  }
}

int Run(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  if (options.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (options.Version) {
    std::printf("qbprovider %s\n", QbGetVersionString().c_str());
    return kExitOk;
  }
  const TQbManagerSettings& settings = QbManagerSettings();
  if (options.PrintSettings) {
    PrintSettings(settings);
    return kExitOk;
  }
  if (!settings.IsSelfProvider)
    throw TInputError{"the settings name another provider (ProviderEXE " + settings.Server.ProviderEXE +
                      ", ServerName " + settings.Client.ServerName + "); this program would call itself"};
  if (!IsLoopback(settings.Server.ListenAddress) && provider::SplitList(settings.Server.AllowedClients).empty())
    throw TInputError{"listening on " + settings.Server.ListenAddress + " needs AllowedClients in [Server]"};
  if (!CatchStopSignals()) throw TInputError{"the stop signals cannot be caught"};
  KeepFreedMemoryUntilGivenBack();

  TProvider provider(options);
  TTcpListener listener(settings.Server.Port, settings.Server.ListenAddress, 64);
  WNDCLASS windowClass;
  windowClass.lpszClassName = QbProviderWindowClass;
  windowClass.lpfnWndProc = DefWindowProc;
  RegisterClass(windowClass);
  // Clients look for the window before they connect, so it comes after the listener.
  const HWND window = CreateWindow(QbProviderWindowClass);
  provider.Log("listening on " + listener.Address() + " port " + std::to_string(listener.Port()));
  if (provider.MaxConnections() < settings.Server.MaxConnections)
    provider.Log(Format("serving at most %d connections at once, as the descriptor limit is %d",
                        {provider.MaxConnections(), DescriptorLimit()}));
  std::thread acceptor([&] { provider.AcceptLoop(listener); });
  RunConsoleMessageLoop(nullptr);
  DestroyWindow(window);
  listener.Stop();
  acceptor.join();
  provider.Stop();
  provider.Log("ended");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbprovider", [&] { return Run(argc, argv); });
}
