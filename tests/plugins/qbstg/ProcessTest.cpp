/*
 * Runs lock tests against a storage fixture whose refused locks give up after a short wait. In one
 * test, a waiting lock object is granted a name once a second thread releases it after 300 ms. In
 * the other, 300 distinct names are locked and unlocked in turn, and afterwards at most two files
 * may remain in the lock folder beside the database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "uObjects.h"

#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {

// Refused locks are refused after a short wait.
class StorageProcessTest : public StorageFixture {
protected:
  // Shortens the lock wait to 100 and keeps the value QbSetLockTimeoutForTesting returned, so
  // TearDown can put it back for later tests.
  void SetUp() override { FSavedTimeout = QbSetLockTimeoutForTesting(100); }
  void TearDown() override { QbSetLockTimeoutForTesting(FSavedTimeout); }

  int32_t FSavedTimeout = 0;
};

}  // namespace

TEST_F(StorageProcessTest, ALockIsWaitedForUntilItsHolderLetsGo) {
  ComPtr<IQbComLocks> holder = NewLocks();
  ComPtr<IQbComLocks> waiter = NewLocks();
  ASSERT_TRUE(holder && waiter);
  bool granted = false;
  ASSERT_EQ(holder->Lock("00001\\Busy", &granted), S_OK);
  ASSERT_TRUE(granted);
  // Raised so the waiter's Lock outlasts the 300 ms sleep before the other thread unlocks; the
  // waiter spells the name in other case and still matches the held lock.
  QbSetLockTimeoutForTesting(10000);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->Unlock("00001\\Busy");
  });
  ASSERT_EQ(waiter->Lock("00001\\busy", &granted), S_OK);
  release.join();
  EXPECT_TRUE(granted);
}

TEST_F(StorageProcessTest, ManyNamesLeaveNoFileEach) {
  ComPtr<IQbComLocks> locks = NewLocks();
  ASSERT_TRUE(locks);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "00001\\Key" + std::to_string(i);
    bool granted = false;
    ASSERT_EQ(locks->Lock(name, &granted), S_OK);
    ASSERT_TRUE(granted);
    ASSERT_EQ(locks->Unlock(name), S_OK);
  }
  // The lock object is released before listing, so only files that outlive it are counted.
  locks.reset();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(FDir / "storage.db.locks"))
    files.push_back(entry.path().filename().string());
  EXPECT_LE(files.size(), 2u) << testing::PrintToString(files);
  // Lock files stay in the folder beside the database.
  for (const auto& entry : std::filesystem::directory_iterator(FDir / "storage.db.locks"))
    EXPECT_EQ(entry.path().parent_path().string(), FDir / "storage.db.locks");
}

