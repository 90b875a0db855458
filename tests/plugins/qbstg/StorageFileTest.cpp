/*
 * Checks how the file back end treats database files it did not make, or that were changed after
 * it made them. Each case builds the file with SQLite directly or by editing its bytes, often
 * starting from a real storage that MakeStorage writes and then releases. Opening must then fail
 * with a text naming the file and the reason, leave the file's bytes alone, and create no .locks
 * folder beside it. Files with nothing in them are taken over as new storages. Two values planted
 * straight into qb_values show that reading copes with data that no current write would make.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {

class StorageFileTest : public StorageFixture {
public:
  // A storage file holding one value, closed again.
  void MakeStorage() {
    // The storage is released when MakeStorage returns, so each case edits the file only after the
    // library has let go of it.
    ComPtr<IQbComStorage> storage = OpenedStorage();
    ASSERT_TRUE(storage);
    Write(*storage, "\\K", "V", Values({Variant("value")}));
  }
};

}  // namespace

TEST_F(StorageFileTest, FilesOfOthersAndDamagedFilesAreRefusedAndLeftAsTheyAre) {
  struct TCase {
    const char* Name;
    std::function<void(StorageFileTest&)> Make;
    const char* Why;
  };
  const std::vector<TCase> cases = {
      {"text file", [](StorageFileTest& t) { testutil::WriteFile(t.FFile, "This is no database.\n"); },
       "not an SQLite database"},
      {"SQLite file of another program",
       [](StorageFileTest& t) { Sql(t.FFile, "CREATE TABLE people(name TEXT); INSERT INTO people VALUES ('x');"); },
       "tables of another application"},
      {"file of another application", [](StorageFileTest& t) { Sql(t.FFile, "PRAGMA application_id = 305419896;"); },
       "application id 0x12345678"},
      {"our mark on other tables",
       [](StorageFileTest& t) {
         // Marks the file as the case name says, with user_version 1, but gives qb_keys a single
         // untyped column, so the mark alone does not get the file accepted.
         Sql(t.FFile, "PRAGMA application_id = 1363301204; PRAGMA user_version = 1; CREATE TABLE qb_keys(x);");
       },
       "damaged or were changed"},
      {"a trigger added to ours",
       [](StorageFileTest& t) {
         t.MakeStorage();
         Sql(t.FFile, "CREATE TRIGGER spy AFTER INSERT ON qb_values BEGIN DELETE FROM qb_keys; END;");
       },
       "damaged or were changed"},
      {"newer storage",
       [](StorageFileTest& t) {
         t.MakeStorage();
         // The case above pairs the mark with user_version 1; raising it to 2 on a real storage is
         // reported as a newer version.
         Sql(t.FFile, "PRAGMA user_version = 2;");
       },
       "newer version"},
      {"cut short",
       [](StorageFileTest& t) {
         t.MakeStorage();
         const std::string bytes = testutil::ReadFile(t.FFile);
         // Drops the last 100 bytes. The header still says SQLite, so the refusal is for damage,
         // not for a foreign format.
         testutil::WriteFile(t.FFile, bytes.substr(0, bytes.size() - 100));
       },
       "damaged"},
      {"garbled table list",
       [](StorageFileTest& t) {
         t.MakeStorage();
         std::string bytes = testutil::ReadFile(t.FFile);
         // The first 100 bytes, SQLite's file header, stay intact. Most of the first page, where
         // SQLite keeps its table list, is overwritten, and SQLite reports that as malformed.
         for (std::size_t i = 100; i < 4000; ++i) bytes[i] = 'Z';
         testutil::WriteFile(t.FFile, bytes);
       },
       "malformed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(FFile);
    c.Make(*this);
    // MakeStorage may have left a .locks folder. Removing it lets the last check show that the
    // failed open did not make one.
    std::filesystem::remove_all(FFile + ".locks");
    const std::string before = testutil::ReadFile(FFile);
    ASSERT_FALSE(before.empty());
    ComPtr<IQbComStorage> storage = NewStorage();
    ASSERT_TRUE(storage);
    // An empty name opens the file that QUORB_STORAGE names, which the fixture points at FFile.
    EXPECT_LT(storage->OpenStorage("", false, "", ""), 0);
    const std::string error = LastError(*storage);
    EXPECT_NE(error.find(FFile), std::string::npos) << error;
    EXPECT_NE(error.find(c.Why), std::string::npos) << error;
    // The object is released before the bytes are compared, so the comparison sees the file once
    // the library has let go of it.
    storage.reset();
    EXPECT_EQ(testutil::ReadFile(FFile), before);
    // Nothing is put beside a file that is not ours.
    EXPECT_FALSE(testutil::Exists(FFile + ".locks"));
  }
}

TEST_F(StorageFileTest, EmptyFilesBecomeStorages) {
  for (const char* name : {"empty file", "SQLite file without tables"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(FFile);
    if (std::string(name) == "empty file") testutil::WriteFile(FFile, "");
    else Sql(FFile, "CREATE TABLE gone(x); DROP TABLE gone;");
    ComPtr<IQbComStorage> storage = OpenedStorage();
    ASSERT_TRUE(storage);
    Write(*storage, "\\K", "V", Values({Variant(1)}));
    EXPECT_EQ(Read(*storage, "\\K", "V").Get(0).AsInteger(), 1);
  }
  ComPtr<IQbComStorage> storage = NewStorage();
  // A folder's path given as the name is refused with a text that mentions the folder.
  EXPECT_LT(storage->OpenStorage(FDir.Path(), false, "", ""), 0);
  EXPECT_NE(LastError(*storage).find("folder"), std::string::npos) << LastError(*storage);
}

// An older build stored values longer than a value may now take; they are
// still read back whole.
TEST_F(StorageFileTest, AValueStoredAboveTheLimitByAnOlderBuildStillReads) {
  MakeStorage();
  // 20 << 20 is 20971520 bytes of stored form. The UPDATE below puts it in place directly, because
  // Write would refuse a value that long.
  const Variant value = testutil::BytesOfStoredSize(20 << 20);
  const std::string stored = testutil::StoredForm(value);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(FFile.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* update = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE qb_values SET data = ?1", -1, &update, nullptr), SQLITE_OK);
  // SQLITE_STATIC is enough here because stored outlives sqlite3_step.
  sqlite3_bind_blob(update, 1, stored.data(), static_cast<int>(stored.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(update), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(update);
  sqlite3_close(db);
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  EXPECT_TRUE(testutil::BytesOf(Read(*storage, "\\K", "V").Get(0)) == testutil::BytesOf(value));
}

// A file's column may hold text where bytes belong, as a server's may not.
TEST_F(StorageFileTest, AValueThatIsNoByteBlockGivesAnError) {
  MakeStorage();
  // Puts a TEXT value into the data column of every row.
  Sql(FFile, "UPDATE qb_values SET data = 'text';");
  ExpectDamagedValue(FFile, "no byte block");
}
