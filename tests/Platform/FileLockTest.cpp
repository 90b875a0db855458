/*
 * Tests TFileLock, a lock taken on a named file: two lock objects in one process exclude each
 * other, waits are bounded, shared holders keep out an exclusive request, a killed holder's lock
 * becomes free, and links or missing folders raise EOSError. The kill case runs HoldFileLock in a
 * child process started by name, and polls for the ready file it writes once the lock is held.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Exception.h"
#include "FileLock.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ScratchDir;

// args: lock file, ready file. Holds the lock until it is killed.
QUORB_TEST_CHILD(HoldFileLock) {
  TFileLock lock;
  // Returning before the ready file is written makes the parent's WaitForFile assertion fail,
  // instead of the test going on with no holder.
  if (!lock.TryLock(args.at(0))) return 30;
  testutil::WriteFile(args.at(1), "ready");
  // The loop never ends, so the lock is freed only when SIGKILL ends the process, with no Unlock
  // or destructor running.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(FileLockTest, TwoLocksOfOneProcessExcludeEachOther) {
  ScratchDir dir;
  const std::string path = dir / "name.lock";
  TFileLock first, second;
  ASSERT_TRUE(first.TryLock(path));
  EXPECT_TRUE(first.TryLock(path));  // held already
  // The refusal comes from a second object in the same process, so the lock excludes lock objects
  // and not only processes.
  EXPECT_FALSE(second.TryLock(path));
  EXPECT_FALSE(second.Locked());
  first.Unlock();
  EXPECT_FALSE(first.Locked());
  EXPECT_TRUE(second.TryLock(path));
  EXPECT_EQ(second.Path(), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A waiting lock is granted as soon as it is free, and given up in time
// while another holder keeps it.
TEST(FileLockTest, WaitingLockIsBounded) {
  ScratchDir dir;
  const std::string path = dir / "wait.lock";
  TFileLock holder, waiter;
  ASSERT_TRUE(holder.TryLock(path));
  EXPECT_FALSE(waiter.Lock(path, TFileLockMode::Exclusive, 0));
  // Neither the zero wait nor the finite shared one succeeds while the exclusive holder stays, and
  // a failed wait leaves the waiter unlocked.
  EXPECT_FALSE(waiter.Lock(path, TFileLockMode::Shared, 30));
  EXPECT_FALSE(waiter.Locked());
  holder.Unlock();
  EXPECT_TRUE(waiter.Lock(path, TFileLockMode::Exclusive, 0));
  EXPECT_FALSE(holder.TryLock(path));
}

TEST(FileLockTest, SharedHoldersKeepOutAnExclusiveOne) {
  ScratchDir dir;
  const std::string path = dir / "open.lock";
  TFileLock a, b, exclusive;
  ASSERT_TRUE(a.TryLock(path, TFileLockMode::Shared));
  ASSERT_TRUE(b.TryLock(path, TFileLockMode::Shared));
  EXPECT_FALSE(exclusive.TryLock(path));
  a.Unlock();
  // A single remaining shared holder is still enough to keep the exclusive request out.
  EXPECT_FALSE(exclusive.TryLock(path));
  b.Unlock();
  ASSERT_TRUE(exclusive.TryLock(path));
  EXPECT_FALSE(a.TryLock(path, TFileLockMode::Shared));
}

TEST(FileLockTest, LockOfAKilledHolderIsGranted) {
  ScratchDir dir;
  const std::string path = dir / "held.lock";
  const int child = testutil::StartChild("HoldFileLock", {path, dir / "ready"});
  ASSERT_TRUE(testutil::WaitForFile(dir / "ready"));
  TFileLock lock;
  EXPECT_FALSE(lock.TryLock(path));
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  EXPECT_TRUE(lock.TryLock(path));
}

TEST(FileLockTest, RefusesALinkAndAMissingFolder) {
  ScratchDir dir;
  testutil::WriteFile(dir / "target", "data");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  TFileLock lock;
  // The link is refused with an exception rather than followed, and the last check shows its
  // target is left unchanged.
  EXPECT_THROW(lock.TryLock(dir / "link"), EOSError);
  EXPECT_EQ(testutil::ExceptionText<EOSError>([&] { lock.TryLock(dir / "missing/x.lock"); }),
            "Cannot open file " + dir / "missing/x.lock" + ": The system cannot find the file specified.");
  EXPECT_FALSE(lock.Locked());
  EXPECT_EQ(testutil::ReadFile(dir / "target"), "data");
}
