#include <gtest/gtest.h>
#include <signal.h>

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

// args: value name prefix, start file.
QUORB_TEST_CHILD(StgWriteMany) { return WriteManyChild(args); }

// args: lock name, ready file.
QUORB_TEST_CHILD(StgHoldLock) { return HoldLockChild(args); }

// args: ready file. Stores "Before", then writes many values in a
// transaction that it never commits, and waits to be killed.
QUORB_TEST_CHILD(StgHalfTransaction) {
  ComPtr<IQbComStorage> storage = NewStorage();
  if (!storage || storage->OpenStorage("", false, "", "") != S_OK) return 10;
  bool ok = false;
  if (storage->WriteValuesEx("\\Import", true, false, "Before", Values({Variant(1)}), &ok) != S_OK || !ok) return 11;
  if (storage->StartTransaction() != S_OK) return 12;
  for (int i = 0; i < 1000; ++i)
    if (storage->WriteValuesEx("\\Import\\K" + std::to_string(i), true, false, "V", Values({Variant(i)}), &ok) !=
            S_OK ||
        !ok)
      return 13;
  testutil::WriteFile(args.at(0), "ready");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

namespace {

// Refused locks are refused after a short wait.
class StorageProcessTest : public StorageFixture {
protected:
  void SetUp() override { FSavedTimeout = QbSetLockTimeoutForTesting(100); }
  void TearDown() override { QbSetLockTimeoutForTesting(FSavedTimeout); }

  int32_t FSavedTimeout = 0;
};

}  // namespace

TEST_F(StorageProcessTest, TwoProcessesWritingOneKeyLoseNothing) {
  const int first = testutil::StartChild("StgWriteMany", {"First", FDir / "go"});
  const int second = testutil::StartChild("StgWriteMany", {"Second", FDir / "go"});
  testutil::WriteFile(FDir / "go", "");
  EXPECT_EQ(testutil::WaitChild(first), 0);
  EXPECT_EQ(testutil::WaitChild(second), 0);

  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant names;
  ASSERT_EQ(storage->GetValueNames("\\Shared\\Key", &names), S_OK);
  EXPECT_EQ(names.ElementCount(), 2 * WritesPerChild + 1);
  for (const std::string prefix : {"First", "Second"})
    for (int i = 0; i < WritesPerChild; ++i) {
      SCOPED_TRACE(prefix + std::to_string(i));
      EXPECT_EQ(Read(*storage, "\\Shared\\Key", prefix + std::to_string(i)).Get(0).AsInteger(), i);
    }
  EXPECT_EQ(Read(*storage, "\\Shared\\Key", "Count").Get(0).AsInteger(), 2 * WritesPerChild);
}

TEST_F(StorageProcessTest, LockOfAKilledHolderIsGrantedAfterwards) {
  const int child = testutil::StartChild("StgHoldLock", {"00001\\Software\\Quorb", FDir / "ready"});
  ASSERT_TRUE(testutil::WaitForFile(FDir / "ready"));
  ComPtr<IQbComLocks> locks = NewLocks();
  ASSERT_TRUE(locks);
  bool granted = true;
  ASSERT_EQ(locks->Lock("00001\\SOFTWARE\\quorb", &granted), S_OK);
  EXPECT_FALSE(granted);
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  ASSERT_EQ(locks->Lock("00001\\SOFTWARE\\quorb", &granted), S_OK);
  EXPECT_TRUE(granted);
}

TEST_F(StorageProcessTest, TwoLockObjectsOfOneProcessExcludeEachOther) {
  ComPtr<IQbComLocks> first = NewLocks();
  ComPtr<IQbComLocks> second = NewLocks();
  ASSERT_TRUE(first && second);
  const std::string longName(5000, 'n');
  for (const std::string name : {"00001\\Key", "../../etc/passwd", "a/b", "", "ž; 'x' \"y\" %", longName.c_str()}) {
    SCOPED_TRACE(name.substr(0, 20));
    bool granted = false;
    ASSERT_EQ(first->Lock(name, &granted), S_OK);
    EXPECT_TRUE(granted);
    ASSERT_EQ(first->Lock(name, &granted), S_OK);  // held already
    EXPECT_TRUE(granted);
    ASSERT_EQ(second->Lock(name, &granted), S_OK);
    EXPECT_FALSE(granted);
    ASSERT_EQ(first->Unlock(name), S_OK);
    ASSERT_EQ(second->Lock(name, &granted), S_OK);
    EXPECT_TRUE(granted);
    ASSERT_EQ(first->Lock(name, &granted), S_OK);
    EXPECT_FALSE(granted);
  }
  // Releasing the object gives up what it held.
  second.reset();
  bool granted = false;
  ASSERT_EQ(first->Lock("00001\\Key", &granted), S_OK);
  EXPECT_TRUE(granted);
  // Lock files stay in the folder beside the database.
  for (const auto& entry : std::filesystem::directory_iterator(FDir / "storage.db.locks"))
    EXPECT_EQ(entry.path().parent_path().string(), FDir / "storage.db.locks");
}

TEST_F(StorageProcessTest, ALockIsWaitedForUntilItsHolderLetsGo) {
  ComPtr<IQbComLocks> holder = NewLocks();
  ComPtr<IQbComLocks> waiter = NewLocks();
  ASSERT_TRUE(holder && waiter);
  bool granted = false;
  ASSERT_EQ(holder->Lock("00001\\Busy", &granted), S_OK);
  ASSERT_TRUE(granted);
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
  locks.reset();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(FDir / "storage.db.locks"))
    files.push_back(entry.path().filename().string());
  EXPECT_LE(files.size(), 2u) << testing::PrintToString(files);
}

TEST_F(StorageProcessTest, ATransactionOfAKilledProcessLeavesNothing) {
  const int child = testutil::StartChild("StgHalfTransaction", {FDir / "ready"});
  ASSERT_TRUE(testutil::WaitForFile(FDir / "ready"));
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\Import", &names), S_OK);
  EXPECT_EQ(names.ElementCount(), 0);
  EXPECT_EQ(Read(*storage, "\\Import", "Before").Get(0).AsInteger(), 1);

  // Committed, the changes are there; rolled back, they are not.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(storage->StartTransaction(), S_OK) << LastError(*storage);
    Write(*storage, "\\Import\\New", "V", Values({Variant(commit)}));
    ASSERT_EQ(commit ? storage->CommitTransaction() : storage->RollbackTransaction(), S_OK);
    Variant value;
    bool ok = false;
    ASSERT_EQ(storage->ReadValuesEx("\\Import\\New", false, false, "V", &value, &ok), S_OK);
    EXPECT_EQ(ok, commit);
  }
  EXPECT_LT(storage->CommitTransaction(), 0);
}
