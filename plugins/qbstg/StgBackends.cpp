#include "StgBackends.h"

#include "Files.h"
#include "StgDatabase.h"
#include "StgPostgres.h"
#include "StgValues.h"

namespace qbstg {

namespace {

// Every back end but the file's, asked in order. Another back end brings its
// store and lock service in files of its own, with a TStgBackend of them,
// and needs nothing more than its line here (and its files in the
// CMakeLists).
const TStgBackend* const Backends[] = {
    &PostgresBackend,
};

}  // namespace

const TStgBackend& BackendOf(const std::string& address) {
  for (const TStgBackend* backend : Backends)
    if (backend->Serves(address)) return *backend;
  return FileBackend;
}

std::string DefaultDatabasePath() {
  const std::string chosen = GetEnvVar("QUORB_STORAGE");
  if (!chosen.empty()) return BackendOf(chosen).Resolve(chosen);
  std::string data = GetEnvVar("XDG_DATA_HOME");
  if (data.empty() || data[0] != PathDelim) {
    const std::string home = GetHomeDir();
    if (home.empty()) throw EStgError("The storage has no place: neither QUORB_STORAGE nor a home folder is set");
    data = IncludeTrailingPathDelimiter(home) + ".local/share";
  }
  return IncludeTrailingPathDelimiter(data) + "quorb/storage.db";
}

std::optional<TKeyId> TStgStore::FindKey(int32_t root, const std::vector<std::string>& names) {
  // The root key's row is made with its first subkey or value.
  std::optional<TKeyId> id = FindChild(0, root, "");
  if (!id) return names.empty() ? std::optional<TKeyId>(0) : std::nullopt;
  for (const std::string& name : names) {
    id = FindChild(*id, root, name);
    if (!id) return std::nullopt;
  }
  return id;
}

uint64_t LockKeyOf(const std::string& foldedName) {
  // FNV-1a.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : foldedName) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace qbstg
