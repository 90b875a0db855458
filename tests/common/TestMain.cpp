#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QbUnits.h"
#include "TestUtil.h"

namespace {

// Every test program works inside one scratch root: its registry, temporary
// folder, configuration and data homes and window sockets live there, and a
// restart request only runs a harmless command. Child processes inherit the
// settings.
class TestEnvironment {
public:
  TestEnvironment() {
    if (std::getenv("QUORB_TEST_TMP")) return;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorb-tests-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return;
    FRoot = buf.data();
    for (const char* sub : {"registry", "tmp", "config", "data", "runtime"})
      std::filesystem::create_directories(FRoot + "/" + sub);
    setenv("QUORB_TEST_TMP", FRoot.c_str(), 1);
    setenv("QUORB_REGISTRY_DIR", (FRoot + "/registry").c_str(), 1);
    setenv("TMPDIR", (FRoot + "/tmp").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (FRoot + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (FRoot + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (FRoot + "/runtime").c_str(), 1);
    setenv("QUORB_REBOOT_COMMAND", "true", 1);
  }
  ~TestEnvironment() {
    if (FRoot.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(FRoot, ec);
  }

private:
  std::string FRoot;
};

}  // namespace

int main(int argc, char** argv) {
  TestEnvironment environment;
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  if (int rc = testutil::RunChildIfRequested(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
