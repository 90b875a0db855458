/*
 * Implements the shared test helpers: scratch folders, file and environment helpers, stored-form
 * sizing of variants, a logged-on loopback client, and process launching. Child bodies are
 * registered by name into one map during static initialisation. StartChild executes the test
 * binary again with --child=NAME, and RunChildIfRequested in the new process looks the name up and
 * runs the body, whose return value becomes the exit code. Programs are started by fork,
 * redirection of the standard streams and execv. WaitChild turns the wait status into an exit
 * code, or 128 plus the signal.
 */
#include "TestUtil.h"

#include "DOProtocol.h"
#include "Streams.h"
#include "Socket.h"
#include "SuperStream.h"
#include "iQuorbBase.h"
#include "uError.h"
#include "uVers.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

namespace {
// A function-local static is built on first use, so registrars in any translation unit can insert
// into it during static initialisation, whatever their order.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}
}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("QUORB_TEST_TMP");
  // An empty QUORB_TEST_TMP counts as unset and falls back to the system temporary folder.
  std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
  std::string pattern = root + "/quorb-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp replaces the six X characters in place, so the buffer must be writable and end in a
  // NUL.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  FPath = buf.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present; an error leaves the status unknown, and
  // exists then reports false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ScopedEnv::ScopedEnv(Values values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    FSaved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse handles a name listed twice. With {A,"1"},{A,"2"}, the saved entries are
  // A's original value and then "1", so A ends at its original value.
  for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
    if (it->Value)
      setenv(it->Name.c_str(), it->Value->c_str(), 1);
    else
      unsetenv(it->Name.c_str());
  }
}

int32_t QbErrorCode(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QbError& e) {
    return e.ErrorCode();
  }
  return 0;
}

std::string StoredForm(const Variant& value) {
  TStringStream bytes;
  TObjStream stream(&bytes, false, 0);
  stream.WriteVariant(value);
  return bytes.DataString();
}

Variant BytesOfStoredSize(int32_t storedBytes) {
  // around is the overhead of the stored form of an empty byte array. Asking for around + 10
  // stored bytes gives a 10-byte array.
  const auto around = static_cast<int32_t>(StoredForm(Variant::ByteArray(nullptr, 0)).size());
  std::string data(static_cast<std::size_t>(storedBytes - around), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return Variant::ByteArray(data.data(), static_cast<int32_t>(data.size()));
}

std::string BytesOf(const Variant& value) {
  if (value.VarType() != (varArray | varByte)) return "";
  const auto* data = static_cast<const char*>(value.Lock());
  std::string bytes(data, static_cast<std::size_t>(value.ElementCount()));
  value.Unlock();
  return bytes;
}

std::vector<TValueSizeCase> ValueSizesAroundTheLimit() {
  const int32_t limit = QbMaxValueBytes;
  // 20 << 20 is 20,971,520 bytes.
  return {{"limit - 1", limit - 1}, {"limit", limit}, {"limit + 1", limit + 1}, {"20 MiB", 20 << 20}};
}

int32_t FreePort() { return TTcpListener(0).Port(); }

std::unique_ptr<TDCOMClientSocket> LoggedOnClient(int32_t port) {
  TDCOMClientSettings settings;
  settings.Port = port;
  settings.RecvTimeout = 10000;
  auto socket = std::make_unique<TDCOMClientSocket>("127.0.0.1", settings);
  // The provider manager object is created first, and Logon is then called on the number it
  // returns.
  const int32_t manager = QbRemoteCreateObject(*socket, CLSID_QbProviderManager, IID_IQbProviderManager);
  QbRemoteCall(*socket, manager, QbDOProviderManager::Logon.Number,
               {Variant("user"), Variant("computer"), Variant(QbGetVersionString())});
  return socket;
}

std::string BinPath(const std::string& name) {
  return (std::filesystem::path(SelfPath()).parent_path() / name).string();
}

ChildRegistrar::ChildRegistrar(const std::string& name, ChildMain body) {
  Children()[name] = std::move(body);
}

std::string SelfPath() {
  // Reads the Linux /proc link of the running executable.
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

int StartProgram(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& outFile, const std::string& errFile) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Standard input comes from /dev/null, so the child never reads the test's terminal.
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    if (!outFile.empty()) {
      const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit in the forked child skips the parent's atexit handlers and stream flushing; 127
      // marks a failure before the program could start.
      if (out < 0) _exit(127);
      dup2(out, 1);
      if (errFile.empty()) dup2(out, 2);
    }
    if (!errFile.empty()) {
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0) _exit(127);
      dup2(err, 2);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // The copy gives mutable buffers, because execv takes char* and not const char*.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the file.
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& outFile, const std::string& errFile) {
  return WaitChild(StartProgram(argv, cwd, outFile, errFile));
}

TToolResult RunTool(const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{BinPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The capture files are hidden files in cwd named after the tool. Both are read and then
  // removed.
  const std::string out = cwd + "/." + name + "-out", err = cwd + "/." + name + "-err";
  TToolResult r{RunProgram(argv, cwd, out, err), ReadFile(out), ReadFile(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

int StartChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{SelfPath(), "--child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(argv);
}

int WaitChild(int pid) {
  int status = 0;
  // A wait interrupted by a signal is retried; any other error yields -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  return WaitChild(StartChild(name, args));
}

int RunChildIfRequested(int argc, char** argv) {
  if (argc < 2) return -1;
  std::string first = argv[1];
  const std::string prefix = "--child=";
  // rfind at position 0 tests whether argv[1] starts with the prefix.
  if (first.rfind(prefix, 0) != 0) return -1;
  auto it = Children().find(first.substr(prefix.size()));
  // An unknown child name exits with 126, while -1 is kept for a process that is no child at all.
  if (it == Children().end()) return 126;
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second(args);
}

}  // namespace testutil
