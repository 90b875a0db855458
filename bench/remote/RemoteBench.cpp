// Remote calls through the proxy library and the provider on loopback:
//   - round trips per second of a small call (IQbComStorage::ReadValue of a
//     short text);
//   - writes and reads per second of a 1 MiB value (WriteValuesEx, then
//     ReadValue), with the frames sent plain or compressed;
// each with 1, 8 and 64 clients at once. Each client is a process of its own
// (this program started with --client), since one process keeps a single
// connection per provider host. Every configuration gets a fresh provider,
// whose peak resident memory (VmHWM) is printed after it.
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

enum class TPhase { Small, Write, Read };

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

// One client: sets up its key, says "ready", waits for goFile (which holds
// the common start time), repeats the phase's call for the given seconds and
// prints how many it made.
int RunClient(int index, TPhase phase, const std::string& goFile, double seconds) {
  ComPtr<IQbComStorage> storage;
  QbNewObject(storage, CLSID_QbComStorage);
  Check(storage->OpenStorage("", false, "computer", "bench"), "OpenStorage");
  const std::string key = "Bench\\Client" + std::to_string(index);
  const std::string big = BigValue();
  Variant small = Variant::ArrayCreate(0, 0, varVariant);
  small.Put(0, Variant("a short text"));
  Variant large = Variant::ArrayCreate(0, 0, varVariant);
  large.Put(0, Variant(big));
  bool ok = false;
  Check(storage->WriteValuesEx(key, true, false, phase == TPhase::Small ? "Small" : "Big",
                               phase == TPhase::Small ? small : large, &ok),
        "WriteValuesEx");
  Check(storage->OpenKey(key, false, &ok), "OpenKey");
  std::printf("ready\n");
  std::fflush(stdout);
  int64_t startMs = 0;
  for (int i = 0; i < 600000 && startMs == 0; ++i) {
    std::ifstream go(goFile);
    if (!(go >> startMs)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (startMs == 0) Die("no start was given");
  std::this_thread::sleep_for(std::chrono::milliseconds(startMs - NowMs()));

  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  long count = 0;
  Variant value;
  while (Clock::now() < end) {
    switch (phase) {
      case TPhase::Small: Check(storage->ReadValue("Small", &value), "ReadValue"); break;
      case TPhase::Write: Check(storage->WriteValuesEx(key, false, false, "Big", large, &ok), "WriteValuesEx"); break;
      case TPhase::Read:
        Check(storage->ReadValue("Big", &value), "ReadValue");
        if (value.AsString().size() != big.size()) Die("the value read back differs");
        break;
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

std::string PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  return "?";
}

// Starts count clients of the phase, lets them begin together once all are
// ready and returns their calls in all.
long RunClients(const std::string& self, const fs::path& work, int count, TPhase phase, double seconds) {
  const fs::path goFile = work / "go";
  fs::remove(goFile);
  std::vector<FILE*> pipes;
  for (int i = 0; i < count; ++i) {
    const std::string command = "'" + self + "' --client " + std::to_string(i) + " " +
                                std::to_string(static_cast<int>(phase)) + " '" + goFile.string() + "' " +
                                std::to_string(seconds) + " -SELFREMOTE";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) Die("cannot start a client");
    pipes.push_back(pipe);
  }
  bool failed = false;
  char line[16];
  for (FILE* pipe : pipes)
    if (!std::fgets(line, sizeof line, pipe) || std::string(line) != "ready\n") failed = true;
  {
    std::ofstream go(goFile.string() + ".new");
    go << NowMs() + 200 << "\n";
  }
  fs::rename(goFile.string() + ".new", goFile);
  long total = 0;
  for (FILE* pipe : pipes) {
    long n = 0;
    if (std::fscanf(pipe, "%ld", &n) != 1) failed = true;
    total += n;
    if (pclose(pipe) != 0) failed = true;
  }
  if (failed) Die("a client failed");
  return total;
}

int RunBench(const std::string& self, const fs::path& work, double seconds) {
  const std::string bin = fs::path(self).parent_path();
  const int32_t port = TTcpListener(0).Port();
  WriteSetting("Server", "Port", std::to_string(port));
  WriteSetting("Server", "ProviderEXE", bin + "/qbprovider");
  WriteSetting("Server", "ClientInactivityTime", "0");
  WriteSetting("Client", "ProxyDLL", bin + "/QbProxy10.so");
  std::printf("%-8s %-11s %-20s %12s %12s %10s\n", "clients", "frames", "call", "calls/s", "MiB/s", "VmHWM");
  for (const int clients : {1, 8, 64}) {
    for (const bool compressed : {false, true}) {
      const std::string level = compressed ? "6" : "0";
      WriteSetting("Client", "CompressionLevel", level);
      WriteSetting("Server", "CompressionLevel", level);
      WriteSetting("Client", "MinSizeForCompression", "128");
      WriteSetting("Server", "MinSizeForCompression", "128");
      const pid_t provider = Spawn({bin + "/qbprovider"}, (work / "provider.log").string());
      for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (FindWindow(QbProviderWindowClass) == 0) Die("the provider did not start; see provider.log");
      std::vector<TPhase> phases{TPhase::Write, TPhase::Read};
      if (!compressed) phases.insert(phases.begin(), TPhase::Small);
      for (const TPhase phase : phases) {
        const long calls = RunClients(self, work, clients, phase, seconds);
        const double perSecond = calls / seconds;
        std::printf("%-8d %-11s %-20s %12.1f", clients, compressed ? "deflate 6" : "plain", PhaseName(phase),
                    perSecond);
        if (phase == TPhase::Small) std::printf(" %12s", "");
        else std::printf(" %12.1f", perSecond * kBigSize / (1 << 20));
        std::printf(" %10s\n", phase == phases.back() ? PeakMemory(provider).c_str() : "");
        std::fflush(stdout);
      }
      ::kill(provider, SIGTERM);
      int status = 0;
      ::waitpid(provider, &status, 0);
      for (int i = 0; i < 50 && FindWindow(QbProviderWindowClass) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
