/*
 * Runs the shared storage contract against the file back end and adds tests that only the library
 * as a whole, or the file back end, can answer. FileStore hands the contract a database file in
 * each test's folder through QUORB_STORAGE, and lets it inspect and alter that file with plain
 * SQL. One test follows the library's unload answer as factories, objects and server locks come
 * and go. Another checks which file an empty name leads to: QUORB_STORAGE first, then
 * XDG_DATA_HOME, then HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StgContract.h"
#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {

// Each test keeps its storage in a folder of its own.
class StorageTest : public StorageFixture {};

// The file back end for the contract: a database file in the test's folder.
class FileStore {
public:
  // Set the other way from PgStore, whose comment says that one of two schema makers fails there.
  static constexpr bool MadeByTwoWritersAtOnce = true;

  void SetUp(const std::string& dir) {
    FFile = dir + "/storage.db";
    // Held by pointer so the variable is set in SetUp, once the folder is known, and kept until
    // the store is destroyed.
    FEnv = std::make_unique<testutil::ScopedEnv>("QUORB_STORAGE", FFile);
  }
  const std::string& Name() const { return FFile; }
  bool Exists() const { return testutil::Exists(FFile); }
  std::string Tables() const {
    // Sorted by name, so the text compares the same however SQLite lists its objects.
    return Sql(FFile, "SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM sqlite_master ORDER BY name)");
  }
  // hex goes into an x'' blob literal, so it must be an even number of hex digits.
  void SetEveryValueTo(const std::string& hex) const { Sql(FFile, "UPDATE qb_values SET data = x'" + hex + "';"); }
  void RenameKey(const std::string& from, const std::string& to) const {
    Sql(FFile, "UPDATE qb_keys SET name = '" + to + "' WHERE name = '" + from + "';");
  }

private:
  std::string FFile;
  std::unique_ptr<testutil::ScopedEnv> FEnv;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(FileStorage, StorageContract, FileStore);

TEST_F(StorageTest, LibraryCanBeUnloadedOnlyWhenNothingIsAlive) {
  TDllCanUnloadNow canUnload = CanUnloadNow();
  ASSERT_NE(canUnload, nullptr);
  // Nothing is alive yet, so the library may be unloaded.
  EXPECT_EQ(canUnload(), S_OK);
  ComPtr<IQbClassFactory> factory;
  ASSERT_EQ(GetClassObject()(CLSID_QbComLocks, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  ComPtr<IQbComLocks> locks;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IQbComLocks, locks.ReleaseAndGetVoidAddress()), S_OK);
  // From here on the server lock keeps the answer at S_FALSE, even after neither the factory nor
  // the object is left.
  ASSERT_EQ(factory->LockServer(true), S_OK);
  factory.reset();
  EXPECT_EQ(canUnload(), S_FALSE);
  locks.reset();
  EXPECT_EQ(canUnload(), S_FALSE);
  ComPtr<IQbClassFactory> again;
  ASSERT_EQ(GetClassObject()(CLSID_QbComStorage, IID_IQbClassFactory, again.ReleaseAndGetVoidAddress()), S_OK);
  // LockServer(false) on a different factory undoes the lock, so the server count is kept for the
  // library as a whole, not per factory.
  ASSERT_EQ(again->LockServer(false), S_OK);
  again.reset();
  EXPECT_EQ(canUnload(), S_OK);

  // What the library does not serve.
  void* object = reinterpret_cast<void*>(1);
  // The non-null start value shows that a refused call clears the out pointer. An interface id is
  // not a class the library serves.
  EXPECT_EQ(GetClassObject()(IID_IQbComStorage, IID_IQbClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(GetClassObject()(CLSID_QbComStorage, IID_IQbClassFactory, again.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(again->CreateInstance(nullptr, IID_IQbComLocks, &object), E_NOINTERFACE);
  // A non-null outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(again->CreateInstance(again.get(), IID_IQbComStorage, &object), CLASS_E_NOAGGREGATION);
  again.reset();
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(StorageTest, TheFileIsChosenByNameVariableOrDefault) {
  ComPtr<IQbComStorage> storage = NewStorage();
  ASSERT_TRUE(storage);
  const std::string named = FDir / "named/other.db";
  ASSERT_EQ(storage->OpenStorage(named, false, "", ""), S_OK) << LastError(*storage);
  Write(*storage, "\\Where", "File", Values({Variant("named")}));
  EXPECT_TRUE(testutil::Exists(named));
  EXPECT_FALSE(testutil::Exists(FFile));
  // An empty name switches to the file that QUORB_STORAGE gives, which does not exist yet.
  ASSERT_EQ(storage->OpenStorage("", false, "", ""), S_OK) << LastError(*storage);
  // Reading never makes a store: a missing one is an error naming its file.
  bool opened = true;
  EXPECT_LT(storage->OpenKey("\\Where", false, &opened), 0);
  EXPECT_NE(LastError(*storage).find(FFile + ": there is no storage"), std::string::npos) << LastError(*storage);
  Variant names;
  EXPECT_LT(storage->GetKeyNames("\\", &names), 0);
  EXPECT_FALSE(testutil::Exists(FFile));
  EXPECT_TRUE(ReadOne(*storage, "\\Where", "File").IsEmpty());  // with canCreate: a write
  EXPECT_TRUE(testutil::Exists(FFile));

  struct TCase {
    std::optional<std::string> Data, Home;
    std::string Expected;
  };
  // An absolute XDG_DATA_HOME is used. Without it, or when it is relative as in the third case,
  // the file goes under HOME/.local/share.
  for (const TCase& c : {TCase{FDir / "data", FDir / "home", FDir / "data/quorb/storage.db"},
                         TCase{std::nullopt, FDir / "home", FDir / "home/.local/share/quorb/storage.db"},
                         TCase{"relative", FDir / "home2", FDir / "home2/.local/share/quorb/storage.db"}}) {
    SCOPED_TRACE(c.Expected);
    // QUORB_STORAGE is removed so that the default path applies.
    testutil::ScopedEnv env({{"QUORB_STORAGE", std::nullopt}, {"XDG_DATA_HOME", c.Data}, {"HOME", c.Home}});
    ComPtr<IQbComStorage> byDefault = OpenedStorage();
    ASSERT_TRUE(byDefault);
    Write(*byDefault, "\\Where", "File", Values({Variant("default")}));
    EXPECT_TRUE(testutil::Exists(c.Expected));
    struct stat st;
    ASSERT_EQ(stat(std::filesystem::path(c.Expected).parent_path().c_str(), &st), 0);
    // The folder made for the file must be private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

