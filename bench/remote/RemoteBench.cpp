// Remote calls through the proxy library and the provider on loopback, in
// three parts:
//   - time per call with one client: a 1 MiB write (WriteValuesEx) and a
//     small read (ReadValue of a short text) through the provider, the same
//     calls on the storage opened in the client's own process, and a raw
//     loopback round trip of the same bytes (the floor: the request's bytes
//     one way, a four-byte answer back);
//   - the provider's peak (VmHWM) and settled (VmRSS) resident memory when
//     1, 16 and 64 clients write 4 MiB each (four 1 MiB writes), read 2 s
//     after the writes end with the clients still connected and 2 s after
//     they left;
//   - round trips per second of the small call, and writes and reads per
//     second of a 1 MiB value, with the frames sent plain or compressed,
//     with 1, 8 and 64 clients at once.
// Each client is a process of its own (this program started with --client
// or --latency), since one process keeps a single connection per provider
// host. Every configuration gets a fresh provider. The parts print Markdown
// tables.
//
// Everything lives in WORKDIR: the registry with the settings, the storage
// database, HOME and the folder of the provider's window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Messages.h"
#include "QbUnits.h"
#include "Registry.h"
#include "Socket.h"
#include "iQuorbBase.h"
#include "uObjects.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int32_t kBigSize = 1 << 20;
const std::string kRoot = "\\Software\\Kelvara a.s.\\Repository\\";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "RemoteBench: %s\n", what.c_str());
  std::exit(1);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// 1 MiB of words drawn from a small vocabulary with a fixed seed: text that
// deflates to about a third, as stored documents do.
std::string BigValue() {
  static const char* const kWords[] = {"repository", "class", "descriptor", "storage", "value", "key", "module",
                                       "site", "persistence", "lock", "provider", "client", "object", "name",
                                       "path", "version", "1998", "42", "K7", "ZEDA", "data", "row", "table",
                                       "index", "field", "record", "user", "computer", "setup", "archive",
                                       "entry", "folder"};
  std::string text;
  text.reserve(kBigSize + 16);
  uint32_t seed = 12345;
  while (text.size() < static_cast<std::size_t>(kBigSize)) {
    seed = seed * 1103515245u + 12345u;
    text += kWords[(seed >> 16) % 32];
    text += (seed >> 8) % 11 == 0 ? '\n' : ' ';
  }
  text.resize(kBigSize);
  return text;
}

// Memory: four writes of the 1 MiB value, then waiting to be let go.
enum class TPhase { Small, Write, Read, Memory };
constexpr int kMemoryWrites = 4;

const char* PhaseName(TPhase phase) {
  switch (phase) {
    case TPhase::Small: return "small ReadValue";
    case TPhase::Write: return "1 MiB WriteValuesEx";
    default: return "1 MiB ReadValue";
  }
}

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) Die(std::string(what) + " failed");
}

// Writes the value under names to the key (made when create is set). Each
// write waits for the one before it to reach the disk, so with many clients
// the storage may stay busy beyond its time-out: such a write is tried
// again. A write whose key was not found would be timed for nothing.
void Write(IQbComStorage& storage, const std::string& key, bool create, const char* names, const Variant& value) {
  for (int attempt = 1;; ++attempt) {
    bool ok = false;
    if (storage.WriteValuesEx(key, create, false, names, value, &ok) == S_OK) {
      if (!ok) Die("WriteValuesEx found no key " + key);
      return;
    }
    std::string text;
    storage.GetLastErrorText(&text);
    if (text.find("busy") == std::string::npos || attempt == 10) Die("WriteValuesEx failed: " + text);
  }
}

// The number that a file written by the bench holds, once it is there.
int64_t WaitForFile(const std::string& file) {
  for (int i = 0; i < 600000; ++i) {
    std::ifstream in(file);
    int64_t value = 0;
    if (in >> value) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Die("no word came through " + file);
}

void PutFile(const std::string& file, int64_t value) {
  {
    std::ofstream out(file + ".new");
    out << value << "\n";
  }
  fs::rename(file + ".new", file);
}

double MsSince(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// One client alone: the mean time of the 1 MiB write and of the small read,
// each repeated for half the seconds after one call to warm up. Remote or
// local as the framework switches say.
int RunLatency(double seconds) {
  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
  Check(storage->OpenStorage("", false, "computer", "bench"), "OpenStorage");
  Variant small = Variant::ArrayCreate(0, 0, varVariant);
  small.Put(0, Variant("a short text"));
  Variant large = Variant::ArrayCreate(0, 0, varVariant);
  large.Put(0, Variant(BigValue()));
  bool ok = false;
  Write(*storage, "\\Bench\\Latency", true, "Small", small);
  Write(*storage, "\\Bench\\Latency", false, "Big", large);
  Check(storage->OpenKey("\\Bench\\Latency", false, &ok), "OpenKey");
  Variant value;
  Check(storage->ReadValue("Small", &value), "ReadValue");
  const auto timed = [&](const auto& call) {
    long count = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds / 2);
    while (Clock::now() < end) {
      call();
      ++count;
    }
    return MsSince(start) / count;
  };
  const double writeMs =
      timed([&] { Write(*storage, "\\Bench\\Latency", false, "Big", large); });
  const double readMs = timed([&] { Check(storage->ReadValue("Small", &value), "ReadValue"); });
  std::printf("%.4f %.4f\n", writeMs, readMs);
  return 0;
}

// One client: sets up its key, says "ready", waits for goFile (which holds
// the common start time), repeats the phase's call for the given seconds and
// prints how many it made. A memory client writes its four values, says
// "done" and waits for goFile.leave.
int RunClient(int index, TPhase phase, const std::string& goFile, double seconds) {
  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
  Check(storage->OpenStorage("", false, "computer", "bench"), "OpenStorage");
  const std::string key = "\\Bench\\Client" + std::to_string(index);
  const std::string big = BigValue();
  Variant small = Variant::ArrayCreate(0, 0, varVariant);
  small.Put(0, Variant("a short text"));
  Variant large = Variant::ArrayCreate(0, 0, varVariant);
  large.Put(0, Variant(big));
  bool ok = false;
  // Only the timed calls write 1 MiB: a memory client's setup is small.
  const bool bigSetup = phase == TPhase::Write || phase == TPhase::Read;
  Write(*storage, key, true, bigSetup ? "Big" : "Small", bigSetup ? large : small);
  Check(storage->OpenKey(key, false, &ok), "OpenKey");
  std::printf("ready\n");
  std::fflush(stdout);
  const int64_t startMs = WaitForFile(goFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(startMs - NowMs()));
  if (phase == TPhase::Memory) {
    for (int i = 0; i < kMemoryWrites; ++i)
      Write(*storage, key, false, "Big", large);
    std::printf("done\n");
    std::fflush(stdout);
    WaitForFile(goFile + ".leave");
    return 0;
  }

  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long count = 0;
  Variant value;
  while (Clock::now() < end) {
    switch (phase) {
      case TPhase::Small: Check(storage->ReadValue("Small", &value), "ReadValue"); break;
      case TPhase::Write: Write(*storage, key, false, "Big", large); break;
      case TPhase::Read:
        Check(storage->ReadValue("Big", &value), "ReadValue");
        if (value.AsString().size() != big.size()) Die("the value read back differs");
        break;
      case TPhase::Memory: break;
    }
    ++count;
  }
  std::printf("%ld\n", count);
  return 0;
}

void WriteSetting(const std::string& section, const std::string& name, const std::string& value) {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(kRoot + section, true)) Die("cannot write the settings");
  reg.WriteString(name, value);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Die("cannot start " + args[0]);
  return pid;
}

// A line of /proc/<pid>/status ("VmHWM", "VmRSS") as given there: "15232 kB".
std::string StatusValue(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

std::string PeakMemory(pid_t pid) { return StatusValue(pid, "VmHWM"); }

// kB as MiB with one decimal.
std::string InMiB(const std::string& kb) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", std::atof(kb.c_str()) / 1024);
  return text;
}

// Starts count clients of the phase and returns their pipes once each said
// it is ready.
std::vector<FILE*> StartClients(const std::string& self, const fs::path& work, int count, TPhase phase,
                                double seconds) {
  const fs::path goFile = work / "go";
  fs::remove(goFile);
  fs::remove(goFile.string() + ".leave");
  std::vector<FILE*> pipes;
  for (int i = 0; i < count; ++i) {
    const std::string command = "'" + self + "' --client " + std::to_string(i) + " " +
                                std::to_string(static_cast<int>(phase)) + " '" + goFile.string() + "' " +
                                std::to_string(seconds) + " -SELFREMOTE";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) Die("cannot start a client");
    pipes.push_back(pipe);
  }
  char line[16];
  for (FILE* pipe : pipes)
    if (!std::fgets(line, sizeof line, pipe) || std::string(line) != "ready\n") Die("a client failed");
  return pipes;
}

// Lets the clients begin together, 200 ms from now.
void GiveStart(const fs::path& work) { PutFile((work / "go").string(), NowMs() + 200); }

void EndClients(std::vector<FILE*>& pipes) {
  bool failed = false;
  for (FILE* pipe : pipes)
    if (pclose(pipe) != 0) failed = true;
  pipes.clear();
  if (failed) Die("a client failed");
}

// Starts count clients of the phase, lets them begin together and returns
// their calls in all.
long RunClients(const std::string& self, const fs::path& work, int count, TPhase phase, double seconds) {
  std::vector<FILE*> pipes = StartClients(self, work, count, phase, seconds);
  GiveStart(work);
  long total = 0;
  for (FILE* pipe : pipes) {
    long n = 0;
    if (std::fscanf(pipe, "%ld", &n) != 1) Die("a client failed");
    total += n;
  }
  EndClients(pipes);
  return total;
}

void SetCompression(bool compressed) {
  const std::string level = compressed ? "1" : "0";
  WriteSetting("Client", "CompressionLevel", level);
  WriteSetting("Server", "CompressionLevel", level);
  WriteSetting("Client", "MinSizeForCompression", "128");
  WriteSetting("Server", "MinSizeForCompression", "128");
}

pid_t StartProvider(const std::string& bin, const fs::path& work) {
  const pid_t provider = Spawn({bin + "/qbprovider"}, (work / "provider.log").string());
  for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (FindWindow(QbProviderWindowClass) == 0) Die("the provider did not start; see provider.log");
  return provider;
}

void StopProvider(pid_t provider) {
  ::kill(provider, SIGTERM);
  int status = 0;
  ::waitpid(provider, &status, 0);
  for (int i = 0; i < 50 && FindWindow(QbProviderWindowClass) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The floor: mean ms of a round trip that carries request bytes to a
// listener on loopback and four bytes back, over one connection.
double RawRoundTripMs(int32_t request, double seconds) {
  TTcpListener listener(0);
  std::thread server([&] {
    std::unique_ptr<TTcpConnection> peer = listener.Accept();
    std::vector<uint8_t> buffer;
    try {
      for (;;) {
        const int32_t count = peer->ReadInteger(IdTimeoutInfinite);
        buffer.resize(static_cast<std::size_t>(count));
        peer->ReadBuffer(buffer.data(), buffer.size(), IdTimeoutInfinite);
        peer->WriteInteger(0);
      }
    } catch (const std::exception&) {
      // The client closed the connection: the measurement is over.
    }
  });
  TTcpClient client;
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.Connect();
  const std::vector<uint8_t> payload(static_cast<std::size_t>(request), 'x');
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    client.OpenWriteBuffer(-1);
    client.WriteInteger(request);
    client.WriteBuffer(payload.data(), payload.size());
    client.CloseWriteBuffer();
    client.ReadInteger(IdTimeoutInfinite);
    ++count;
  }
  const double ms = MsSince(start) / count;
  client.Disconnect();
  server.join();
  return ms;
}

// One client process alone, remote or local; returns the mean ms of the
// 1 MiB write and of the small read.
std::pair<double, double> LatencyClient(const std::string& self, bool remote, double seconds) {
  const std::string command =
      "'" + self + "' --latency " + std::to_string(seconds) + (remote ? " -SELFREMOTE" : "");
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) Die("cannot start a client");
  double writeMs = 0, readMs = 0;
  const bool read = std::fscanf(pipe, "%lf %lf", &writeMs, &readMs) == 2;
  if (pclose(pipe) != 0 || !read) Die("a latency client failed");
  return {writeMs, readMs};
}

void MeasureLatency(const std::string& self, const std::string& bin, const fs::path& work, double seconds) {
  SetCompression(false);
  const pid_t provider = StartProvider(bin, work);
  const auto [remoteWrite, remoteRead] = LatencyClient(self, true, seconds);
  StopProvider(provider);
  const auto [localWrite, localRead] = LatencyClient(self, false, seconds);
  // The raw request: the value with the call's few dozen bytes around it,
  // and a small call's frame.
  const double rawWrite = RawRoundTripMs(kBigSize + 100, seconds / 2);
  const double rawRead = RawRoundTripMs(100, seconds / 2);
  std::printf("One client, mean time per call (plain frames, %.1f s each):\n\n", seconds / 2);
  std::printf("| Call | loopback floor | local | through the provider | provider / local |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| 1 MiB `WriteValuesEx` | %.3f ms | %.3f ms | %.3f ms | %.2f |\n", rawWrite, localWrite, remoteWrite,
              remoteWrite / localWrite);
  std::printf("| small `ReadValue` | %.3f ms | %.3f ms | %.3f ms | %.2f |\n\n", rawRead, localRead, remoteRead,
              remoteRead / localRead);
  std::fflush(stdout);
}

void MeasureMemory(const std::string& self, const std::string& bin, const fs::path& work) {
  SetCompression(false);
  std::printf("Provider memory, each client writing 4 MiB (four 1 MiB `WriteValuesEx`, plain frames):\n\n");
  std::printf("| Clients | VmHWM (peak) | VmRSS 2 s after the writes | VmRSS 2 s after the clients left |\n");
  std::printf("|---|---|---|---|\n");
  for (const int clients : {1, 16, 64}) {
    const pid_t provider = StartProvider(bin, work);
    std::vector<FILE*> pipes = StartClients(self, work, clients, TPhase::Memory, 0);
    GiveStart(work);
    char line[16];
    for (FILE* pipe : pipes)
      if (!std::fgets(line, sizeof line, pipe) || std::string(line) != "done\n") Die("a client failed");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string connected = StatusValue(provider, "VmRSS");
    PutFile((work / "go").string() + ".leave", 1);
    EndClients(pipes);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string left = StatusValue(provider, "VmRSS");
    std::printf("| %d | %s | %s | %s |\n", clients, InMiB(PeakMemory(provider)).c_str(), InMiB(connected).c_str(),
                InMiB(left).c_str());
    std::fflush(stdout);
    StopProvider(provider);
  }
  std::printf("\n");
}

void MeasureThroughput(const std::string& self, const std::string& bin, const fs::path& work, double seconds) {
  std::printf("Calls per second, all clients together (%.0f s each):\n\n", seconds);
  std::printf("| Clients | Frames | Call | calls/s | MiB/s | provider VmHWM |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const int clients : {1, 8, 64}) {
    for (const bool compressed : {false, true}) {
      SetCompression(compressed);
      const pid_t provider = StartProvider(bin, work);
      std::vector<TPhase> phases{TPhase::Write, TPhase::Read};
      if (!compressed) phases.insert(phases.begin(), TPhase::Small);
      for (const TPhase phase : phases) {
        const long calls = RunClients(self, work, clients, phase, seconds);
        const double perSecond = calls / seconds;
        std::printf("| %d | %s | %s | %.1f |", clients, compressed ? "deflate 6" : "plain", PhaseName(phase),
                    perSecond);
        if (phase == TPhase::Small) std::printf(" |");
        else std::printf(" %.1f |", perSecond * kBigSize / (1 << 20));
        std::printf(" %s |\n", phase == phases.back() ? InMiB(PeakMemory(provider)).c_str() : "");
        std::fflush(stdout);
      }
      StopProvider(provider);
    }
  }
}

int RunBench(const std::string& self, const fs::path& work, double seconds) {
  const std::string bin = fs::path(self).parent_path();
  const int32_t port = TTcpListener(0).Port();
  WriteSetting("Server", "Port", std::to_string(port));
  WriteSetting("Server", "ProviderEXE", bin + "/qbprovider");
  WriteSetting("Server", "ClientInactivityTime", "0");
  WriteSetting("Client", "ProxyDLL", bin + "/QbProxy10.so");
  MeasureLatency(self, bin, work, seconds);
  MeasureMemory(self, bin, work);
  MeasureThroughput(self, bin, work, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--latency") {
    TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
    return RunLatency(std::atof(argv[2]));
  }
  if (argc >= 6 && std::string(argv[1]) == "--client") {
    TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
    return RunClient(std::atoi(argv[2]), static_cast<TPhase>(std::atoi(argv[3])), argv[4], std::atof(argv[5]));
  }
  if (argc < 2) Die("usage: RemoteBench WORKDIR [SECONDS]");
  const fs::path work = fs::absolute(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  fs::remove_all(work);
  for (const char* sub : {"registry", "home", "runtime"}) fs::create_directories(work / sub);
  ::setenv("QUORB_REGISTRY_DIR", (work / "registry").c_str(), 1);
  ::setenv("QUORB_STORAGE", (work / "storage.db").c_str(), 1);
  ::setenv("HOME", (work / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
  ::chmod((work / "runtime").c_str(), 0700);
  const std::string self = fs::canonical("/proc/self/exe");
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return RunBench(self, work, seconds);
}
