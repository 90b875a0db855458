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
#include "StgBackends.h"
#include "StgStore.h"
#include "Variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qbstg {

// The file back end: any address that no other back end serves.
extern const TStgBackend FileBackend;

// The folder of the lock files that belong to a database file.
std::string LocksFolderOf(const std::string& databasePath);
// The lock file that belongs to a database file.
std::string LockFileOf(const std::string& databasePath);
// Where a name's lock lies in the lock file: the same in every process.
uint64_t LockOffsetOf(const std::string& foldedName);

// The named locks of a file store: every name is one byte of a single lock
// file in the folder beside the database file (the byte at a hash of the
// name), held with a lock of this object's own, so no file is left per name.
class TStgFileLocks final : public TStgLockService {
public:
  // Opens the lock file, making it and its folder when missing.
  explicit TStgFileLocks(const std::string& databasePath);

  uint64_t KeyOf(const std::string& foldedName) const override { return LockOffsetOf(foldedName); }
  bool Lock(uint64_t key, uint32_t timeoutMs, const std::string& name) override;
  void Unlock(uint64_t key) override { FFile.Unlock(key); }

private:
  TFileByteLocks FFile;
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
