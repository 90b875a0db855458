#include "StgDatabase.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>

#include "Exception.h"
#include "Files.h"
#include "Format.h"
#include "Streams.h"
#include "StgValues.h"
#include "SuperStream.h"

namespace qbstg {

namespace {

constexpr uint32_t ApplicationId = 0x51425354;  // "QBST"
constexpr int SchemaVersion = 1;
constexpr int BusyTimeoutMs = 5000;
constexpr int MaxAttempts = 3;
// What a stored value's bytes may be when read: values are written up to
// QbMaxValueBytes, older builds wrote up to what the object stream reads.
constexpr int MaxStoredBytes = static_cast<int>(ObjStreamMaxCount) + 1024;

// The schema as SQLite keeps it: an open file must hold exactly these
// objects, so that no trigger or view of someone else's runs with ours.
struct TSchemaObject {
  const char* Type;
  const char* Name;
  const char* Sql;
};
constexpr TSchemaObject Schema[] = {
    {"table", "qb_keys",
     "CREATE TABLE qb_keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, root INTEGER NOT NULL, "
     "name TEXT NOT NULL, fold TEXT NOT NULL)"},
    {"index", "qb_keys_child", "CREATE UNIQUE INDEX qb_keys_child ON qb_keys(parent, root, fold)"},
    {"table", "qb_values",
     "CREATE TABLE qb_values(key INTEGER NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL, "
     "data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID"},
};

const char* const StatementSql[] = {
    // stFindChild
    "SELECT id FROM qb_keys WHERE parent = ?1 AND root = ?2 AND fold = ?3",
    // stInsertKey
    "INSERT INTO qb_keys(parent, root, name, fold) VALUES (?1, ?2, ?3, ?4)",
    // stReadValue
    "SELECT data FROM qb_values WHERE key = ?1 AND fold = ?2",
    // stWriteValue
    "INSERT INTO qb_values(key, fold, name, data) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, fold) DO UPDATE SET data = excluded.data",
    // stDeleteValue
    "DELETE FROM qb_values WHERE key = ?1 AND fold = ?2",
    // stKeyNames
    "SELECT name FROM qb_keys WHERE parent = ?1 ORDER BY name",
    // stValueNames
    "SELECT name FROM qb_values WHERE key = ?1 ORDER BY name",
    // stDeleteTreeValues
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT k.id FROM qb_keys k JOIN tree ON k.parent = tree.id) "
    "DELETE FROM qb_values WHERE key IN tree",
    // stDeleteTreeKeys
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT k.id FROM qb_keys k JOIN tree ON k.parent = tree.id) "
    "DELETE FROM qb_keys WHERE id IN tree",
    // stBegin
    "BEGIN",
    // stBeginImmediate
    "BEGIN IMMEDIATE",
    // stCommit
    "COMMIT",
};

// The database stayed busy for the whole busy timeout.
struct TBusy {};

// A path as the path of a file: URI, every byte but the unreserved ones
// percent-encoded.
std::string UriPath(const std::string& path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string uri;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 15];
    }
  }
  return uri;
}

}  // namespace

// Binds parameters of a cached statement and resets it after use, so that
// it holds no read lock and no reference to the caller's texts afterwards.
class TStgDatabase::TUse {
public:
  TUse(TStgDatabase& db, TStatement which) : FDb(db), FStatement(db.Statement(which)) {}
  ~TUse() {
    sqlite3_reset(FStatement);
    sqlite3_clear_bindings(FStatement);
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;

  TUse& Int(int index, int64_t value) {
    Check(sqlite3_bind_int64(FStatement, index, value));
    return *this;
  }
  TUse& Text(int index, const std::string& value) {
    Check(sqlite3_bind_text(FStatement, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
    return *this;
  }
  TUse& Blob(int index, const std::string& value) {
    Check(sqlite3_bind_blob(FStatement, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
    return *this;
  }
  // True for a row, false at the end.
  bool Step() { return FDb.Step(FStatement) == SQLITE_ROW; }
  sqlite3_stmt* Get() const { return FStatement; }

private:
  void Check(int rc) {
    if (rc != SQLITE_OK) FDb.Fail("a value cannot be handed to the database");
  }

  TStgDatabase& FDb;
  sqlite3_stmt* FStatement;
};

void TStgDatabase::TCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void TStgDatabase::TCloser::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

namespace {

std::unique_ptr<TStgStore> MakeFileStore(const std::string& path, bool exclusive, bool create) {
  return std::make_unique<TStgDatabase>(path, exclusive, create);
}

std::unique_ptr<TStgLockService> MakeFileLocks(const std::string& path) {
  return std::make_unique<TStgFileLocks>(path);
}

}  // namespace

constinit const TStgBackend FileBackend = {
    .Serves = [](const std::string&) { return true; },
    .Resolve = [](const std::string& path) { return ExpandFileName(path); },
    .Shown = [](const std::string& path) { return path; },
    // A missing file is made by the first write, never by reading; an
    // exclusive connection holds its file from the start.
    .AtOpen = [](const std::string& path, bool exclusive) {
      return exclusive || FileExists(path) || DirectoryExists(path) ? TStgOpenCheck::Connect : TStgOpenCheck::None;
    },
    .MakeStore = MakeFileStore,
    .MakeLocks = MakeFileLocks,
};

std::string LocksFolderOf(const std::string& databasePath) { return databasePath + ".locks"; }

std::string LockFileOf(const std::string& databasePath) {
  return IncludeTrailingPathDelimiter(LocksFolderOf(databasePath)) + "names";
}

uint64_t LockOffsetOf(const std::string& foldedName) { return LockKeyOf(foldedName) & TFileByteLocks::MaxOffset; }

TStgFileLocks::TStgFileLocks(const std::string& databasePath) {
  const std::string file = LockFileOf(databasePath);
  if (!MakeFolders(ExtractFileDir(file), 0700))
    throw EStgError(ExtractFileDir(file) + ": the folder of the locks cannot be made: " + SysErrorMessage(errno));
  try {
    FFile.Open(file);
  } catch (const EOSError& e) {
    throw EStgError(file + ": the lock file cannot be opened: " + e.Message());
  }
}

bool TStgFileLocks::Lock(uint64_t key, uint32_t timeoutMs, const std::string& name) {
  try {
    return FFile.Lock(key, timeoutMs);
  } catch (const EOSError& e) {
    throw EStgError("The lock of " + name + " cannot be taken: " + e.Message());
  }
}

TStgDatabase::TStgDatabase(const std::string& path, bool exclusive, bool create)
    : FPath(path), FExclusive(exclusive) {
  if (DirectoryExists(FPath)) Refuse("it is a folder");
  // Reading never makes a storage: a mistyped name must not leave one behind.
  if (!create && !FileExists(FPath))
    throw EStgError(FPath + ": there is no storage: the file does not exist", STG_E_FILENOTFOUND);
  if (!FileExists(FPath) && !MakeFolders(ExtractFileDir(FPath), 0700))
    throw EStgError(FPath + ": its folder cannot be made: " + SysErrorMessage(errno));

  // The file is only ever opened through SQLite: closing a descriptor of our
  // own would drop every lock that this process's connections hold on it, and
  // the next program to close the file would then remove the log under them.
  // The file is looked at before anything is made beside it, so that a
  // refused file gets nothing there.
  Connect(create);
  CheckSchema();

  // Every connection holds the open lock shared; an exclusive one holds it alone.
  const std::string locks = LocksFolderOf(FPath);
  const std::string openLock = IncludeTrailingPathDelimiter(locks) + "storage.open";
  if (FExclusive) {
    if (!MakeFolders(locks, 0700)) throw EStgError(locks + ": the folder cannot be made: " + SysErrorMessage(errno));
    if (!FOpenLock.TryLock(openLock, TFileLockMode::Exclusive))
      throw EStgError(FPath + ": the storage is in use by another connection", E_ACCESSDENIED);
  } else {
    bool taken = true;
    try {
      // Where no lock file can be made (read-only media) only this check is lost.
      if (MakeFolders(locks, 0700)) taken = FOpenLock.TryLock(openLock, TFileLockMode::Shared);
    } catch (const EOSError&) {
    }
    if (!taken) throw EStgError(FPath + ": another connection uses the storage exclusively", E_ACCESSDENIED);
  }

  // Readers never wait for a writer, and a commit is on the disk when it
  // returns. A file on read-only media keeps its journal mode: it is only read.
  if (!FReadOnly) sqlite3_exec(FDb.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  Exec("PRAGMA synchronous=FULL");
}

TStgDatabase::~TStgDatabase() = default;

void TStgDatabase::Connect(bool create) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(FPath.c_str(), &raw, flags, nullptr);
  FDb.reset(raw);
  // A file this user may not write (another user's, a read-only medium) is
  // opened for reading. Its write-ahead log needs an index file beside it,
  // which no one can make there while no writer has the file open; with no
  // log beside it the file holds every change and is read as it is.
  FReadOnly = rc == SQLITE_OK && sqlite3_db_readonly(raw, "main") == 1;
  if (FReadOnly && !FileExists(FPath + "-wal")) {
    FDb.reset();
    raw = nullptr;
    rc = sqlite3_open_v2(("file:" + UriPath(FPath) + "?immutable=1").c_str(), &raw,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE,
                         nullptr);
    FDb.reset(raw);
  }
  if (rc != SQLITE_OK)
    throw EStgError(FPath + ": the file cannot be opened: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, BusyTimeoutMs);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, MaxStoredBytes);
  // Nothing stored in a file may run code of its own.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

void TStgDatabase::CheckSchema() {
  // A fresh file is looked at without the write lock, so that opening an
  // existing storage never waits for its writers; it is made under the lock,
  // looked at again, as another program may have made it meanwhile.
  bool fresh = false;
  RunTransaction(stBegin, [&] {
    fresh = IsFresh();
    // SQLite counts a page cut short at the file's end as a whole one; such
    // a file has lost its end, unless the log holds that page, which
    // SQLite's own check reads too.
    const int64_t pageSize = QueryInt("PRAGMA page_size");
    if (!fresh && pageSize > 0 && FileSize(FPath) % pageSize != 0) {
      auto check = Prepare("PRAGMA quick_check(1)");
      const unsigned char* verdict = Step(check.get()) == SQLITE_ROW ? sqlite3_column_text(check.get(), 0) : nullptr;
      const std::string found = verdict ? reinterpret_cast<const char*>(verdict) : "no answer";
      if (found != "ok") Damaged("SQLite's check finds: " + found);
    }
  });
  if (!fresh) return;
  RunTransaction(stBeginImmediate, [&] {
    if (!IsFresh()) return;
    for (const TSchemaObject& object : Schema) Exec(object.Sql);
    // Pragmas take no parameters; these texts hold only the constants.
    Exec(("PRAGMA application_id = " + std::to_string(ApplicationId)).c_str());
    Exec(("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str());
  });
}

bool TStgDatabase::IsFresh() {
  // SQLite reads the header through the log, so a log that a crash or a
  // full disk left behind is part of what is looked at.
  const int64_t applicationId = QueryInt("PRAGMA application_id");
  const int64_t version = QueryInt("PRAGMA user_version");
  const std::vector<TSchemaRow> objects = SchemaObjects();
  if (applicationId == ApplicationId) {
    if (version > SchemaVersion)
      Refuse("it was made by a newer version of the storage (schema " + std::to_string(version) + ")");
    bool same = version == SchemaVersion && objects.size() == std::size(Schema);
    for (std::size_t i = 0; same && i < objects.size(); ++i)
      same = objects[i].Type == Schema[i].Type && objects[i].Name == Schema[i].Name && objects[i].Sql == Schema[i].Sql;
    if (!same) Refuse("its tables are damaged or were changed");
    return false;
  }
  if (applicationId != 0)
    Refuse(Format("it is the database of another application (application id 0x%.8X)",
                  {static_cast<uint32_t>(applicationId)}));
  // An SQLite file of no application is ours to use only while it holds nothing.
  if (!objects.empty() || version != 0) Refuse("it holds the tables of another application");
  return true;
}

std::vector<TStgDatabase::TSchemaRow> TStgDatabase::SchemaObjects() {
  // In name order, as Schema lists them; SQLite's own objects are left out.
  auto query = Prepare("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                       "ORDER BY name");
  std::vector<TSchemaRow> rows;
  auto text = [&](int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), column))) : std::string();
  };
  while (Step(query.get()) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2)});
  return rows;
}

int64_t TStgDatabase::QueryInt(const char* sql) {
  auto query = Prepare(sql);
  return Step(query.get()) == SQLITE_ROW ? sqlite3_column_int64(query.get(), 0) : 0;
}

std::unique_ptr<sqlite3_stmt, TStgDatabase::TCloser> TStgDatabase::Prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(FDb.get(), sql, -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, TCloser> statement(raw);
  if ((rc & 0xFF) == SQLITE_BUSY) throw TBusy{};
  if (rc != SQLITE_OK) Fail("the database cannot be read");
  return statement;
}

void TStgDatabase::Exec(const char* sql) {
  const int rc = sqlite3_exec(FDb.get(), sql, nullptr, nullptr, nullptr);
  if ((rc & 0xFF) == SQLITE_BUSY) throw TBusy{};
  if (rc != SQLITE_OK) Fail("the database cannot be written");
}

sqlite3_stmt* TStgDatabase::Statement(TStatement which) {
  static_assert(std::size(StatementSql) == stCount, "one text per statement");
  auto& slot = FStatements[which];
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(FDb.get(), StatementSql[which], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    slot.reset(raw);
    if ((rc & 0xFF) == SQLITE_BUSY) throw TBusy{};
    if (rc != SQLITE_OK) Fail("the database cannot be read");
  }
  return slot.get();
}

int TStgDatabase::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  if ((rc & 0xFF) == SQLITE_BUSY) throw TBusy{};
  Fail("the database cannot be read or written");
}

void TStgDatabase::Rollback() noexcept {
  if (FDb && !sqlite3_get_autocommit(FDb.get())) sqlite3_exec(FDb.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TStgDatabase::RunTransaction(TStatement begin, const std::function<void()>& body) {
  if (FOuter) {
    // Inside the caller's transaction, which holds the write lock: nothing
    // waits, and a failure leaves the caller to roll everything back.
    try {
      body();
    } catch (const TBusy&) {
      throw EStgError(FPath + ": the storage stays busy: other connections keep it too long");
    }
    return;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      TUse(*this, begin).Step();
      body();
      TUse(*this, stCommit).Step();
      return;
    } catch (const TBusy&) {
      Rollback();
      if (attempt >= MaxAttempts)
        throw EStgError(FPath + ": the storage stays busy: other connections keep it too long");
    } catch (...) {
      Rollback();
      throw;
    }
  }
}

void TStgDatabase::BeginTransaction() {
  if (FOuter) throw EStgError(FPath + ": a transaction is open already", E_UNEXPECTED);
  for (int attempt = 1;; ++attempt) {
    try {
      TUse(*this, stBeginImmediate).Step();
      FOuter = true;
      return;
    } catch (const TBusy&) {
      Rollback();
      if (attempt >= MaxAttempts)
        throw EStgError(FPath + ": the storage stays busy: other connections keep it too long");
    }
  }
}

void TStgDatabase::CommitTransaction() {
  if (!FOuter) return;
  FOuter = false;
  try {
    TUse(*this, stCommit).Step();
  } catch (const TBusy&) {
    Rollback();
    throw EStgError(FPath + ": the storage stays busy: other connections keep it too long");
  } catch (...) {
    Rollback();
    throw;
  }
}

void TStgDatabase::RollbackTransaction() noexcept {
  if (!FOuter) return;
  FOuter = false;
  Rollback();
}

void TStgDatabase::Read(const std::function<void()>& body) { RunTransaction(stBegin, body); }

void TStgDatabase::Write(const std::function<void()>& body) { RunTransaction(stBeginImmediate, body); }

std::optional<TKeyId> TStgDatabase::FindChild(TKeyId parent, int32_t root, const std::string& name) {
  const std::string fold = FoldName(name);
  TUse use(*this, stFindChild);
  use.Int(1, parent).Int(2, root).Text(3, fold);
  if (!use.Step()) return std::nullopt;
  return sqlite3_column_int64(use.Get(), 0);
}

TKeyId TStgDatabase::InsertKey(TKeyId parent, int32_t root, const std::string& name) {
  const std::string fold = FoldName(name);
  TUse use(*this, stInsertKey);
  use.Int(1, parent).Int(2, root).Text(3, name).Text(4, fold).Step();
  return sqlite3_last_insert_rowid(FDb.get());
}

TKeyId TStgDatabase::MakeKey(int32_t root, const std::vector<std::string>& names) {
  std::optional<TKeyId> id = FindChild(0, root, "");
  TKeyId key = id ? *id : InsertKey(0, root, "");
  for (const std::string& name : names) {
    id = FindChild(key, root, name);
    key = id ? *id : InsertKey(key, root, name);
  }
  return key;
}

std::optional<Variant> TStgDatabase::ReadValue(TKeyId key, const std::string& name, const std::string& what) {
  if (key == 0) return std::nullopt;
  const std::string fold = FoldName(name);
  TUse use(*this, stReadValue);
  use.Int(1, key).Text(2, fold);
  if (!use.Step()) return std::nullopt;
  if (sqlite3_column_type(use.Get(), 0) != SQLITE_BLOB) Damaged(what + " is no byte block");
  const void* data = sqlite3_column_blob(use.Get(), 0);
  const int size = sqlite3_column_bytes(use.Get(), 0);
  return DecodeValue(data ? data : "", static_cast<std::size_t>(size), FPath + ": " + what);
}

void TStgDatabase::WriteValue(TKeyId key, const std::string& name, const std::string& bytes) {
  const std::string fold = FoldName(name);
  TUse use(*this, stWriteValue);
  use.Int(1, key).Text(2, fold).Text(3, name).Blob(4, bytes).Step();
}

bool TStgDatabase::DeleteValue(TKeyId key, const std::string& name) {
  if (key == 0) return false;
  const std::string fold = FoldName(name);
  TUse use(*this, stDeleteValue);
  use.Int(1, key).Text(2, fold).Step();
  return sqlite3_changes(FDb.get()) > 0;
}

void TStgDatabase::DeleteKey(TKeyId key) {
  if (key == 0) return;
  TUse(*this, stDeleteTreeValues).Int(1, key).Step();
  TUse(*this, stDeleteTreeKeys).Int(1, key).Step();
}

std::vector<std::string> TStgDatabase::KeyNames(TKeyId key) { return Names(stKeyNames, key, true); }

std::vector<std::string> TStgDatabase::ValueNames(TKeyId key) { return Names(stValueNames, key, false); }

std::vector<std::string> TStgDatabase::Names(TStatement which, TKeyId key, bool keys) {
  std::vector<std::string> names;
  if (key == 0) return names;
  TUse use(*this, which);
  use.Int(1, key);
  while (use.Step()) {
    if (sqlite3_column_type(use.Get(), 0) != SQLITE_TEXT) Damaged("a stored name is no text");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(use.Get(), 0));
    std::string name(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(use.Get(), 0)));
    if (!IsStoredNameValid(name, keys))
      Damaged(std::string("a stored ") + (keys ? "key" : "value") + " name is not valid");
    names.push_back(std::move(name));
  }
  return names;
}

void TStgDatabase::Fail(const std::string& what) {
  // Only SQLite's own word makes a file "not a database" or "damaged".
  switch (sqlite3_extended_errcode(FDb.get()) & 0xFF) {
    case SQLITE_NOTADB:
      Refuse("it is not an SQLite database");
    case SQLITE_CORRUPT:
      Damaged(sqlite3_errmsg(FDb.get()));
    default:
      throw EStgError(FPath + ": " + what + ": " + sqlite3_errmsg(FDb.get()));
  }
}

void TStgDatabase::Damaged(const std::string& what) { throw EStgError(FPath + ": the storage is damaged: " + what); }

void TStgDatabase::Refuse(const std::string& why) {
  throw EStgError(FPath + " cannot be used as the storage: " + why + "; the file is left as it is");
}

}  // namespace qbstg
