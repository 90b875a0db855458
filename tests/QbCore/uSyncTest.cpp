/*
 * Checks a named mutex shared between processes. A child process takes it, signals this by writing
 * a file, and holds it until a release file appears. While the child holds it, the parent and a
 * second child both fail to get it. After the child exits, a new child gets it. A separate test
 * expects the owning object to get it twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "uSync.h"

namespace {

// Holds the mutex args[0] until the file args[2] appears; args[1] tells the
// parent that it owns it.
QUORB_TEST_CHILD(HoldMutex) {
  TQbMutex mutex(args.at(0));
  // Exit code 2 means the mutex was not obtained, which keeps it apart from 3, a release file that
  // never came.
  if (!mutex.Get(0)) return 2;
  testutil::WriteFile(args.at(1), "owned");
  return testutil::WaitForFile(args.at(2)) ? 0 : 3;
}

QUORB_TEST_CHILD(ProbeMutex) {
  TQbMutex mutex(args.at(0));
  return mutex.Get(0) ? 0 : 1;
}

TEST(uSync, MutexAcrossProcesses) {
  testutil::ScratchDir dir;
  // The pid suffix keeps the mutex names of test processes running at the same time apart.
  const std::string name = "QuorbTestMutex-" + std::to_string(getpid());
  const int holder = testutil::StartChild("HoldMutex", {name, dir / "owned", dir / "release"});
  ASSERT_TRUE(testutil::WaitForFile(dir / "owned"));

  EXPECT_EQ(testutil::RunChild("ProbeMutex", {name}), 1);
  {
    TQbMutex mine(name);
    EXPECT_FALSE(mine.Get(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mine.Get(100));  // a time-out, not an owner
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  }

  testutil::WriteFile(dir / "release", "");
  ASSERT_EQ(testutil::WaitChild(holder), 0);
  EXPECT_EQ(testutil::RunChild("ProbeMutex", {name}), 0);
}

TEST(uSync, OwnerMayAskAgain) {
  TQbMutex mutex("QuorbTestMutexOwn-" + std::to_string(getpid()));
  EXPECT_TRUE(mutex.Get(0));
  EXPECT_TRUE(mutex.Get(0));
}

}  // namespace
