// The storage on a PostgreSQL server, through libpq: the same keys and
// values as the file store, for many machines at once. The address is
// libpq's own URI, so its password files, service files and TLS settings
// apply.
//
// Schema "quorb" (made on first use, or in an empty schema of that name
// that an administrator made for the storage's user):
//   qb_meta(application, version): one row ('QBST', 1). A schema that holds
//     anything else, or a newer version, is refused and left as it is.
//   qb_keys(id, parent, root, name, fold): as in the file store; names are
//     BYTEA, so that they sort in byte order and keep every byte.
//   qb_values(key, fold, name, data): data is the object stream's variant
//     bytes, the same bytes as in the file store.
// Every statement is prepared once per connection, with parameters.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StgBackends.h"
#include "StgStore.h"

struct pg_conn;
struct pg_result;

namespace qbstg {

// The PostgreSQL back end: "postgresql://" and "postgres://" addresses.
extern const TStgBackend PostgresBackend;

// The address as messages show it: a password in it is replaced by "***".
std::string ShownAddress(const std::string& address);

// One connection to the server, opened again at the next call after it was
// lost (the call that met the loss fails with the server's text).
class TPgConnection {
public:
  struct TResultCloser {
    void operator()(pg_result* result) const;
  };
  using TResult = std::unique_ptr<pg_result, TResultCloser>;
  // A parameter: text (numbers) or binary (byte strings).
  struct TParam {
    std::string Bytes;
    bool Binary = false;
  };
  // A statement prepared once per connection.
  struct TStatement {
    const char* Sql;
    int Params;
  };

  // Connects at once: a server that cannot be reached or refuses the
  // user is reported here.
  explicit TPgConnection(const std::string& address);
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  const std::string& Shown() const { return FShown; }
  bool Alive() const;
  // Opens the connection again when it was lost; true when it did. Run
  // never does: the caller learns that what the server held is gone.
  bool Reconnect();
  // Runs statements[which], preparing it first on this connection; rows
  // come back binary. A failure raises EStgError after LastState is set.
  TResult Run(const TStatement* statements, int which, const std::vector<TParam>& params);
  // The SQLSTATE of the last failure ("" when the connection was lost).
  const std::string& LastState() const { return FLastState; }
  // Raises EStgError with what and the server's text.
  [[noreturn]] void Fail(const std::string& what, pg_result* result = nullptr);

private:
  void Connect();
  // text without the password in it.
  std::string Scrub(std::string text) const;

  std::string FAddress;
  std::string FShown;
  std::string FPassword;
  pg_conn* FConn = nullptr;
  // Which statements of which table this connection has prepared.
  std::vector<std::pair<const TStatement*, int>> FPrepared;
  std::string FLastState;
};

class TPgDatabase final : public TStgStore {
public:
  // Connects; with create, makes the schema when it is missing, else a
  // missing schema is refused (STG_E_FILENOTFOUND). exclusive keeps every
  // other storage connection out while this one lives.
  TPgDatabase(const std::string& address, bool exclusive, bool create);
  ~TPgDatabase() override;

  const std::string& Path() const override { return FConn.Shown(); }
  bool Exclusive() const override { return FExclusive; }
  bool ReadOnly() const override { return false; }
  // Read sees one snapshot (REPEATABLE READ, READ ONLY); Write runs again
  // after a serialization failure or a deadlock, a few times at most.
  void Read(const std::function<void()>& body) override;
  void Write(const std::function<void()>& body) override;
  void BeginTransaction() override;
  void CommitTransaction() override;
  void RollbackTransaction() noexcept override;
  bool InTransaction() const override { return FOuter; }

  TKeyId MakeKey(int32_t root, const std::vector<std::string>& names) override;
  std::optional<Variant> ReadValue(TKeyId key, const std::string& name, const std::string& what) override;
  void WriteValue(TKeyId key, const std::string& name, const std::string& bytes) override;
  bool DeleteValue(TKeyId key, const std::string& name) override;
  void DeleteKey(TKeyId key) override;
  std::vector<std::string> KeyNames(TKeyId key) override;
  std::vector<std::string> ValueNames(TKeyId key) override;

private:
  TPgConnection::TResult Run(int which, const std::vector<TPgConnection::TParam>& params = {});
  // Opens a lost connection again and takes the open lock anew.
  void Ready();
  void TakeOpenLock();
  void CheckSchema(bool create);
  // fenced: a change of keys and values, checked against the locks this
  // thread holds (making the schema is not).
  void RunTransaction(int begin, const std::function<void()>& body, bool fenced = false);
  // Inside a write transaction, before its commit: refuses it when a lock
  // that this thread took is no longer held on the server.
  void CheckLocksStillHeld();
  void Rollback() noexcept;
  std::optional<TKeyId> FindChild(TKeyId parent, int32_t root, const std::string& name) override;
  std::vector<std::string> Names(int which, TKeyId key, bool keys);
  [[noreturn]] void Damaged(const std::string& what);
  [[noreturn]] void Refuse(const std::string& why);

  TPgConnection FConn;
  bool FExclusive;
  bool FOuter = false;
};

// The named locks of a PostgreSQL store: session advisory locks of a
// connection of their own, so that the server frees them when the holder
// ends, is killed or loses its connection.
//
// A lock lost with its connection (the server restarted, the network failed)
// may be another program's by then, while its holder goes on as if it held
// it. So every lock taken is noted for the thread that took it, and a write
// of that thread checks in its own transaction, before it commits, that the
// server still holds each one for the connection that took it; a lost one
// refuses the write until the holder lets go of it. A provider serves each
// client on a thread of its own, so there a thread is one client.
class TPgLocks final : public TStgLockService {
public:
  // A lock as the server shows it in pg_locks: its key and the connection
  // (server process and its start) that holds it.
  struct THeld {
    std::string Name;
    uint64_t Key = 0;
    std::string Pid;
    std::string Start;
  };

  explicit TPgLocks(const std::string& address);
  // Forgets every lock noted for this object.
  ~TPgLocks() override;
  TPgLocks(const TPgLocks&) = delete;
  TPgLocks& operator=(const TPgLocks&) = delete;

  // The advisory lock's key of a name.
  uint64_t KeyOf(const std::string& foldedName) const override { return LockKeyOf(foldedName); }
  bool Lock(uint64_t key, uint32_t timeoutMs, const std::string& name) override;
  // Forgets the key also when the server cannot be told (it freed the lock
  // with the connection then).
  void Unlock(uint64_t key) override;
  void ForgetAll() override;
  bool Alive() const override { return FConn.Alive(); }
  bool Reconnected() override;

  // The locks noted for the calling thread on the store of that address.
  static std::vector<THeld> HeldByThisThread(const std::string& shownAddress);

private:
  TPgConnection FConn;
  // This connection as pg_locks names it: server process and start.
  std::string FPid, FStart;
};

}  // namespace qbstg
