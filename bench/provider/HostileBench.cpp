// The provider under hostile peers on loopback, each case against a fresh
// qbprovider:
//   - bomb: one compressed frame holding a variant array of 16 Mi Booleans
//     (16 MiB inflated, about 16 KiB on the wire), sent before the logon and
//     after it; the provider's peak resident memory (VmHWM) before and after;
//   - silent: 300 connections that never log on, then a real client that logs
//     on and takes a lock; VmHWM and how long the real client took;
//   - stop: a logged-on peer trickling a frame, one that stops reading its
//     1 MiB replies and one trickling before its logon; the time from SIGTERM
//     to the provider's exit, and its exit status.
//
// Everything lives in WORKDIR: the registry with the settings, the storage
// database, HOME and the folder of the provider's window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DOCall.h"
#include "DOWire.h"
#include "Messages.h"
#include "QbUnits.h"
#include "Registry.h"
#include "Socket.h"
#include "SuperStream.h"
#include "iQuorbBase.h"
#include "uBaseObjects.h"
#include "uFunc.h"
#include "uIndy.h"
#include "uObjects.h"
#include "uVers.h"

// Declared for posix_spawn, so the provider inherits this process's environment, including the
// variables main points at WORKDIR.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 16 × 1024 × 1024 = 16,777,216 Booleans, written as one zero byte each.
constexpr int32_t kBombElements = 16 * 1024 * 1024;
constexpr int kSilentConnections = 300;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "HostileBench: %s\n", what.c_str());
  std::exit(1);
}

double MsSince(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void WriteSetting(const std::string& name, const std::string& value) {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey("\\Software\\Kelvara a.s.\\Repository\\Server", true)) Die("cannot write the settings");
  reg.WriteString(name, value);
}

// Returns the peak resident size in kB: the line "VmHWM:   15232 kB" leaves "   15232 kB", which
// stol reads as 15232. Returns -1 when no such line is found, as when the process is gone.
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A client that speaks the frames itself.
class TRawClient {
public:
  TRawClient(int32_t port, int32_t recvBuffer = 0) {
    FClient.Host = "127.0.0.1";
    FClient.Port = port;
    FClient.RecvBufferSize = recvBuffer;
    FClient.Connect();
  }
  // Builds one frame in a fresh stream through the callback and sends it at the given compression
  // level; nothing is read back here.
  void Send(const std::function<void(TObjStream&)>& fill, int32_t compression = 0) {
    TObjStream stream(new TQbVariantStream, true, 0);
    fill(stream);
    int32_t bytes = 0;
    QbIndySendStream(&FClient, &stream, bytes, -1, compression, 0);
  }
  void Receive(TObjStream& reply) {
    int32_t bytes = 0;
    QbIndyRecvStream(&FClient, &reply, bytes, 30000);
  }
  TQbCallReply Call(int32_t object, int32_t method, const std::vector<Variant>& args) {
    Send([&](TObjStream& s) { QbWriteCallRequest(s, object, method, args); });
    TObjStream reply(new TQbVariantStream, true, 0);
    Receive(reply);
    return QbReadCallReply(reply);
  }
  // Creates the provider manager and calls its method 2 with "bench", "computer" and this build's
  // version. Returns the manager's object ID for later calls.
  int32_t LogOn() {
    Send([&](TObjStream& s) { QbWriteCreateRequest(s, CLSID_QbProviderManager, IID_IQbProviderManager); });
    TObjStream reply(new TQbVariantStream, true, 0);
    Receive(reply);
    const int32_t manager = QbReadCreateReply(reply).ObjectID;
    Call(manager, 2, {Variant("bench"), Variant("computer"), Variant(QbGetVersionString())});
    return manager;
  }
  int32_t Object(int32_t manager, const GUID& classID, const GUID& interfaceID) {
    // Makes two calls: the manager's method 1 with the class GUID as text yields an object, whose
    // method 0 with the interface GUID yields the ID used afterwards. at(0) throws when a reply
    // holds no value.
    const int32_t made = Call(manager, 1, {Variant(GUIDToString(classID))}).Values.at(0).AsInteger();
    return Call(made, 0, {Variant(GUIDToString(interfaceID))}).Values.at(0).AsInteger();
  }
  TTcpClient& Connection() { return FClient; }

private:
  TTcpClient FClient;
};

// Each instance is one provider process, started in the constructor and stopped by Stop or the
// destructor, so every case runs against a fresh one.
class TProviderRun {
public:
  TProviderRun(const std::string& bin, const fs::path& work) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (work / "provider.log").string();
    // Only standard error goes to provider.log, appended across runs in one WORKDIR.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string program = bin + "/qbprovider";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv, environ) != 0) Die("cannot start the provider");
    posix_spawn_file_actions_destroy(&actions);
    // Polls up to 100 times, 100 ms apart (10 s in all), for the provider's window class to
    // appear.
    for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (FindWindow(QbProviderWindowClass) == 0) Die("the provider did not start; see provider.log");
  }
  ~TProviderRun() {
    if (FPid > 0) Stop();
  }
  pid_t Pid() const { return FPid; }
  // SIGTERM and the wait; milliseconds until it ended, with its status.
  double Stop(int* status = nullptr) {
    const auto start = Clock::now();
    ::kill(FPid, SIGTERM);
    int s = 0;
    ::waitpid(FPid, &s, 0);
    const double ms = MsSince(start);
    FPid = 0;
    if (status) *status = s;
    // Waits up to 5 s for the old window to vanish; otherwise the next TProviderRun's poll could
    // find it and go on before its own provider is up.
    for (int i = 0; i < 50 && FindWindow(QbProviderWindowClass) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ms;
  }

private:
  pid_t FPid = 0;
};

void Bomb(const std::string& bin, const fs::path& work, int32_t port) {
  // Runs first without a logon, sending object ID 0, then after one, each round on its own
  // provider.
  for (const bool logOn : {false, true}) {
    TProviderRun provider(bin, work);
    TRawClient client(port);
    const int32_t manager = logOn ? client.LogOn() : 0;
    const long before = PeakKiB(provider.Pid());
    const auto start = Clock::now();
    client.Send(
        [&](TObjStream& s) {
          // Writes the head of a call request item by item: the request kind, the manager's ID and
          // method 2. Then come values declaring a Boolean variant array with bounds 0 and
          // 16,777,215.
          std::vector<TTaggedValue> head = {TTaggedValue::Integer(QbDORequestCall),
                                            TTaggedValue::Integer(manager),
                                            TTaggedValue::Integer(2),
                                            TTaggedValue::Integer(1),
                                            TTaggedValue::Integer(varArray | varBoolean),
                                            TTaggedValue::Integer(0),
                                            TTaggedValue::Integer(kBombElements - 1)};
          s.TransferItems(head, std::vector<void*>(head.size(), nullptr), QbTransferWrite);
          // The elements go out as 16 MiB of identical zero bytes, which compression level 9
          // shrinks to little.
          const std::string zeros(kBombElements, '\0');
          s.WriteBuffer(zeros.data(), zeros.size());
        },
        9);
    // Any reply counts as the provider's error answer; an exception while reading means it closed
    // the connection.
    std::string outcome = "error reply";
    try {
      TObjStream reply(new TQbVariantStream, true, 0);
      client.Receive(reply);
    } catch (const Exception&) {
      outcome = "connection closed";
    }
    // Columns: case, outcome, peak before, peak after, and ms from the send to the outcome.
    std::printf("%-28s %-18s %10ld %10ld %10.1f\n", logOn ? "bomb after logon" : "bomb before logon", outcome.c_str(),
                before, PeakKiB(provider.Pid()), MsSince(start));
    std::fflush(stdout);
  }
}

void Silent(const std::string& bin, const fs::path& work, int32_t port) {
  TProviderRun provider(bin, work);
  const long before = PeakKiB(provider.Pid());
  std::vector<std::unique_ptr<TTcpClient>> silent;
  // The silent connections stay open in the vector until the function returns, all through the
  // real client's run.
  for (int i = 0; i < kSilentConnections; ++i) {
    auto c = std::make_unique<TTcpClient>();
    c->Host = "127.0.0.1";
    c->Port = port;
    c->Connect();
    silent.push_back(std::move(c));
  }
  // Gives the provider half a second to take all of them before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  std::string outcome = "served";
  try {
    TRawClient client(port);
    // Gets an object of the lock class, then calls its method 1 with "bench"; a false first value
    // means the lock was refused.
    const int32_t locks = client.Object(client.LogOn(), CLSID_QbComLocks, IID_IQbComLocks);
    if (!client.Call(locks, 1, {Variant("bench")}).Values.at(0).AsBoolean()) outcome = "lock refused";
  } catch (const Exception&) {
    outcome = "refused";
  }
  std::printf("%-28s %-18s %10ld %10ld %10.1f\n", "300 silent, then a client", outcome.c_str(), before,
              PeakKiB(provider.Pid()), MsSince(start));
  std::fflush(stdout);
}

void Stop(const std::string& bin, const fs::path& work, int32_t port) {
  TProviderRun provider(bin, work);
  TRawClient writer(port);
  const int32_t storage = writer.Object(writer.LogOn(), CLSID_QbComStorage, IID_IQbComStorage);
  Variant values = Variant::ArrayCreate(0, 0, varVariant);
  values.Put(0, Variant(std::string(1 << 20, 'x')));
  // Stores a 1 MiB text under \Big so that each read below draws a 1 MiB reply.
  writer.Call(storage, 7, {Variant("\\Big"), Variant(true), Variant(false), Variant("V"), values});
  // A reader that stops reading: its replies fill every buffer on the way.
  TRawClient reader(port, 4096);
  const int32_t readerStorage = reader.Object(reader.LogOn(), CLSID_QbComStorage, IID_IQbComStorage);
  // Sends 32 reads and receives none, so 32 MiB of replies pile up behind a 4096-byte receive
  // buffer.
  for (int i = 0; i < 32; ++i)
    reader.Send([&](TObjStream& s) {
      QbWriteCallRequest(s, readerStorage, 6, {Variant("\\Big"), Variant(false), Variant(false), Variant("V")});
    });
  // A logged-on peer in the middle of a frame that never ends, and one
  // before its logon.
  TRawClient trickler(port);
  trickler.LogOn();
  TRawClient early(port);
  // A signed header announcing Size 100 with no body after it; both peers send the same bytes and
  // then nothing.
  TQuorbTcpHeader header;
  header.Size = 100;
  header.Check = QbSignQuorbTcpHeader(header);
  uint8_t bytes[QbTcpHeaderSize];
  QbEncodeTcpHeader(header, bytes);
  trickler.Connection().WriteBuffer(bytes, sizeof bytes);
  early.Connection().WriteBuffer(bytes, sizeof bytes);
  // Gives the provider one second to read the headers and wait on the bodies before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int status = 0;
  const double ms = provider.Stop(&status);
  // When WIFEXITED is false, the provider ended by a signal; waitpid without options returns only
  // on termination.
  const std::string outcome = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "killed";
  std::printf("%-28s %-18s %10s %10s %10.1f\n", "SIGTERM with hostile peers", outcome.c_str(), "", "", ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: HostileBench WORKDIR");
  const fs::path work = fs::absolute(argv[1]);
  // Starts from nothing, since an earlier run's registry and storage would otherwise carry over.
  fs::remove_all(work);
  for (const char* sub : {"registry", "home", "runtime"}) fs::create_directories(work / sub);
  ::setenv("QUORB_REGISTRY_DIR", (work / "registry").c_str(), 1);
  ::setenv("QUORB_STORAGE", (work / "storage.db").c_str(), 1);
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
  ::chmod((work / "runtime").c_str(), 0700);
  const std::string bin = fs::canonical("/proc/self/exe").parent_path();
  // As a command-line tool, a refusal that ends the program exits with 1.
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  // Port 0 lets the system choose a free port. The temporary listener closes at the end of the
  // statement, leaving that number for the Port setting below.
  const int32_t port = TTcpListener(0).Port();
  WriteSetting("Port", std::to_string(port));
  WriteSetting("ProviderEXE", bin + "/qbprovider");
  std::printf("%-28s %-18s %10s %10s %10s\n", "case", "outcome", "VmHWM kB", "after kB", "ms");
  Bomb(bin, work, port);
  Silent(bin, work, port);
  Stop(bin, work, port);
  return 0;
}
