// What every qbrepo test has: a storage database, a registry and a home of
// its own in a scratch folder, and qbrepo run in it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"

namespace qbrepotest {

using TResult = testutil::TToolResult;

class TQbrepoFixture : public ::testing::Test {
protected:
  TResult Run(const std::vector<std::string>& args) { return testutil::RunTool("qbrepo", args, FDir.Path()); }
  // Runs and expects success; the standard output.
  std::string Ok(const std::vector<std::string>& args) {
    const TResult r = Run(args);
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out;
  }
  // The manager's settings for the runs of this test, in its own registry
  // (or in another folder of the scratch, for a program started with that
  // folder as its registry).
  void Settings(const std::string& values, const std::string& registry = "registry") {
    testutil::WriteFile(FDir / (registry + "/HKEY_CURRENT_USER.reg"),
                        "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_CURRENT_USER\\Software\\Kelvara a.s.\\Repository\\Server]\r\n" +
                            values);
  }

  testutil::ScratchDir FDir;
  testutil::ScopedEnv FEnv{{{"QUORB_STORAGE", FDir / "storage.db"},
                            {"QUORB_REGISTRY_DIR", FDir / "registry"},
                            {"HOME", FDir / "home"}}};
};

}  // namespace qbrepotest
