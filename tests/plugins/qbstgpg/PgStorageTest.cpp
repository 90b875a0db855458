// The storage library on a PostgreSQL server. Runs beside a throwaway
// cluster that with-postgres.sh starts; each test gets a database of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "uObjects.h"

#include "StgContract.h"
#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {


// Empty when the variable is unset, so callers can test the result with empty().
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A URI for the qbtest role on loopback at the cluster's port.
std::string Address(const std::string& database, const std::string& password) {
  return "postgresql://qbtest:" + password + "@127.0.0.1:" + Env("QB_TEST_PG_PORT") + "/" + database;
}

// The superuser's connection to a database, for looking behind the storage.
class TAdmin {
public:
  // With expand_dbname set to 1, libpq reads the first dbname as the whole admin connection string
  // from QB_TEST_PG_ADMIN. The second dbname then replaces only the database in it.
  explicit TAdmin(const std::string& database) {
    const char* keys[] = {"dbname", "dbname", nullptr};
    const std::string admin = Env("QB_TEST_PG_ADMIN");
    const char* values[] = {admin.c_str(), database.c_str(), nullptr};
    FConn.reset(PQconnectdbParams(keys, values, 1));
    // A failed connection is recorded without stopping the test; later Rows calls then fail their
    // own expectations.
    if (PQstatus(FConn.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(FConn.get());
  }
  // The rows of a statement, each as its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    // PQclear frees the result on every way out of the function.
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(FConn.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // Commands without rows, such as CREATE or UPDATE, give PGRES_COMMAND_OK, so the same call
    // serves them.
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(FConn.get());
    std::vector<std::string> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      std::string text;
      for (int column = 0; column < PQnfields(result.get()); ++column)
        text += (column ? "|" : "") + std::string(PQgetvalue(result.get(), row, column));
      rows.push_back(text);
    }
    return rows;
  }

private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> FConn{nullptr, &PQfinish};
};

// The PostgreSQL back end for the contract: a database of its own for each
// test, chosen through QUORB_STORAGE.
class PgStore {
public:
  // Two makers of the schema at once: one of them fails.
  static constexpr bool MadeByTwoWritersAtOnce = false;

  // The folder argument is not used; a database of its own takes its place.
  void SetUp(const std::string&) {
    ASSERT_FALSE(Env("QB_TEST_PG_PORT").empty()) << "the tests run through with-postgres.sh";
    NewDatabase();
  }
  // Makes an empty database and chooses it.
  void NewDatabase() {
    static int counter = 0;
    // The process id plus a counter kept across calls makes the name unique among test processes
    // sharing the cluster and among calls in one process, e.g. qb_4242_1 and then qb_4242_2.
    FDatabase = "qb_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    // Made through the postgres database, since the new one does not exist yet. It is owned by
    // qbtest so that the library's role can make its schema there.
    TAdmin("postgres").Rows("CREATE DATABASE " + FDatabase + " OWNER qbtest");
    FAddress = Address(FDatabase, Env("QB_TEST_PG_PASSWORD"));
    // The previous ScopedEnv is dropped before the new one is made, so the two never overlap on
    // the same variable.
    FEnv.reset();
    FEnv = std::make_unique<testutil::ScopedEnv>("QUORB_STORAGE", FAddress);
  }
  // The relations of the schema "quorb" with their kinds.
  std::vector<std::string> Relations() const {
    // Each row reads name:kind with PostgreSQL's relkind letter, e.g. r for a table or i for an
    // index. The rows are sorted so that lists compare equal.
    return TAdmin(FDatabase).Rows(
        "SELECT c.relname || ':' || c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'quorb' ORDER BY 1");
  }

  const std::string& Name() const { return FDatabase; }
  bool Exists() const { return !Relations().empty(); }
  std::string Tables() const { return testing::PrintToString(Relations()); }
  void SetEveryValueTo(const std::string& hex) const {
    // The doubled backslash in the C++ literal gives a single one, so PostgreSQL reads the value
    // as hex bytea input.
    TAdmin(FDatabase).Rows("UPDATE quorb.qb_values SET data = '\\x" + hex + "'::bytea");
  }
  void RenameKey(const std::string& from, const std::string& to) const {
    // Names are matched as their UTF-8 bytes, because convert_to gives bytea.
    TAdmin(FDatabase).Rows("UPDATE quorb.qb_keys SET name = convert_to('" + to + "', 'UTF8') WHERE name = convert_to('" +
                           from + "', 'UTF8')");
  }

  // Public so tests can reach the current case's database and pass its address to tools.
  std::string FDatabase;
  std::string FAddress;

private:
  std::unique_ptr<testutil::ScopedEnv> FEnv;
};

// The tests of this back end alone, with the contract's store and waits.
class PgStorageTest : public StorageContract<PgStore> {};

}  // namespace

// Runs every contract test on this back end as well.
INSTANTIATE_TYPED_TEST_SUITE_P(PostgresStorage, StorageContract, PgStore);

TEST_F(PgStorageTest, ASchemaNotOursIsRefusedAndLeftAsItIs) {
  struct TCase {
    std::string Name;
    std::vector<std::string> Setup;
    std::string Message;
  };
  // Each Message is what the refusal must contain. A foreign schema and an extra table in the
  // library's own schema are reported alike.
  const std::vector<TCase> cases = {
      {"foreign", {"CREATE SCHEMA quorb", "CREATE TABLE quorb.accounts(id int)", "INSERT INTO quorb.accounts VALUES (7)"},
       "holds the tables of another application"},
      {"newer", {"UPDATE quorb.qb_meta SET version = 2"}, "made by a newer version of the storage (schema 2)"},
      {"changed", {"CREATE TABLE quorb.extra(id int)"}, "holds the tables of another application"},
      {"other application", {"UPDATE quorb.qb_meta SET application = 'XXXX'"}, "holds the tables of another application"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A database of its own for each case.
    FStore.NewDatabase();
    // Except in the foreign case, the library first makes its own schema with one value, which
    // Setup then alters.
    if (c.Name != "foreign") {
      ComPtr<IQbComStorage> maker = OpenedStorage();
      ASSERT_TRUE(maker);
      Write(*maker, "\\Made", "V", Values({Variant(1)}));
    }
    TAdmin admin(FStore.FDatabase);
    for (const std::string& sql : c.Setup) admin.Rows(sql);
    const std::vector<std::string> before = FStore.Relations();
    // A snapshot of qb_meta, or of the foreign accounts table, to show below that the rows stay
    // untouched.
    const std::vector<std::string> meta = c.Name == "foreign" ? admin.Rows("SELECT id FROM quorb.accounts")
                                                              : admin.Rows("SELECT * FROM quorb.qb_meta");

    ComPtr<IQbComStorage> storage = NewStorage();
    ASSERT_TRUE(storage);
    EXPECT_NE(storage->OpenStorage("", false, "", ""), S_OK);
    const std::string error = LastError(*storage);
    bool ok = false;
    // A write with canCreate set is refused too; it does not make a schema over one it has
    // refused.
    EXPECT_NE(storage->WriteValuesEx("\\K", true, false, "V", Values({Variant(2)}), &ok), S_OK);
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
    EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
    EXPECT_EQ(FStore.Relations(), before);
    EXPECT_EQ(c.Name == "foreign" ? admin.Rows("SELECT id FROM quorb.accounts")
                                  : admin.Rows("SELECT * FROM quorb.qb_meta"),
              meta);
  }
}

TEST_F(PgStorageTest, AServerRestartFailsOneCallAndTheNextOneReconnects) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\R", "V", Values({Variant(1)}));
  // QB_TEST_PG_RESTART is a command run through the shell and must exit with 0.
  ASSERT_EQ(std::system(Env("QB_TEST_PG_RESTART").c_str()), 0);
  Variant values;
  bool ok = false;
  EXPECT_NE(storage->ReadValuesEx("\\R", false, false, "V", &values, &ok), S_OK);
  EXPECT_NE(LastError(*storage).find(FStore.FDatabase), std::string::npos) << LastError(*storage);
  // The error text names the database but must not carry the password.
  EXPECT_EQ(LastError(*storage).find(Env("QB_TEST_PG_PASSWORD")), std::string::npos) << LastError(*storage);
  // The call after the failed one reconnects and reads the value written before the restart.
  EXPECT_EQ(ReadOne(*storage, "\\R", "V").AsInteger(), 1);
  Write(*storage, "\\R", "V", Values({Variant(2)}));
  EXPECT_EQ(ReadOne(*storage, "\\R", "V").AsInteger(), 2);
}

TEST_F(PgStorageTest, AWriteUnderALostLockIsRefusedUntilItsHolderLetsGo) {
  const struct {
    const char* Name;
    std::function<void(const std::string& database)> Lose;
  } losses[] = {
      {"the server restarts",
       [](const std::string&) { ASSERT_EQ(std::system(Env("QB_TEST_PG_RESTART").c_str()), 0); }},
      {"the lock's connection ends",
       [](const std::string& database) {
         // Every connection with an advisory lock but the storages' open lock.
         TAdmin(database)
             .Rows("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND "
                   "NOT (classid = 1363301204 AND objid = 1363301204)");
       }},
  };
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.Name);
    // A new database for each loss keeps the state of the first loss out of the second.
    FStore.NewDatabase();
    ComPtr<IQbComStorage> storage = OpenedStorage();
    ComPtr<IQbComLocks> locks = NewLocks();
    ASSERT_TRUE(storage && locks);
    bool granted = false;
    ASSERT_EQ(locks->Lock("00001\\Fenced", &granted), S_OK);
    ASSERT_TRUE(granted);
    Write(*storage, "\\Fenced", "V", Values({Variant(1)}));
    loss.Lose(FStore.FDatabase);

    // Someone else takes the lock and holds it.
    const std::string ready = FDir / (std::string("ready ") + loss.Name);
    // Started with the lock name and the ready file, the arguments that HoldLockChild takes. Its
    // pid is kept so it can be killed at the end.
    const int other = testutil::StartChild("StgHoldLock", {"00001\\Fenced", ready});
    // Waiting for the ready file makes sure the child holds the lock before any write is tried.
    ASSERT_TRUE(testutil::WaitForFile(ready));

    // The call that meets a lost connection fails; after it, each write is
    // refused for the lost lock, and nothing is stored.
    bool ok = false;
    for (int call = 0; call < 3; ++call)
      EXPECT_NE(storage->WriteValuesEx("\\Fenced", true, false, "V", Values({Variant(2)}), &ok), S_OK) << call;
    EXPECT_NE(LastError(*storage).find("lock of 00001\\Fenced was lost"), std::string::npos) << LastError(*storage);
    // Starting a transaction still succeeds, and so does the write inside it; only the commit is
    // refused for the lost lock.
    ASSERT_EQ(storage->StartTransaction(), S_OK) << LastError(*storage);
    Write(*storage, "\\Fenced", "V", Values({Variant(3)}));
    EXPECT_NE(storage->CommitTransaction(), S_OK);
    EXPECT_NE(LastError(*storage).find("was lost"), std::string::npos) << LastError(*storage);
    // A fresh storage reads 1, the value from before the loss, so none of the refused writes
    // reached the store.
    EXPECT_EQ(ReadOne(*OpenedStorage(), "\\Fenced", "V").AsInteger(), 1);

    // The holder hears of it at its next call of the locks too; then it is
    // a writer without the lock.
    EXPECT_EQ(locks->Unlock("00001\\Fenced"), E_ACCESSDENIED);
    std::string error;
    locks->GetLastErrorText(&error);
    EXPECT_NE(error.find("were lost"), std::string::npos) << error;
    EXPECT_EQ(locks->Unlock("00001\\Fenced"), S_OK);
    // With the lost lock let go, the storage writes again as any writer without the lock would.
    Write(*storage, "\\Fenced", "V", Values({Variant(4)}));
    EXPECT_EQ(ReadOne(*storage, "\\Fenced", "V").AsInteger(), 4);
    // Set to true first so the call has to clear it; the child still holds the lock.
    granted = true;
    ASSERT_EQ(locks->Lock("00001\\Fenced", &granted), S_OK);
    EXPECT_FALSE(granted);
    // The child is killed and reaped before the next loss begins.
    kill(other, SIGKILL);
    testutil::WaitChild(other);
  }
}

TEST_F(PgStorageTest, AWrongPasswordIsToldWithoutThePassword) {
  const std::string password = "Wr0ng-Secret-42";
  struct TCase {
    std::string Name;
    std::string Address;
  };
  // The wrong password goes once into the URI's user part and once into a query parameter. In both
  // forms the error must show *** in its place.
  const std::vector<TCase> cases = {
      {"in the user part", Address(FStore.FDatabase, password)},
      {"as a parameter", "postgresql://qbtest@127.0.0.1:" + Env("QB_TEST_PG_PORT") + "/" + FStore.FDatabase +
                             "?connect_timeout=5&password=" + password},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Overrides the fixture's address for this case only.
    testutil::ScopedEnv env("QUORB_STORAGE", c.Address);
    ComPtr<IQbComStorage> storage = NewStorage();
    ASSERT_TRUE(storage);
    EXPECT_NE(storage->OpenStorage("", false, "", ""), S_OK);
    const std::string error = LastError(*storage);
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_NE(error.find("***"), std::string::npos) << error;
    ComPtr<IQbComLocks> locks = NewLocks();
    ASSERT_TRUE(locks);
    bool granted = true;
    // The locks object fails on the same address, and its error text must not show the password
    // either.
    EXPECT_NE(locks->Lock("name", &granted), S_OK);
    std::string lockError;
    ASSERT_EQ(locks->GetLastErrorText(&lockError), S_OK);
    EXPECT_EQ(lockError.find(password), std::string::npos) << lockError;
    // Nor does a tool show it.
    testutil::ScopedEnv registry("QUORB_REGISTRY_DIR", FDir / "registry");
    const testutil::TToolResult tool = testutil::RunTool("qbrepo", {"export"}, FDir.Path());
    EXPECT_EQ(tool.Code, 1);
    EXPECT_NE(tool.Err.find("password authentication failed"), std::string::npos) << tool.Err;
    EXPECT_EQ((tool.Out + tool.Err).find(password), std::string::npos) << tool.Err;
  }
}

TEST_F(PgStorageTest, ExportFromAFileStoreImportedHereGivesTheSameDump) {
  const std::string file = FDir / "storage.db";
  {
    // Overrides the fixture's address only inside this block, so these values go into a file
    // store.
    testutil::ScopedEnv env("QUORB_STORAGE", file);
    ComPtr<IQbComStorage> storage = OpenedStorage();
    ASSERT_TRUE(storage);
    const uint8_t bytes[] = {0, 1, 0xFF};
    // Non-ASCII text, bytes that include 0 and 0xFF, and a leap-day date check that the dump
    // carries each type unchanged.
    Write(*storage, "\\Software\\Quorb", "Name;Count;Bytes;Date",
          Values({Variant("Příprava"), Variant(42), Variant::ByteArray(bytes, 3),
                  Variant::FromDate(EncodeDate(2024, 2, 29))}));
    // A key name with an apostrophe and double quotes must survive the dump's quoting.
    Write(*storage, "\\Software\\Quorb\\it's \"quoted\"", "V", Values({Variant(1.5)}));
    // The next value lies under root key 1, so the dump spans more than one root.
    ASSERT_EQ(storage->SetRootKey(1), S_OK);
    Write(*storage, "\\Other", "W", Values({Variant(true)}));
  }
  // Each run of qbrepo gets the store to act on and the test's own registry folder.
  auto qbrepo = [&](const std::string& store, const std::vector<std::string>& args) {
    testutil::ScopedEnv env({{"QUORB_STORAGE", store}, {"QUORB_REGISTRY_DIR", FDir / "registry"}});
    return testutil::RunTool("qbrepo", args, FDir.Path());
  };
  const testutil::TToolResult exported = qbrepo(file, {"export"});
  ASSERT_EQ(exported.Code, 0) << exported.Err;
  testutil::WriteFile(FDir / "dump.txt", exported.Out);
  const testutil::TToolResult imported = qbrepo(FStore.FAddress, {"import", FDir / "dump.txt"});
  ASSERT_EQ(imported.Code, 0) << imported.Err;
  const testutil::TToolResult again = qbrepo(FStore.FAddress, {"export"});
  ASSERT_EQ(again.Code, 0) << again.Err;
  // Equal dumps show that the import stored every key and value just as the file store held them.
  EXPECT_EQ(again.Out, exported.Out);
  EXPECT_NE(exported.Out.find("Příprava"), std::string::npos) << exported.Out;
}
