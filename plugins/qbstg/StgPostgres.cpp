/*
 * The PostgreSQL back end of the storage has three parts. TPgConnection prepares each statement
 * once per connection, runs it with binary results and masks the password in every message.
 * TPgDatabase keeps keys and values in two tables of the schema "quorb", holds a shared or
 * exclusive session advisory lock while it is open, and runs each read or write in a transaction
 * that is retried after a serialization failure or deadlock. TPgLocks holds named locks as session
 * advisory locks on a connection of its own, and notes each one in a process-wide list by object
 * and thread, so that a store's write on that thread can check just before commit that the same
 * backend still holds them.
 */
#include "StgPostgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "ByteOrder.h"
#include "StgValues.h"
#include "SuperStream.h"

namespace qbstg {

namespace {

// Written into qb_meta when the schema is made, and compared with the text read back on every
// open.
constexpr const char* Application = "QBST";
// Stored in qb_meta; a stored version above this is refused as newer, and any other different one
// as damaged.
constexpr int SchemaVersion = 1;
// Attempts in all, so a transaction runs again at most twice after a retryable SQLSTATE.
constexpr int MaxAttempts = 3;
// What a stored value's bytes may be when read: values are written up to
// QbMaxValueBytes, older builds wrote up to what the object stream reads.
constexpr std::size_t MaxStoredBytes = ObjStreamMaxCount + 1024;
// The advisory lock that every connection of a store holds shared and an
// exclusive one alone ("QBST" twice), and the one that makes the schema.
constexpr int64_t OpenLockKey = 0x5142535451425354;
constexpr int64_t SchemaLockKey = 0x5142535451425355;

// Index into Statements and also the number in the prepared name "qb" + index, so the enum and the
// array must stay in the same order.
enum TStatementId {
  stFindChild,
  stInsertKey,
  stReadValue,
  stWriteValue,
  stDeleteValue,
  stKeyNames,
  stValueNames,
  stDeleteTreeValues,
  stDeleteTreeKeys,
  stBeginRead,
  stBeginWrite,
  stCommit,
  stRollback,
  stTryOpenShared,
  stTryOpenExclusive,
  stSchemaLock,
  stSchemaRelations,
  stSchemaExists,
  stMeta,
  stCreateSchema,
  stCreateMeta,
  stCreateKeys,
  stCreateValues,
  stFillMeta,
  stLockHeld,
  stCount
};

// The schema's name is fixed: no statement text is ever built.
constexpr TPgConnection::TStatement Statements[] = {
    {"SELECT id FROM quorb.qb_keys WHERE parent = $1 AND root = $2 AND fold = $3", 3},
    {"INSERT INTO quorb.qb_keys(parent, root, name, fold) VALUES ($1, $2, $3, $4) "
     "ON CONFLICT (parent, root, fold) DO NOTHING RETURNING id",
     4},
    {"SELECT data FROM quorb.qb_values WHERE key = $1 AND fold = $2", 2},
    {"INSERT INTO quorb.qb_values(key, fold, name, data) VALUES ($1, $2, $3, $4) "
     "ON CONFLICT (key, fold) DO UPDATE SET data = EXCLUDED.data",
     4},
    {"DELETE FROM quorb.qb_values WHERE key = $1 AND fold = $2", 2},
    {"SELECT name FROM quorb.qb_keys WHERE parent = $1 ORDER BY name", 1},
    {"SELECT name FROM quorb.qb_values WHERE key = $1 ORDER BY name", 1},
    {"WITH RECURSIVE tree(id) AS (SELECT $1::bigint UNION SELECT k.id FROM quorb.qb_keys k JOIN tree ON "
     "k.parent = tree.id) DELETE FROM quorb.qb_values WHERE key IN (SELECT id FROM tree)",
     1},
    {"WITH RECURSIVE tree(id) AS (SELECT $1::bigint UNION SELECT k.id FROM quorb.qb_keys k JOIN tree ON "
     "k.parent = tree.id) DELETE FROM quorb.qb_keys WHERE id IN (SELECT id FROM tree)",
     1},
    {"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", 0},
    {"BEGIN ISOLATION LEVEL READ COMMITTED", 0},
    {"COMMIT", 0},
    {"ROLLBACK", 0},
    {"SELECT pg_try_advisory_lock_shared($1)", 1},
    {"SELECT pg_try_advisory_lock($1)", 1},
    {"SELECT pg_advisory_xact_lock($1)", 1},
    // Every relation of the schema, so that nothing of someone else's is used.
    {"SELECT c.relname::text || ':' || c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
     "WHERE n.nspname = 'quorb' ORDER BY 1",
     0},
    {"SELECT count(*)::int FROM pg_namespace WHERE nspname = 'quorb'", 0},
    {"SELECT application, version FROM quorb.qb_meta", 0},
    {"CREATE SCHEMA IF NOT EXISTS quorb", 0},
    {"CREATE TABLE quorb.qb_meta(application TEXT NOT NULL, version INTEGER NOT NULL)", 0},
    {"CREATE TABLE quorb.qb_keys(id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, parent BIGINT NOT NULL, "
     "root INTEGER NOT NULL, name BYTEA NOT NULL, fold BYTEA NOT NULL, "
     "CONSTRAINT qb_keys_child UNIQUE (parent, root, fold))",
     0},
    {"CREATE TABLE quorb.qb_values(key BIGINT NOT NULL, fold BYTEA NOT NULL, name BYTEA NOT NULL, "
     "data BYTEA NOT NULL, PRIMARY KEY (key, fold))",
     0},
    {"INSERT INTO quorb.qb_meta(application, version) VALUES ($1, $2)", 2},
    // The 64-bit key of an advisory lock shows as classid (high half) and
    // objid (low half), with objsubid 1.
    {"SELECT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
     "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.pid = $1::int "
     "AND extract(epoch FROM a.backend_start)::text = $2 AND l.classid = $3::oid AND l.objid = $4::oid)",
     4},
};
static_assert(std::size(Statements) == stCount, "one text per statement");

// The relations of our schema, as stSchemaRelations lists them.
const char* const SchemaRelations[] = {
    "qb_keys:r", "qb_keys_child:i", "qb_keys_id_seq:S", "qb_keys_pkey:i", "qb_meta:r", "qb_values:r", "qb_values_pkey:i",
};

// SQLSTATEs after which a transaction runs again.
bool MayRetry(const std::string& state) { return state == "40001" || state == "40P01"; }

// Numbers go as text parameters (format 0), which the server converts to the parameter's declared
// type.
TPgConnection::TParam Number(int64_t value) { return {std::to_string(value), false}; }
// Names and data go in binary so that every byte reaches the BYTEA columns unchanged.
TPgConnection::TParam Bytes(const std::string& value) { return {value, true}; }

// The length comes from PQgetlength because results are binary and may hold zero bytes.
std::string Cell(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// Factories for the back end's table, so callers reach these classes only through TStgBackend.
std::unique_ptr<TStgStore> MakePgStore(const std::string& address, bool exclusive, bool create) {
  return std::make_unique<TPgDatabase>(address, exclusive, create);
}

std::unique_ptr<TStgLockService> MakePgLocks(const std::string& address) {
  return std::make_unique<TPgLocks>(address);
}

}  // namespace

// Chosen by the address scheme alone; the address is used as given, with no resolving.
constinit const TStgBackend PostgresBackend = {
    .Serves =
        [](const std::string& address) {
          return address.starts_with("postgresql://") || address.starts_with("postgres://");
        },
    .Resolve = [](const std::string& address) { return address; },
    .Shown = ShownAddress,
    // A server that cannot be reached is reported at once; a database
    // without the schema gets it at the first write, as a missing file.
    .AtOpen = [](const std::string&, bool) { return TStgOpenCheck::ConnectUnlessMissing; },
    .MakeStore = MakePgStore,
    .MakeLocks = MakePgLocks,
};

std::string ShownAddress(const std::string& address) {
  std::string shown = address;
  const std::size_t scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(shown.find_first_of("/?", start), shown.size());
  const std::size_t at = shown.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = shown.find(':', start);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // password=... among the parameters after "?".
  for (std::size_t pos = shown.find('?'); pos != std::string::npos; pos = shown.find('&', pos + 1)) {
    if (shown.compare(pos + 1, 9, "password=") != 0) continue;
    const std::size_t value = pos + 10;
    const std::size_t stop = std::min(shown.find('&', value), shown.size());
    shown.replace(value, stop - value, "***");
  }
  return shown;
}

void TPgConnection::TResultCloser::operator()(pg_result* result) const { PQclear(result); }

// The address is parsed first so that an invalid one is refused before any connection, and so that
// the password is known to Scrub.
TPgConnection::TPgConnection(const std::string& address) : FAddress(address), FShown(ShownAddress(address)) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(address.c_str(), &error);
  if (!options) {
    // libpq's message may quote the address; only its kind is told.
    if (error) PQfreemem(error);
    throw EStgError(FShown + ": the address is not a valid PostgreSQL address", E_INVALIDARG);
  }
  for (PQconninfoOption* option = options; option->keyword; ++option)
    if (std::strcmp(option->keyword, "password") == 0 && option->val) FPassword = option->val;
  PQconninfoFree(options);
  Connect();
}

TPgConnection::~TPgConnection() {
  if (FConn) PQfinish(FConn);
}

// Each copy of the password is replaced; trailing newlines and spaces are dropped so the message
// can sit inside a sentence.
std::string TPgConnection::Scrub(std::string text) const {
  if (!FPassword.empty())
    for (std::size_t pos = text.find(FPassword); pos != std::string::npos; pos = text.find(FPassword, pos))
      text.replace(pos, FPassword.size(), "***");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Prepared statements belong to a connection, so FPrepared is emptied and every statement is
// prepared again on the new one.
void TPgConnection::Connect() {
  if (FConn) PQfinish(FConn);
  FConn = nullptr;
  FPrepared.clear();
  FConn = PQconnectdb(FAddress.c_str());
  // PQconnectdb returns null only when it cannot allocate its connection object.
  if (!FConn) throw std::bad_alloc();
  if (PQstatus(FConn) != CONNECTION_OK) {
    const std::string message = Scrub(PQerrorMessage(FConn));
    // A failed constructor runs no destructor.
    PQfinish(FConn);
    FConn = nullptr;
    throw EStgError(FShown + ": the server cannot be reached or refuses the connection: " + message);
  }
  PQsetClientEncoding(FConn, "UTF8");
}

bool TPgConnection::Alive() const { return FConn && PQstatus(FConn) == CONNECTION_OK; }

// Returns true only when a new connection was made; callers take that to mean that every session
// lock and open transaction of the old one is gone. Throws when the new connection fails.
bool TPgConnection::Reconnect() {
  if (Alive()) return false;
  Connect();
  return true;
}

// Keeps the SQLSTATE so RunTransaction and TPgLocks::Lock can decide by the kind of error; without
// a result, the connection's message is used.
void TPgConnection::Fail(const std::string& what, pg_result* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  FLastState = state ? state : "";
  std::string text = result ? PQresultErrorMessage(result) : "";
  if (text.empty()) text = PQerrorMessage(FConn);
  throw EStgError(FShown + ": " + what + ": " + Scrub(text));
}

// FPrepared holds (array, index) pairs, while the prepared name is built from the index alone;
// each connection in this file runs statements of a single array.
TPgConnection::TResult TPgConnection::Run(const TStatement* statements, int which,
                                          const std::vector<TParam>& params) {
  if (!Alive()) {
    FLastState.clear();
    throw EStgError(FShown + ": the connection to the server is lost");
  }
  const std::string name = "qb" + std::to_string(which);
  const TStatement& statement = statements[which];
  if (params.size() != static_cast<std::size_t>(statement.Params))
    throw EStgError(FShown + ": a statement was given " + std::to_string(params.size()) + " values for " +
                    std::to_string(statement.Params) + " parameters", E_UNEXPECTED);
  if (std::find(FPrepared.begin(), FPrepared.end(), std::make_pair(statements, which)) == FPrepared.end()) {
    TResult prepared(PQprepare(FConn, name.c_str(), statement.Sql, 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) Fail("a statement cannot be prepared", prepared.get());
    FPrepared.emplace_back(statements, which);
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const TParam& param : params) {
    values.push_back(param.Bytes.data());
    lengths.push_back(static_cast<int>(param.Bytes.size()));
    formats.push_back(param.Binary ? 1 : 0);
  }
  // The last argument asks for every column in binary: a boolean comes back as one byte 1 or 0, an
  // integer as big-endian bytes.
  TResult result(PQexecPrepared(FConn, name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                                formats.data(), 1));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    Fail("the database cannot be read or written", result.get());
  // Cleared on success so an earlier failure's SQLSTATE cannot make a later, different failure
  // look retryable.
  FLastState.clear();
  return result;
}

// The open lock is taken before the schema is checked; if either throws, the FConn member closes
// the connection, and the session lock goes with it.
TPgDatabase::TPgDatabase(const std::string& address, bool exclusive, bool create)
    : FConn(address), FExclusive(exclusive) {
  TakeOpenLock();
  CheckSchema(create);
}

TPgDatabase::~TPgDatabase() = default;

TPgConnection::TResult TPgDatabase::Run(int which, const std::vector<TPgConnection::TParam>& params) {
  return FConn.Run(Statements, which, params);
}

void TPgDatabase::TakeOpenLock() {
  // An exclusive try fails while any connection holds the key shared, and a shared try fails while
  // one holds it exclusively.
  TPgConnection::TResult taken = Run(FExclusive ? stTryOpenExclusive : stTryOpenShared, {Number(OpenLockKey)});
  if (PQntuples(taken.get()) != 1 || Cell(taken.get(), 0, 0) != std::string(1, '\1'))
    throw EStgError(Path() + (FExclusive ? ": the storage is in use by another connection"
                                         : ": another connection uses the storage exclusively"),
                    E_ACCESSDENIED);
}

// Runs before each transaction. A reconnect takes the open lock again; an outer transaction of the
// caller died with the old connection, so FOuter is cleared and the caller is told rather than
// left writing outside it.
void TPgDatabase::Ready() {
  if (!FConn.Reconnect()) return;
  // The server ended the transaction and the open lock with the connection.
  TakeOpenLock();
  if (FOuter) {
    FOuter = false;
    throw EStgError(Path() + ": the connection to the server was lost: the open transaction is rolled back");
  }
}

// Runs in one write transaction. With create, the transaction-scoped advisory lock makes a second
// creator wait until the first commits, after which it finds the tables. An empty relation list
// means there is no storage; otherwise the sorted list must equal SchemaRelations exactly.
void TPgDatabase::CheckSchema(bool create) {
  auto relations = [&] {
    TPgConnection::TResult rows = Run(stSchemaRelations);
    std::vector<std::string> list;
    for (int row = 0; row < PQntuples(rows.get()); ++row) list.push_back(Cell(rows.get(), row, 0));
    return list;
  };
  RunTransaction(stBeginWrite, [&] {
    // One connection makes the schema while the others wait for it.
    if (create) Run(stSchemaLock, {Number(SchemaLockKey)});
    const std::vector<std::string> list = relations();
    TPgConnection::TResult exists = Run(stSchemaExists);
    // count(*)::int comes back as four big-endian bytes.
    const bool schema = LoadBE32(PQgetvalue(exists.get(), 0, 0)) != 0;
    if (list.empty()) {
      if (!create)
        throw EStgError(Path() + ": there is no storage: the database holds no schema \"quorb\"", STG_E_FILENOTFOUND);
      // The schema may exist without relations, so it is created only when missing.
      if (!schema) Run(stCreateSchema);
      Run(stCreateMeta);
      Run(stCreateKeys);
      Run(stCreateValues);
      Run(stFillMeta, {{Application, false}, Number(SchemaVersion)});
      return;
    }
    const bool ours = list == std::vector<std::string>(std::begin(SchemaRelations), std::end(SchemaRelations));
    if (!ours) Refuse("the schema \"quorb\" holds the tables of another application");
    TPgConnection::TResult meta = Run(stMeta);
    // The version column is a four-byte integer in binary; any other length means the table is not
    // ours.
    if (PQntuples(meta.get()) != 1 || PQgetlength(meta.get(), 0, 1) != 4 || Cell(meta.get(), 0, 0) != Application)
      Refuse("the schema \"quorb\" holds the tables of another application");
    const int32_t version = static_cast<int32_t>(LoadBE32(PQgetvalue(meta.get(), 0, 1)));
    if (version > SchemaVersion)
      Refuse("it was made by a newer version of the storage (schema " + std::to_string(version) + ")");
    // For example, a stored version 2 is refused as newer and a stored 0 as damaged.
    if (version != SchemaVersion) Refuse("its tables are damaged or were changed");
  });
}

void TPgDatabase::Rollback() noexcept {
  // A lost connection has no transaction left to end.
  if (!FConn.Alive()) return;
  try {
    Run(stRollback);
  } catch (...) {
    // The server ends the transaction with the connection.
  }
}

// For each lock this thread took through a lock service at the same shown address, asks the server
// whether the backend with that pid and start time still holds it; the start time tells a new
// backend that reuses the pid apart. A key 0x0000000100000002 is sent as classid 1 and objid 2.
void TPgDatabase::CheckLocksStillHeld() {
  for (const TPgLocks::THeld& held : TPgLocks::HeldByThisThread(Path())) {
    TPgConnection::TResult row = Run(stLockHeld, {{held.Pid, false},
                                                  {held.Start, false},
                                                  Number(static_cast<int64_t>(held.Key >> 32)),
                                                  Number(static_cast<int64_t>(held.Key & 0xFFFFFFFFu))});
    if (Cell(row.get(), 0, 0) != std::string(1, '\1'))
      throw EStgError(Path() + ": the lock of " + held.Name +
                          " was lost when the connection that held it ended (the server restarted or the network "
                          "failed), and another program may hold it now; nothing is written: let go of the lock "
                          "and take it again",
                      E_ACCESSDENIED);
  }
}

// Inside an outer transaction the body simply runs. Otherwise, for example, a first attempt
// failing with 40001 is rolled back and run again, and a third failure is raised; exceptions other
// than EStgError are never retried, so the body must be able to run again from the start. Only
// writes are fenced by the lock check.
void TPgDatabase::RunTransaction(int begin, const std::function<void()>& body, bool fenced) {
  Ready();
  if (FOuter) {
    // Inside the caller's transaction: a failure leaves the caller to roll
    // everything back.
    body();
    return;
  }
  for (int attempt = 1;; ++attempt) {
    try {
      Run(begin);
      body();
      if (fenced) CheckLocksStillHeld();
      Run(stCommit);
      return;
    } catch (const EStgError&) {
      // The state is read before Rollback, which runs a statement of its own and clears it.
      const bool retry = MayRetry(FConn.LastState()) && attempt < MaxAttempts;
      Rollback();
      if (!retry) throw;
    } catch (...) {
      Rollback();
      throw;
    }
  }
}

void TPgDatabase::Read(const std::function<void()>& body) { RunTransaction(stBeginRead, body); }

void TPgDatabase::Write(const std::function<void()>& body) { RunTransaction(stBeginWrite, body, true); }

// FOuter is set only after BEGIN succeeds, so a failure leaves no transaction marked open.
void TPgDatabase::BeginTransaction() {
  if (FOuter) throw EStgError(Path() + ": a transaction is open already", E_UNEXPECTED);
  Ready();
  Run(stBeginWrite);
  FOuter = true;
}

// FOuter is cleared first, so that a failed commit or lock check leaves no transaction marked open
// after the rollback.
void TPgDatabase::CommitTransaction() {
  if (!FOuter) return;
  FOuter = false;
  try {
    CheckLocksStillHeld();
    Run(stCommit);
  } catch (...) {
    Rollback();
    throw;
  }
}

void TPgDatabase::RollbackTransaction() noexcept {
  if (!FOuter) return;
  FOuter = false;
  Rollback();
}

// The id is a bigint, eight big-endian bytes, built from two 32-bit halves.
std::optional<TKeyId> TPgDatabase::FindChild(TKeyId parent, int32_t root, const std::string& name) {
  TPgConnection::TResult row = Run(stFindChild, {Number(parent), Number(root), Bytes(FoldName(name))});
  if (PQntuples(row.get()) == 0) return std::nullopt;
  if (PQgetlength(row.get(), 0, 0) != 8) Damaged("a key's number is no number");
  const char* id = PQgetvalue(row.get(), 0, 0);
  return static_cast<TKeyId>(static_cast<uint64_t>(LoadBE32(id)) << 32 | LoadBE32(id + 4));
}

// Starts from the root row (parent 0, empty name) of the given root, making it when missing, then
// walks down names; {"A", "B"} makes or finds three rows and returns the id of "B".
TKeyId TPgDatabase::MakeKey(int32_t root, const std::vector<std::string>& names) {
  // Another connection may make the same key at the same time: the insert
  // then does nothing and the key is looked up again.
  auto make = [&](TKeyId parent, const std::string& name) {
    if (std::optional<TKeyId> id = FindChild(parent, root, name)) return *id;
    Run(stInsertKey, {Number(parent), Number(root), Bytes(name), Bytes(FoldName(name))});
    if (std::optional<TKeyId> id = FindChild(parent, root, name)) return *id;
    // Damaged always throws, so the lambda never ends without a value.
    Damaged("a key just made cannot be found");
  };
  TKeyId key = make(0, "");
  for (const std::string& name : names) key = make(key, name);
  return key;
}

// Key 0 stands for a key that does not exist; identity ids start at 1.
std::optional<Variant> TPgDatabase::ReadValue(TKeyId key, const std::string& name, const std::string& what) {
  if (key == 0) return std::nullopt;
  TPgConnection::TResult row = Run(stReadValue, {Number(key), Bytes(FoldName(name))});
  if (PQntuples(row.get()) == 0) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(PQgetlength(row.get(), 0, 0));
  // Checked before decoding, so an oversized cell is reported as damage.
  if (size > MaxStoredBytes) Damaged(what + " is longer than any stored value");
  return DecodeValue(PQgetvalue(row.get(), 0, 0), size, Path() + ": " + what);
}

void TPgDatabase::WriteValue(TKeyId key, const std::string& name, const std::string& bytes) {
  Run(stWriteValue, {Number(key), Bytes(FoldName(name)), Bytes(name), Bytes(bytes)});
}

bool TPgDatabase::DeleteValue(TKeyId key, const std::string& name) {
  if (key == 0) return false;
  TPgConnection::TResult done = Run(stDeleteValue, {Number(key), Bytes(FoldName(name))});
  // PQcmdTuples gives the number of deleted rows as text; "0" means there was no such value.
  return std::strcmp(PQcmdTuples(done.get()), "0") != 0;
}

// Values go first and keys second; each statement collects the same subtree with a recursive query
// starting at key.
void TPgDatabase::DeleteKey(TKeyId key) {
  if (key == 0) return;
  Run(stDeleteTreeValues, {Number(key)});
  Run(stDeleteTreeKeys, {Number(key)});
}

std::vector<std::string> TPgDatabase::KeyNames(TKeyId key) { return Names(stKeyNames, key, true); }

std::vector<std::string> TPgDatabase::ValueNames(TKeyId key) { return Names(stValueNames, key, false); }

// Rows come sorted by the name's bytes; every name is checked before it is handed out.
std::vector<std::string> TPgDatabase::Names(int which, TKeyId key, bool keys) {
  std::vector<std::string> names;
  if (key == 0) return names;
  TPgConnection::TResult rows = Run(which, {Number(key)});
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    std::string name = Cell(rows.get(), row, 0);
    if (!IsStoredNameValid(name, keys))
      Damaged(std::string("a stored ") + (keys ? "key" : "value") + " name is not valid");
    names.push_back(std::move(name));
  }
  return names;
}

void TPgDatabase::Damaged(const std::string& what) { throw EStgError(Path() + ": the storage is damaged: " + what); }

void TPgDatabase::Refuse(const std::string& why) {
  throw EStgError(Path() + " cannot be used as the storage: " + why + "; the database is left as it is");
}

namespace {

// The lock service's own statements, run only on its own connection.
enum TLockStatementId { lsTry, lsTimeout, lsWait, lsUnlock, lsSession, lsCount };

constexpr TPgConnection::TStatement LockStatements[] = {
    {"SELECT pg_try_advisory_lock($1)", 1},
    {"SELECT set_config('lock_timeout', $1, false)", 1},
    {"SELECT pg_advisory_lock($1)", 1},
    {"SELECT pg_advisory_unlock($1)", 1},
    {"SELECT pg_backend_pid()::text, extract(epoch FROM backend_start)::text FROM pg_stat_activity "
     "WHERE pid = pg_backend_pid()",
     0},
};
static_assert(std::size(LockStatements) == lsCount, "one text per statement");

// The locks taken, by the object and thread that took them.
struct TNotedLock {
  // Compared by address only, never dereferenced.
  const TPgLocks* Owner;
  std::thread::id Thread;
  // The shown address; HeldByThisThread matches it against the one a store passes.
  std::string Address;
  TPgLocks::THeld Held;
};

// Never destroyed, as the named-mutex table: pooled lock objects may end in
// the units' end, after static objects are gone.
std::mutex& NotedLocksMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::vector<TNotedLock>& NotedLocks() {
  static std::vector<TNotedLock>& noted = *new std::vector<TNotedLock>;
  return noted;
}

// Every change to the list happens under the mutex.
template <class Match>
void ForgetNoted(Match match) {
  std::lock_guard<std::mutex> lock(NotedLocksMutex());
  std::erase_if(NotedLocks(), match);
}

}  // namespace

// Only connects; pid and backend start are read at the first Lock.
TPgLocks::TPgLocks(const std::string& address) : FConn(address) {}

TPgLocks::~TPgLocks() { ForgetAll(); }

// A new backend has a new pid and start time, so both are read again at the next Lock.
bool TPgLocks::Reconnected() {
  if (!FConn.Reconnect()) return false;
  FPid.clear();
  FStart.clear();
  return true;
}

// A positive timeout is set as the session's lock_timeout and stays for later statements on this
// connection; 55P03 means the wait ran out and the lock was refused. Only a granted lock is noted.
bool TPgLocks::Lock(uint64_t key, uint32_t timeoutMs, const std::string& name) {
  if (FPid.empty()) {
    TPgConnection::TResult session = FConn.Run(LockStatements, lsSession, {});
    if (PQntuples(session.get()) != 1) throw EStgError(FConn.Shown() + ": the server does not show this connection");
    FPid = Cell(session.get(), 0, 0);
    FStart = Cell(session.get(), 0, 1);
  }
  const TPgConnection::TParam param = Number(static_cast<int64_t>(key));
  bool taken = true;
  if (timeoutMs == 0) {
    // The server's lock_timeout 0 waits for ever; no wait is a try.
    TPgConnection::TResult tried = FConn.Run(LockStatements, lsTry, {param});
    taken = Cell(tried.get(), 0, 0) == std::string(1, '\1');
  } else {
    // For example, 5000 is sent as "5000ms".
    FConn.Run(LockStatements, lsTimeout, {{std::to_string(timeoutMs) + "ms", false}});
    try {
      FConn.Run(LockStatements, lsWait, {param});
    } catch (const EStgError&) {
      if (FConn.LastState() != "55P03") throw;  // lock_not_available: the wait is over
      taken = false;
    }
  }
  if (taken) {
    std::lock_guard<std::mutex> lock(NotedLocksMutex());
    NotedLocks().push_back({this, std::this_thread::get_id(), FConn.Shown(), {name, key, FPid, FStart}});
  }
  return taken;
}

void TPgLocks::Unlock(uint64_t key) {
  // The note goes before the server is asked, so a failed unlock still leaves no lock for a
  // store's write to check.
  ForgetNoted([&](const TNotedLock& noted) { return noted.Owner == this && noted.Held.Key == key; });
  FConn.Run(LockStatements, lsUnlock, {Number(static_cast<int64_t>(key))});
}

// Only the notes are dropped; the server's locks go with the connection, which the destructor's
// FConn member closes after this runs.
void TPgLocks::ForgetAll() {
  ForgetNoted([&](const TNotedLock& noted) { return noted.Owner == this; });
}

// Copies under the mutex the locks taken on the calling thread only, so a write checks just the
// locks its own thread took.
std::vector<TPgLocks::THeld> TPgLocks::HeldByThisThread(const std::string& shownAddress) {
  std::vector<THeld> held;
  std::lock_guard<std::mutex> lock(NotedLocksMutex());
  for (const TNotedLock& noted : NotedLocks())
    if (noted.Thread == std::this_thread::get_id() && noted.Address == shownAddress) held.push_back(noted.Held);
  return held;
}

}  // namespace qbstg
