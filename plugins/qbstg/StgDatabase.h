// The storage's database: one SQLite connection to one file, with the
// schema check at open, transactions, and the statements that find, make,
// list and delete keys and values. Every statement is prepared once per
// connection with parameters; no SQL text is ever built from a name, path
// or value.
//
// Schema (application_id 0x51425354 "QBST", user_version 1):
//   qb_keys(id, parent, root, name, fold): one row per key. The root key
//     of root r is the row (parent 0, root r, name ""); every other key has
//     its parent's id and the same root. fold is the name upper-cased
//     (Unicode letters too); (parent, root, fold) is unique, so names differ
//     by more than case and keep the spelling they were made with.
//   qb_values(key, fold, name, data): the values of a key; data is the
//     object stream's variant bytes. (key, fold) is the primary key.
#pragma once

#include "QbBase.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileLock.h"
#include "Variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qbstg {

// The store when the caller names none: $QUORB_STORAGE when set (a
// PostgreSQL address as it is, a file as an absolute path), else
// $XDG_DATA_HOME/quorb/storage.db (when that is an absolute path), else
// ~/.local/share/quorb/storage.db.
std::string DefaultDatabasePath();
// A "postgresql://" or "postgres://" address names a PostgreSQL database;
// anything else is a file.
bool IsServerAddress(const std::string& store);
// The folder of the lock files that belong to a database file.
std::string LocksFolderOf(const std::string& databasePath);

// A key's row id; 0 stands for a root key that holds nothing yet.
using TKeyId = int64_t;

// What the storage needs of a database, on a file or on a server.
class TStgStore {
public:
  virtual ~TStgStore() = default;
  // How messages name the store (never with a password).
  virtual const std::string& Path() const = 0;
  virtual bool Exclusive() const = 0;
  virtual bool ReadOnly() const = 0;
  // Runs body in one read transaction: it sees one state of the database.
  virtual void Read(const std::function<void()>& body) = 0;
  // Runs body in one write transaction; body may run again when the
  // database asks for it, a few times at most.
  virtual void Write(const std::function<void()>& body) = 0;
  // One write transaction around many calls of Read and Write, which then
  // run inside it: its changes are stored all together at Commit, or not at
  // all at Rollback or when the connection ends first (a process killed).
  virtual void BeginTransaction() = 0;
  virtual void CommitTransaction() = 0;
  // Does nothing when no transaction is open.
  virtual void RollbackTransaction() noexcept = 0;
  virtual bool InTransaction() const = 0;

  // The following run inside Read or Write.
  // The key with these names below the root key of root; none when missing.
  std::optional<TKeyId> FindKey(int32_t root, const std::vector<std::string>& names);
  // As FindKey, making the missing keys on the way (inside Write only).
  virtual TKeyId MakeKey(int32_t root, const std::vector<std::string>& names) = 0;
  // The value of that name; none when the key has none. what names the
  // value in messages about damaged data.
  virtual std::optional<Variant> ReadValue(TKeyId key, const std::string& name, const std::string& what) = 0;
  // Stores the bytes of EncodeValue under the name (the spelling of a value
  // that exists already is kept).
  virtual void WriteValue(TKeyId key, const std::string& name, const std::string& bytes) = 0;
  virtual bool DeleteValue(TKeyId key, const std::string& name) = 0;
  // Deletes the key with its subkeys and all their values.
  virtual void DeleteKey(TKeyId key) = 0;
  // Names in byte order.
  virtual std::vector<std::string> KeyNames(TKeyId key) = 0;
  virtual std::vector<std::string> ValueNames(TKeyId key) = 0;

protected:
  // The subkey of parent with that name (the root key: parent 0, name "");
  // none when missing.
  virtual std::optional<TKeyId> FindChild(TKeyId parent, int32_t root, const std::string& name) = 0;
};

class TStgDatabase final : public TStgStore {
public:
  // Opens the file; with create, makes it (and its folders, mode 0700) when
  // missing, else a missing file is refused (STG_E_FILENOTFOUND). A file
  // that is no storage database is refused and left as it is. exclusive
  // keeps every other connection out while this one lives, and fails when
  // another one is open. A file this user may not write is opened for
  // reading: every write then fails.
  TStgDatabase(const std::string& path, bool exclusive, bool create);
  ~TStgDatabase() override;
  TStgDatabase(const TStgDatabase&) = delete;
  TStgDatabase& operator=(const TStgDatabase&) = delete;

  const std::string& Path() const override { return FPath; }
  bool Exclusive() const override { return FExclusive; }
  bool ReadOnly() const override { return FReadOnly; }

  // Read takes a deferred transaction; Write and BeginTransaction take the
  // write lock at their start (BEGIN IMMEDIATE), so that writers of other
  // connections wait instead of failing, and run again while the database
  // stays busy.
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
  enum TStatement {
    stFindChild,
    stInsertKey,
    stReadValue,
    stWriteValue,
    stDeleteValue,
    stKeyNames,
    stValueNames,
    stDeleteTreeValues,
    stDeleteTreeKeys,
    stBegin,
    stBeginImmediate,
    stCommit,
    stCount
  };
  class TUse;
  struct TCloser {
    void operator()(sqlite3* db) const;
    void operator()(sqlite3_stmt* statement) const;
  };

  struct TSchemaRow {
    std::string Type, Name, Sql;
  };

  void Connect(bool create);
  // Makes the schema in a fresh file, or checks that the file is ours.
  void CheckSchema();
  // True for a file that is empty or an SQLite file that holds nothing;
  // false for a storage database; refuses anything else.
  bool IsFresh();
  std::vector<TSchemaRow> SchemaObjects();
  int64_t QueryInt(const char* sql);
  std::unique_ptr<sqlite3_stmt, TCloser> Prepare(const char* sql);
  void Exec(const char* sql);
  sqlite3_stmt* Statement(TStatement which);
  // sqlite3_step: SQLITE_ROW or SQLITE_DONE; anything else raises.
  int Step(sqlite3_stmt* statement);
  void Rollback() noexcept;
  void RunTransaction(TStatement begin, const std::function<void()>& body);
  std::optional<TKeyId> FindChild(TKeyId parent, int32_t root, const std::string& name) override;
  TKeyId InsertKey(TKeyId parent, int32_t root, const std::string& name);
  // The names a statement lists, each checked as a key or value name.
  std::vector<std::string> Names(TStatement which, TKeyId key, bool keys);
  [[noreturn]] void Fail(const std::string& what);
  [[noreturn]] void Damaged(const std::string& what);
  [[noreturn]] void Refuse(const std::string& why);

  std::string FPath;
  bool FExclusive;
  bool FReadOnly = false;
  // BeginTransaction's transaction is open.
  bool FOuter = false;
  TFileLock FOpenLock;
  std::unique_ptr<sqlite3, TCloser> FDb;
  std::array<std::unique_ptr<sqlite3_stmt, TCloser>, stCount> FStatements;
};

}  // namespace qbstg
