// The repository's cost per operation, in operations per second, next to
// the same work done directly:
//   - QbNewObject of a cached class (the storage class), against calling the
//     library's own class factory;
//   - a class descriptor opened for one class, its three values read, and
//     closed, against the same key and values read from the storage's
//     database with prepared statements in one read transaction;
//   - one WriteValuesEx of ten values, against the same key looked up and
//     the same ten rows written with prepared statements in one write
//     transaction.
// The database is QUORB_STORAGE: a file in the folder given (default the
// current one), or the PostgreSQL database of a postgresql:// address given
// instead; the direct reads and writes go to the same database and tables,
// with the same statements and the same bytes as the storage's.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Library.h"
#include "QbUnits.h"
#include "SysUtils.h"
#include "iQuorbBase.h"
#include "uFunc.h"
#include "uObjects.h"
#include "uRepObj.h"
#include "uRepos.h"

namespace {

const GUID kClass = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
constexpr int kValues = 10;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "RepositoryBench: %s\n", what.c_str());
  std::exit(1);
}

struct TRate {
  double PerSecond;
  double CpuPerSecond;
};

// Operations, wall time and the process's processor time of one side.
struct TCount {
  long Operations = 0;
  double Wall = 0;
  double Cpu = 0;
  TRate Rate() const { return {Operations / Wall, Cpu > 0 ? Operations / Cpu : 0}; }
};

// Runs op in batches for about seconds of wall time, adding to count.
void Slice(double seconds, const std::function<void()>& op, TCount& count) {
  using Clock = std::chrono::steady_clock;
  const std::clock_t c0 = std::clock();
  const auto t0 = Clock::now();
  auto t = t0;
  while (std::chrono::duration<double>(t - t0).count() < seconds) {
    for (int i = 0; i < 50; ++i) op();
    count.Operations += 50;
    t = Clock::now();
  }
  count.Wall += std::chrono::duration<double>(t - t0).count();
  count.Cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
}

// The framework's and the direct way's operations per second of wall time
// and of processor time (the work itself on a shared machine), each run for
// at least seconds in alternating quarter-second slices, so that a change in
// the machine's load falls on both alike.
std::pair<TRate, TRate> Compare(double seconds, const std::function<void()>& framework,
                                const std::function<void()>& direct) {
  for (int i = 0; i < 20; ++i) {
    framework();
    direct();
  }
  TCount a, b;
  while (a.Wall < seconds) {
    Slice(0.25, framework, a);
    Slice(0.25, direct, b);
  }
  return {a.Rate(), b.Rate()};
}

void Report(const char* what, const std::pair<TRate, TRate>& rates) {
  const auto& [framework, direct] = rates;
  std::printf("%-34s %12.0f %12.0f %12.0f %12.0f %7.2f %7.2f\n", what, framework.PerSecond, direct.PerSecond,
              framework.CpuPerSecond, direct.CpuPerSecond, direct.PerSecond / framework.PerSecond,
              direct.CpuPerSecond / framework.CpuPerSecond);
}

// The storage's database, as its documentation describes the tables.
class TDirect {
public:
  explicit TDirect(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &FDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Die("cannot open " + path);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    sqlite3_busy_timeout(FDb, 5000);
    FChild = Prepare("SELECT id FROM qb_keys WHERE parent = ? AND root = ? AND fold = ?");
    FValue = Prepare("SELECT data FROM qb_values WHERE key = ? AND fold = ?");
    FWrite = Prepare(
        "INSERT INTO qb_values(key, fold, name, data) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(key, fold) DO UPDATE SET data = excluded.data");
    FBegin = Prepare("BEGIN");
    FBeginWrite = Prepare("BEGIN IMMEDIATE");
    FCommit = Prepare("COMMIT");
  }
  ~TDirect() {
    for (sqlite3_stmt* s : {FChild, FValue, FWrite, FBegin, FBeginWrite, FCommit}) sqlite3_finalize(s);
    sqlite3_close(FDb);
  }

  // The key below the root key of root, by its upper-cased names.
  int64_t Key(int32_t root, const std::vector<std::string>& names) {
    int64_t id = Child(0, root, "");
    for (const auto& name : names) id = Child(id, root, name);
    return id;
  }
  std::string Value(int64_t key, const std::string& fold) {
    sqlite3_bind_int64(FValue, 1, key);
    sqlite3_bind_text(FValue, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    std::string data;
    if (sqlite3_step(FValue) == SQLITE_ROW)
      data.assign(static_cast<const char*>(sqlite3_column_blob(FValue, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(FValue, 0)));
    sqlite3_reset(FValue);
    return data;
  }
  void Write(int64_t key, const std::string& name, const std::string& data) {
    const std::string fold = UpperCase(name);
    sqlite3_bind_int64(FWrite, 1, key);
    sqlite3_bind_text(FWrite, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    sqlite3_bind_text(FWrite, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(FWrite, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    if (sqlite3_step(FWrite) != SQLITE_DONE) Die(sqlite3_errmsg(FDb));
    sqlite3_reset(FWrite);
  }
  void Begin(bool write) { Step(write ? FBeginWrite : FBegin); }
  void Commit() { Step(FCommit); }

private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(FDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(FDb));
    return s;
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(FDb));
  }
  void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) Die(sqlite3_errmsg(FDb));
    sqlite3_reset(s);
  }
  int64_t Child(int64_t parent, int32_t root, const std::string& fold) {
    sqlite3_bind_int64(FChild, 1, parent);
    sqlite3_bind_int(FChild, 2, root);
    sqlite3_bind_text(FChild, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
    int64_t id = -1;
    if (sqlite3_step(FChild) == SQLITE_ROW) id = sqlite3_column_int64(FChild, 0);
    sqlite3_reset(FChild);
    if (id < 0) Die("no key " + fold + " in the database");
    return id;
  }

  sqlite3* FDb = nullptr;
  sqlite3_stmt* FChild = nullptr;
  sqlite3_stmt* FValue = nullptr;
  sqlite3_stmt* FWrite = nullptr;
  sqlite3_stmt* FBegin = nullptr;
  sqlite3_stmt* FBeginWrite = nullptr;
  sqlite3_stmt* FCommit = nullptr;
};

// The storage's PostgreSQL database, read and written with the storage's own
// statements: prepared once, numbers sent as text, names and values as bytes,
// results in binary.
class TDirectPg {
public:
  explicit TDirectPg(const std::string& address) : FConn(PQconnectdb(address.c_str())) {
    if (!FConn || PQstatus(FConn) != CONNECTION_OK) Die(FConn ? PQerrorMessage(FConn) : "out of memory");
    Prepare(psChild, "SELECT id FROM quorb.qb_keys WHERE parent = $1 AND root = $2 AND fold = $3");
    Prepare(psValue, "SELECT data FROM quorb.qb_values WHERE key = $1 AND fold = $2");
    Prepare(psWrite,
            "INSERT INTO quorb.qb_values(key, fold, name, data) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (key, fold) DO UPDATE SET data = EXCLUDED.data");
    Prepare(psBeginRead, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    Prepare(psBeginWrite, "BEGIN ISOLATION LEVEL READ COMMITTED");
    Prepare(psCommit, "COMMIT");
  }
  ~TDirectPg() { PQfinish(FConn); }
  TDirectPg(const TDirectPg&) = delete;
  TDirectPg& operator=(const TDirectPg&) = delete;

  int64_t Key(int32_t root, const std::vector<std::string>& names) {
    int64_t id = Child(0, root, "");
    for (const auto& name : names) id = Child(id, root, name);
    return id;
  }
  std::string Value(int64_t key, const std::string& fold) {
    const TResult row = Run(psValue, {{std::to_string(key), false}, {fold, true}});
    if (PQntuples(row.get()) == 0) return {};
    return {PQgetvalue(row.get(), 0, 0), static_cast<std::size_t>(PQgetlength(row.get(), 0, 0))};
  }
  void Write(int64_t key, const std::string& name, const std::string& data) {
    Run(psWrite, {{std::to_string(key), false}, {AnsiUpperCase(name), true}, {name, true}, {data, true}});
  }
  void Begin(bool write) { Run(write ? psBeginWrite : psBeginRead, {}); }
  void Commit() { Run(psCommit, {}); }

private:
  enum TStatement { psChild, psValue, psWrite, psBeginRead, psBeginWrite, psCommit };
  struct TParam {
    std::string Bytes;
    bool Binary;
  };
  struct TClear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  using TResult = std::unique_ptr<PGresult, TClear>;

  static std::string Name(TStatement which) { return "bench" + std::to_string(static_cast<int>(which)); }
  void Prepare(TStatement which, const char* sql) {
    const TResult prepared(PQprepare(FConn, Name(which).c_str(), sql, 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) Die(PQerrorMessage(FConn));
  }
  TResult Run(TStatement which, const std::vector<TParam>& params) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const TParam& param : params) {
      values.push_back(param.Bytes.data());
      lengths.push_back(static_cast<int>(param.Bytes.size()));
      formats.push_back(param.Binary ? 1 : 0);
    }
    TResult result(PQexecPrepared(FConn, Name(which).c_str(), static_cast<int>(params.size()), values.data(),
                                  lengths.data(), formats.data(), 1));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Die(PQerrorMessage(FConn));
    return result;
  }
  int64_t Child(int64_t parent, int32_t root, const std::string& name) {
    const TResult row =
        Run(psChild, {{std::to_string(parent), false}, {std::to_string(root), false}, {AnsiUpperCase(name), true}});
    if (PQntuples(row.get()) != 1 || PQgetlength(row.get(), 0, 0) != 8) Die("no key " + name + " in the database");
    const auto* id = reinterpret_cast<const unsigned char*>(PQgetvalue(row.get(), 0, 0));
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | id[i];
    return static_cast<int64_t>(value);
  }

  PGconn* FConn;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string target = argc > 1 ? argv[1] : ".";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const bool server = target.starts_with("postgresql://");
  const std::string database = server ? target : target + "/bench-storage.db";
  if (!server) {
    std::remove(database.c_str());
    for (const char* suffix : {"-wal", "-shm"}) std::remove((database + suffix).c_str());
  }
  setenv("QUORB_STORAGE", database.c_str(), 1);
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);

  // A registered class and a key with ten values, written by the framework.
  {
    TQbClassDescriptor descriptor;
    descriptor.Open(kClass, omWriteOnly);
    descriptor.BeginUpdate();
    descriptor.AddParam("Internal", Variant(true), dtBoolean);
    descriptor.AddParam("Remote", Variant(false), dtBoolean);
    descriptor.AddParam("Path", Variant("lib/Bench.so"), dtString);
    descriptor.EndUpdate();
  }
  std::string names;
  Variant values = Variant::ArrayCreate(0, kValues - 1, varVariant);
  for (int i = 0; i < kValues; ++i) {
    names += "Value" + std::to_string(i) + ";";
    values.Put(i, i % 2 ? Variant("text value " + std::to_string(i)) : Variant(i * 1000));
  }
  TQbRepository repository;
  repository.SetRootKey(1);
  if (!repository.WriteValuesEx("\\Bench\\Values", true, false, names, values)) Die("the values were not stored");

  std::printf("%-34s %12s %12s %12s %12s %7s %7s\n", "operation (per second)", "framework", "direct", "fw cpu",
              "direct cpu", "ratio", "cpu rt");

  // QbNewObject of the cached storage class, against the library's factory.
  HMODULE library = LoadLibrary(QbManagerSettings().Server.StorageDLL);
  auto getClassObject = reinterpret_cast<TDllGetClassObject>(GetProcAddress(library, DllGetClassObjectName));
  if (!getClassObject) Die("no " + QbManagerSettings().Server.StorageDLL);
  const auto created = [] {
    ComPtr<IQbComStorage> storage;
    QbNewObject(storage, CLSID_QbComStorage);
  };
  const auto factory = [&] {
    ComPtr<IQbClassFactory> f;
    ComPtr<IQbComStorage> storage;
    getClassObject(CLSID_QbComStorage, IID_IQbClassFactory, f.ReleaseAndGetVoidAddress());
    f->CreateInstance(nullptr, IID_IQbComStorage, storage.ReleaseAndGetVoidAddress());
  };
  Report("QbNewObject (cached class)", Compare(seconds, created, factory));

  // The same for either kind of database: the direct side's statements are
  // the storage's own.
  const auto compare = [&](auto& direct) {
    // The class descriptor's open-read-close against its reads done directly.
    const auto opened = [] {
      TQbClassDescriptor descriptor;
      if (!descriptor.Open(kClass, omRead) || descriptor.Path().empty()) Die("the class is not registered");
    };
    const std::string packed = UpperCase(QbPackGUID(kClass));
    const auto read = [&] {
      direct.Begin(false);
      const int64_t key = direct.Key(QbClassRoot, {packed});
      if (direct.Value(key, "INTERNAL").empty() || direct.Value(key, "REMOTE").empty() ||
          direct.Value(key, "PATH").empty())
        Die("the class's values are missing");
      direct.Commit();
    };
    Report("class descriptor open-read-close", Compare(seconds, opened, read));

    // One WriteValuesEx of ten values against its key looked up and the
    // same ten rows, as the framework stored them, written in one transaction.
    direct.Begin(false);
    std::vector<std::string> stored;
    const int64_t found = direct.Key(1, {"BENCH", "VALUES"});
    for (int i = 0; i < kValues; ++i) stored.push_back(direct.Value(found, "VALUE" + std::to_string(i)));
    direct.Commit();
    const auto written = [&] {
      if (!repository.WriteValuesEx("\\Bench\\Values", true, false, names, values)) Die("the values were not stored");
    };
    const auto rows = [&] {
      direct.Begin(true);
      const int64_t key = direct.Key(1, {"BENCH", "VALUES"});
      for (int i = 0; i < kValues; ++i)
        direct.Write(key, "Value" + std::to_string(i), stored[static_cast<std::size_t>(i)]);
      direct.Commit();
    };
    Report("WriteValuesEx of 10 values", Compare(seconds, written, rows));
  };
  if (server) {
    TDirectPg direct(database);
    compare(direct);
  } else {
    TDirect direct(database);
    compare(direct);
  }
  FreeLibrary(library);
  return 0;
}
