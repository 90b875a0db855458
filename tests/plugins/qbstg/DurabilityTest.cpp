// What a storage acknowledged stays stored: whoever else opens the file,
// backs it up or fills the disk, and when the process is killed afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {

constexpr int kValues = 3;
// The writes a client makes while other programs come and go.
constexpr int kLoadWrites = 60;

bool WriteInt(IQbComStorage& storage, const std::string& name, int value) {
  bool ok = false;
  return storage.WriteValuesEx("\\Acked", true, false, name, Values({Variant(value)}), &ok) == S_OK && ok;
}

}  // namespace

// args: ready file, go file, acknowledged file. The way a provider serves two
// clients: one storage writes, a second one opens beside it and stays; then,
// once told to go, the first writes again, and the second many times. Waits
// to be killed.
QUORB_TEST_CHILD(StgTwoClients) {
  ComPtr<IQbComStorage> first = NewStorage();
  if (!first || first->OpenStorage("", false, "", "") != S_OK || !WriteInt(*first, "V1", 1)) return 10;
  ComPtr<IQbComStorage> second = NewStorage();
  if (!second || second->OpenStorage("", false, "", "") != S_OK) return 11;
  testutil::WriteFile(args.at(0), "ready");
  if (!testutil::WaitForFile(args.at(1))) return 12;
  for (int i = 2; i <= kValues; ++i)
    if (!WriteInt(*first, "V" + std::to_string(i), i)) return 13;
  for (int i = 0; i < kLoadWrites; ++i)
    if (!WriteInt(*second, "L" + std::to_string(i), i)) return 14;
  testutil::WriteFile(args.at(2), "acknowledged");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// args: the database file. Writes values that stay in the log, then lets the
// file grow by two pages at most, as a full disk would, and closes: the copy
// of the log into the file fails half-way.
QUORB_TEST_CHILD(StgCheckpointOnAFullDisk) {
  ComPtr<IQbComStorage> storage = NewStorage();
  if (!storage || storage->OpenStorage("", false, "", "") != S_OK) return 10;
  for (int i = 1; i <= kValues; ++i) {
    bool ok = false;
    const Variant value = Values({Variant(std::string(200000, static_cast<char>('a' + i)))});
    if (storage->WriteValuesEx("\\Acked", true, false, "V" + std::to_string(i), value, &ok) != S_OK || !ok) return 11;
  }
  const std::string& file = args.at(0);
  const int64_t before = FileSize(file);
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(before + 8192), static_cast<rlim_t>(before + 8192)};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
  storage.reset();
  return FileSize(file + "-wal") > 0 ? 0 : 13;
}

namespace {

class DurabilityTest : public StorageFixture {};

}  // namespace

TEST_F(DurabilityTest, WritesBesideASecondStorageOutliveOtherProgramsAndAKill) {
  const std::string backup = FDir / "backup.db";
  const struct {
    const char* Name;
    std::function<void()> Run;
  } others[] = {
      {"a program that opens, reads and closes the file",
       [&] { EXPECT_GE(std::stoi(Sql(FFile, "SELECT count(*) FROM qb_values")), 1); }},
      {"sqlite3 .backup",
       [&] {
         EXPECT_EQ(testutil::RunProgram({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", FFile, ".backup '" + backup + "'"}),
                   0);
       }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.Name);
    std::filesystem::remove_all(FDir / "run");
    std::filesystem::create_directories(FDir / "run");
    const int child =
        testutil::StartChild("StgTwoClients", {FDir / "run/ready", FDir / "run/go", FDir / "run/acknowledged"});
    ASSERT_TRUE(testutil::WaitForFile(FDir / "run/ready"));
    other.Run();
    testutil::WriteFile(FDir / "run/go", "");
    // And again while the writes go on.
    for (int run = 0; run < 20 && !testutil::Exists(FDir / "run/acknowledged"); ++run) other.Run();
    const bool acknowledged = testutil::WaitForFile(FDir / "run/acknowledged");
    kill(child, SIGKILL);
    testutil::WaitChild(child);
    ASSERT_TRUE(acknowledged);

    EXPECT_EQ(Sql(FFile, "PRAGMA integrity_check"), "ok");
    ComPtr<IQbComStorage> storage = OpenedStorage();
    ASSERT_TRUE(storage);
    for (int i = 1; i <= kValues; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Read(*storage, "\\Acked", "V" + std::to_string(i)).Get(0).AsInteger(), i);
    }
    Variant names;
    ASSERT_EQ(storage->GetValueNames("\\Acked", &names), S_OK);
    EXPECT_EQ(names.ElementCount(), kValues + kLoadWrites);
    storage.reset();
    std::filesystem::remove(FFile);
  }
  // The last backup is a sound store of its own.
  EXPECT_EQ(Sql(backup, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(Sql(backup, "SELECT count(*) FROM qb_values")), 1);
}

TEST_F(DurabilityTest, AStoreWhoseLogCouldNotBeCopiedForLackOfSpaceOpensWithEveryValue) {
  ASSERT_EQ(testutil::RunChild("StgCheckpointOnAFullDisk", {FFile}), 0);
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage) << "refused although the log holds what the file lacks";
  for (int i = 1; i <= kValues; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Read(*storage, "\\Acked", "V" + std::to_string(i)).Get(0).AsString(),
              std::string(200000, static_cast<char>('a' + i)));
  }
  storage.reset();
  // With space again, the log is copied in at the close.
  EXPECT_FALSE(testutil::Exists(FFile + "-wal"));
  EXPECT_EQ(Sql(FFile, "PRAGMA integrity_check"), "ok");
}
