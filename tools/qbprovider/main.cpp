// qbprovider: the provider process. It serves the objects of this computer's
// repository to remote clients over TCP, one thread per connection, and
// shows itself to clients on this computer as a window of class
// "TProviderForm".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Messages.h"
#include "Provider.h"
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
    "  -h, --help             show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  ended by a signal\n"
    "  1  could not start (settings, port in use, window)\n"
    "  2  wrong usage\n";

// How often a connection's thread looks whether the provider is ending.
constexpr int32_t kPollMs = 250;

struct TOptions {
  bool Trace = false;
  bool Help = false;
  bool Version = false;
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
    else if (a == "--require-version" && i + 1 < argc) options.RequiredVersion = argv[++i];
    else throw TUsageError{"unknown argument " + a};
  }
  return options;
}

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

class TProvider {
public:
  TProvider(const TOptions& options) : FOptions(options), FSettings(QbManagerSettings().Server) {
    FRules.Version = options.RequiredVersion;
    FRules.AllowedUsers = provider::SplitList(FSettings.AllowedUsers);
    FAllowedClients = provider::SplitList(FSettings.AllowedClients);
  }

  void Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(FLogLock);
    std::fprintf(stderr, "qbprovider: %s\n", text.c_str());
    std::fflush(stderr);
  }

  // Accepts until the listener stops; every connection gets a thread.
  void AcceptLoop(TTcpListener& listener) {
    while (std::unique_ptr<TTcpConnection> connection = listener.Accept(-1)) {
      const std::string peer = connection->PeerAddress();
      if (!Admitted(peer)) {
        Log("refused " + peer + ": not among the allowed clients");
        continue;
      }
      std::unique_lock<std::mutex> lock(FLock);
      if (FActive >= FSettings.MaxConnections) {
        lock.unlock();
        Log("refused " + peer + ": too many connections");
        continue;
      }
      ++FActive;
      lock.unlock();
      std::thread([this, c = std::move(connection), peer]() mutable { Serve(std::move(c), peer); }).detach();
    }
  }

  // Lets every connection finish the request in hand, then waits for them.
  void Stop() {
    FStopping = true;
    std::unique_lock<std::mutex> lock(FLock);
    FIdle.wait(lock, [&] { return FActive == 0; });
  }

private:
  bool Admitted(const std::string& peer) const {
    if (FAllowedClients.empty()) return IsLoopback(peer);
    for (const std::string& allowed : FAllowedClients)
      if (allowed == peer) return true;
    return false;
  }

  void Serve(std::unique_ptr<TTcpConnection> connection, const std::string& peer) {
    std::function<void(const std::string&)> trace;
    if (FOptions.Trace) trace = [this](const std::string& line) { Log(line); };
    try {
      provider::TProviderSession session(FRules, peer, trace);
      auto last = std::chrono::steady_clock::now();
      const auto inactivity = std::chrono::seconds(FSettings.ClientInactivityTime);
      while (!FStopping) {
        if (!connection->WaitReadable(kPollMs)) {
          if (FSettings.ClientInactivityTime > 0 && std::chrono::steady_clock::now() - last > inactivity) {
            Log(peer + ": idle too long, disconnected");
            break;
          }
          continue;
        }
        if (!connection->Connected()) break;
        TObjStream stream(new TQbVariantStream, true, 0);
        int32_t byteCount = 0;
        QbIndyRecvStream(connection.get(), &stream, byteCount, FSettings.RecvTimeout, FLimits);
        session.Handle(stream);
        QbIndySendStream(connection.get(), &stream, byteCount, FSettings.SocketBufferSize, FSettings.CompressionLevel,
                         FSettings.MinSizeForCompression);
        last = std::chrono::steady_clock::now();
      }
    } catch (const Exception& e) {
      Log(peer + ": " + e.Message());
    } catch (const std::exception& e) {
      Log(peer + ": " + e.what());
    }
    if (FOptions.Trace) Log(peer + ": disconnected");
    std::lock_guard<std::mutex> lock(FLock);
    --FActive;
    FIdle.notify_all();
  }

  TOptions FOptions;
  TQbServerSettings FSettings;
  provider::TProviderRules FRules;
  std::vector<std::string> FAllowedClients;
  TQbFrameLimits FLimits;
  std::atomic<bool> FStopping{false};
  std::mutex FLock;
  std::condition_variable FIdle;
  int32_t FActive = 0;
  std::mutex FLogLock;
};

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
  if (!settings.IsSelfProvider)
    throw TInputError{"the settings name another provider (ProviderEXE " + settings.Server.ProviderEXE +
                      ", ServerName " + settings.Client.ServerName + "); this program would call itself"};
  if (!IsLoopback(settings.Server.ListenAddress) && provider::SplitList(settings.Server.AllowedClients).empty())
    throw TInputError{"listening on " + settings.Server.ListenAddress + " needs AllowedClients in [Server]"};
  if (!CatchStopSignals()) throw TInputError{"the stop signals cannot be caught"};

  TProvider provider(options);
  TTcpListener listener(settings.Server.Port, settings.Server.ListenAddress, 64);
  WNDCLASS windowClass;
  windowClass.lpszClassName = QbProviderWindowClass;
  windowClass.lpfnWndProc = DefWindowProc;
  RegisterClass(windowClass);
  // Clients look for the window before they connect, so it comes after the listener.
  const HWND window = CreateWindow(QbProviderWindowClass);
  provider.Log("listening on " + listener.Address() + " port " + std::to_string(listener.Port()));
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
