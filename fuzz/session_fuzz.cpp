// Arbitrary bytes as the frames a client sends after its logon: a session
// logs on as a client does, then answers each framed request the input
// holds, on objects of a real file store. Error replies are expected;
// crashes, hangs and memory growth are not.
//
// The store lives in a folder made once per process and removed at its end;
// it keeps what earlier inputs wrote, as a provider's store keeps what
// earlier clients wrote.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Classes.h"
#include "Connection.h"
#include "DOCall.h"
#include "DOProtocol.h"
#include "DOWire.h"
#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "Registry.h"
#include "Session.h"
#include "SuperStream.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uIndy.h"
#include "uObjects.h"
#include "uVers.h"

namespace {

// Requests answered per input, and a decoding budget and frame limits
// scaled to the fuzzer's inputs, as in the provider target.
constexpr int kMaxRequests = 64;
constexpr int64_t kDecodeBudget = 1024 * 1024;
constexpr TQbFrameLimits kLimits{64 * 1024, 1024 * 1024, true};

std::string gFolder;
provider::TProviderRules gRules;

// Every place the framework and the storage library write to lies in the
// folder, set before the units start.
void MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorb-session-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("session_fuzz: mkdtemp");
    std::exit(1);
  }
  gFolder = pattern;
  for (const char* sub : {"run", "registry", "home", "state", "config", "data"})
    std::filesystem::create_directory(gFolder + "/" + sub);
  setenv("QUORB_STORAGE", (gFolder + "/storage.db").c_str(), 1);
  setenv("QUORB_REGISTRY_DIR", (gFolder + "/registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (gFolder + "/run").c_str(), 1);
  setenv("HOME", (gFolder + "/home").c_str(), 1);
  setenv("XDG_STATE_HOME", (gFolder + "/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (gFolder + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (gFolder + "/data").c_str(), 1);
  // The store is this process's own: no guard against a second process on
  // it is needed.
  TRegistry registry;
  registry.SetRootKey(HKEY_CURRENT_USER);
  if (!registry.OpenKey("\\Software\\Kelvara a.s.\\Repository\\Server", true)) {
    std::fprintf(stderr, "session_fuzz: the settings cannot be written\n");
    std::exit(1);
  }
  registry.WriteString("CheckSingleInstance", "0");
  // Registered before the units' end, so that it runs after it.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gFolder, ignored);
  });
}

// Answers the request that fill writes.
void Ask(provider::TProviderSession& session, TObjStream& stream, void (*fill)(TObjStream&)) {
  stream.SetSize(0);
  fill(stream);
  session.Handle(stream);
}

// The manager (object 1) and the Logon call, as every client starts.
void LogOn(provider::TProviderSession& session) {
  TObjStream stream(new TQbVariantStream, true, 0);
  Ask(session, stream, [](TObjStream& s) { QbWriteCreateRequest(s, CLSID_QbProviderManager, IID_IQbProviderManager); });
  Ask(session, stream, [](TObjStream& s) {
    QbWriteCallRequest(s, 1, QbDOProviderManager::Logon.Number,
                       {Variant("fuzz"), Variant("computer"), Variant(QbGetVersionString())});
  });
  if (!session.LoggedOn()) {
    std::fprintf(stderr, "the session did not log on\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  MakeFolder();
  StartFuzzUnits(argc, argv);
  const TQbManagerSettings& settings = QbManagerSettings();
  gRules.Version = QbGetVersionString();
  gRules.TrustedFolders = provider::TrustedFolderList({settings.ApplicationFolder, QbPluginFolder()});
  gRules.StorageLibrary = settings.Server.StorageDLL;
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each request may inflate to its limit and come back as a reply as
  // large; the store's pages and the storages kept for reuse come on top.
  const TInputLimits limits(size, 32, 4 * kDecodeBudget + (32 << 20), 4000, 20000);
  {
    provider::TProviderSession session(gRules, "fuzz");
    LogOn(session);
    TMemoryConnection connection(std::string(reinterpret_cast<const char*>(data), size));
    for (int i = 0; i < kMaxRequests; ++i) {
      TObjStream stream(new TQbVariantStream, true, 0);
      int32_t byteCount = 0;
      try {
        QbIndyRecvStream(&connection, &stream, byteCount, IdTimeoutInfinite, kLimits);
        stream.SetDecodeBudget(kDecodeBudget);
        session.Handle(stream);
      } catch (const EQbFrameSkipped& e) {
        session.Refuse(stream, e);
      } catch (const Exception&) {
        break;
      }
    }
  }
  // Refused requests add their errors to the trace list, which a program
  // keeps for its whole run; here that would only grow.
  if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
  return 0;
}
