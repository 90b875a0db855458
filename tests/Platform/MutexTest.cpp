#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Mutex.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ScratchDir;

namespace {

// Gives the test a runtime folder of its own.
class NamedMutexTest : public ::testing::Test {
protected:
  ScratchDir FDir;
  testutil::ScopedEnv FEnv{"XDG_RUNTIME_DIR", FDir.Path()};
};

// Wait(0) from a thread of its own.
bool TryFromOtherThread(const std::string& name) {
  return std::async(std::launch::async, [&] {
           TNamedMutex m(name);
           return m.Wait(0);
         }).get();
}

}  // namespace

// args: name, ready file, release file ("" = never release), hold time after release.
QUORB_TEST_CHILD(HoldMutex) {
  TNamedMutex m(args.at(0));
  if (!m.Wait(0)) return 30;
  testutil::WriteFile(args.at(1), "ready");
  if (args.at(2).empty()) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!testutil::WaitForFile(args.at(2))) return 31;
  return 0;
}

// args: name. Holds a mutex to the end of the process and gives it up in an
// exit handler registered before the process's first mutex, as the units' end
// gives up the single-instance guard when a program leaves through exit().
QUORB_TEST_CHILD(MutexGivenUpAtExit) {
  static TNamedMutex* held = nullptr;
  std::atexit([] { delete held; });
  held = new TNamedMutex(args.at(0));
  return held->Wait(0) ? 0 : 30;
}

TEST_F(NamedMutexTest, AMutexGivenUpAtTheProcessEndIsGivenUpCleanly) {
  EXPECT_EQ(testutil::RunChild("MutexGivenUpAtExit", {"given up at exit"}), 0);
}

TEST_F(NamedMutexTest, SecondProcessWaitsUntilTheFirstEnds) {
  const std::string name = "C:_K7_Storage";
  const int child = testutil::StartChild("HoldMutex", {name, FDir / "ready", FDir / "release"});
  ASSERT_TRUE(testutil::WaitForFile(FDir / "ready"));
  TNamedMutex m(name);
  EXPECT_FALSE(m.Wait(0));
  EXPECT_FALSE(m.Wait(50));
  testutil::WriteFile(FDir / "release", "go");
  // The holder ends while this process waits.
  EXPECT_TRUE(m.Wait(20000));
  EXPECT_EQ(testutil::WaitChild(child), 0);
}

TEST_F(NamedMutexTest, KilledOwnerReleasesIt) {
  const std::string name = "killed owner";
  const int child = testutil::StartChild("HoldMutex", {name, FDir / "ready", ""});
  ASSERT_TRUE(testutil::WaitForFile(FDir / "ready"));
  TNamedMutex m(name);
  EXPECT_FALSE(m.Wait(0));
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  EXPECT_TRUE(m.Wait(0));
}

TEST_F(NamedMutexTest, OwningThreadObtainsItAgain) {
  const std::string name = "recursive";
  auto first = std::make_unique<TNamedMutex>(name);
  ASSERT_TRUE(first->Wait(0));
  auto second = std::make_unique<TNamedMutex>(name);
  EXPECT_TRUE(second->Wait(0));
  EXPECT_FALSE(TryFromOtherThread(name));
  first.reset();
  EXPECT_FALSE(TryFromOtherThread(name));  // still held through the second object
  second.reset();
  EXPECT_TRUE(TryFromOtherThread(name));
}

TEST_F(NamedMutexTest, ThreadWaitingForAnotherThreadGetsItOnRelease) {
  auto owner = std::make_unique<TNamedMutex>("handover");
  ASSERT_TRUE(owner->Wait(0));
  auto waiter = std::async(std::launch::async, [] {
    TNamedMutex m("handover");
    return m.Wait(20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner.reset();
  EXPECT_TRUE(waiter.get());
}

TEST_F(NamedMutexTest, NamesAreCaseSensitiveAndStayInTheirFolder) {
  TNamedMutex upper("Guard");
  ASSERT_TRUE(upper.Wait(0));
  EXPECT_TRUE(TryFromOtherThread("guard"));
  const std::string folder = FDir / "quorb-mutex";
  const std::string longName(300, 'x');
  for (const std::string name : {"../../escape", "/etc/passwd", "a\\b_c", longName.c_str(), ""}) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = NamedMutexPath(name);
    EXPECT_EQ(path.parent_path().string(), folder);
    EXPECT_LE(path.filename().string().size(), 255u);
    TNamedMutex m(name);
    EXPECT_TRUE(m.Wait(0));
  }
  EXPECT_NE(NamedMutexPath(longName), NamedMutexPath(longName + "y"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedMutexTest, RefusesAFolderOthersCanUse) {
  std::filesystem::create_directory(FDir / "quorb-mutex");
  chmod((FDir / "quorb-mutex").c_str(), 0777);
  EXPECT_THROW(TNamedMutex("x"), EOSError);
}
