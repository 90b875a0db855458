/*
 * Implements TAtomicFile and TFileSystemSync on POSIX. A constructor takes a descriptor of the
 * target's folder, its own duplicate or a borrowed shared one. Create then makes the temporary
 * file in that folder with O_EXCL. Commit closes it, renames it over the target relative to the
 * same folder, and syncs the folder when Durable. Discard runs on each failure path and in the
 * destructor, and unlinks the temporary file unless the rename happened. TFileSystemSync keeps one
 * duplicated folder descriptor per device for syncfs.
 */
#include "AtomicFile.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "Exception.h"
#include "Files.h"
#include "Format.h"
#include "Posix.h"

namespace platform {

namespace {

// When getrandom does not return all four bytes, the salt is mixed from the process id and the
// current time instead.
uint32_t RandomSalt() {
  uint32_t salt = 0;
  if (RetryOnEintr([&] { return ::getrandom(&salt, sizeof salt, 0); }) != sizeof salt)
    salt = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(std::time(nullptr));
  return salt;
}

// Temporary names count on from a random number drawn once per process, so
// that thousands of files cost no random draw each. A name found taken (by
// another process counting near ours, or planted) draws a new number.
std::atomic<uint32_t> gNameBase{0};
std::atomic<uint32_t> gNameCounter{0};
std::once_flag gNameDrawn;

// The base is drawn on first use, and drawAnew replaces it. The counter advances on every call, so
// base 0x1000 gives 0x1000, 0x1001 and so on, wrapping modulo 2^32.
uint32_t TempNameNumber(bool drawAnew) {
  std::call_once(gNameDrawn, [] { gNameBase = RandomSalt(); });
  if (drawAnew) gNameBase = RandomSalt();
  return gNameBase.load() + gNameCounter.fetch_add(1);
}

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

TAtomicFile::TAtomicFile(const std::string& target, TAtomicSync sync, uint32_t newMode)
    : FTarget(ResolvePath(target)), FSync(sync) {
  const std::string folder = FolderOf(FTarget);
  const TFolderHandle handle(folder);
  // The duplicate outlives the TFolderHandle, which closes its own descriptor at the end of this
  // constructor.
  if (handle.IsOpen()) FFolder = ::fcntl(handle.Handle(), F_DUPFD_CLOEXEC, 0);
  if (FFolder < 0) throw WithSystemError(EFCreateError(Format(PlatformTexts::SFCreateError, {target})), errno);
  // For a path without '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is used.
  FName = FTarget.substr(FTarget.rfind('/') + 1);
  Create(folder == "/" ? "/" : folder + "/", newMode);
}

TAtomicFile::TAtomicFile(const TFolderHandle& folder, const std::string& name, TAtomicSync sync, uint32_t newMode)
    : FTarget(ResolveNameIn(folder, name)), FSync(sync) {
  OpenFolder(folder, name);
  Create("", newMode);
}

TAtomicFile::TAtomicFile(std::shared_ptr<const TFolderHandle> folder, const TResolvedName& name, TAtomicSync sync,
                         uint32_t newMode)
    : FTarget(name.Name), FSync(sync), FSharedFolder(std::move(folder)) {
  // The descriptor is borrowed, not duplicated, and it is never closed by this object.
  if (!FSharedFolder || !FSharedFolder->IsOpen() || FTarget.empty() || FTarget.find('/') != std::string::npos)
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {name.Name}));
  FFolder = FSharedFolder->Handle();
  FName = FTarget;
  Create("", newMode, name.Exists);
}

void TAtomicFile::OpenFolder(const TFolderHandle& folder, const std::string& given) {
  if (folder.IsOpen()) FFolder = ::fcntl(folder.Handle(), F_DUPFD_CLOEXEC, 0);
  if (FFolder < 0 || FTarget.empty() || FTarget.find('/') != std::string::npos)
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {given}));
  FName = FTarget;
}

void TAtomicFile::Create(const std::string& prefix, uint32_t newMode, bool existing) {
  // Up to 100 names are tried. Only EEXIST moves on to a new name, drawing a new base from the
  // second attempt on. Any other error stops the loop at once.
  for (int attempt = 0; FHandle < 0 && attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "~QB%08X.TMP", TempNameNumber(attempt > 0));
    FTempLeaf = name;
    FHandle = RetryOnEintr([&] {
      return ::openat(FFolder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(newMode & 07777));
    });
    if (FHandle < 0 && errno != EEXIST) break;
  }
  // FFolder is reset so that the destructor does not close it a second time.
  if (FHandle < 0) {
    const int error = errno;
    FTempLeaf.clear();
    if (!FSharedFolder) ::close(FFolder);
    FFolder = -1;
    throw WithSystemError(EFCreateError(Format(PlatformTexts::SFCreateError, {FTarget})), error);
  }
  FTempName = prefix + FTempLeaf;
  // The link itself is replaced, so only a regular file lends its permissions.
  struct stat old;
  // AT_SYMLINK_NOFOLLOW inspects the entry itself. Without a regular file there, the mode that
  // openat gave stays.
  if (existing && ::fstatat(FFolder, FName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    ::fchmod(FHandle, old.st_mode & 07777);
}

TAtomicFile::~TAtomicFile() {
  Discard();
  if (FFolder >= 0 && !FSharedFolder) ::close(FFolder);
}

// A second call returns at once, so Commit may follow a Close by the caller. The first error from
// fdatasync or close is the one reported. FHandle is set to -1 before Discard runs.
void TAtomicFile::Close() {
  if (FHandle < 0) return;
  int error = 0;
  if (FSync == TAtomicSync::Durable && RetryOnEintr([&] { return ::fdatasync(FHandle); }) != 0) error = errno;
  if (::close(FHandle) != 0 && error == 0) error = errno;
  FHandle = -1;
  if (error != 0) {
    Discard();
    throw WithSystemError(EWriteError(PlatformTexts::SWriteError), error);
  }
}

// An empty FTempLeaf means creation failed, or an earlier failure already discarded the file.
void TAtomicFile::Commit() {
  if (FTempLeaf.empty()) throw EWriteError(PlatformTexts::SWriteError);
  Close();
  // Both names are relative to FFolder, so the rename stays in the folder where the temporary file
  // was made.
  if (::renameat(FFolder, FTempLeaf.c_str(), FFolder, FName.c_str()) != 0) {
    const int error = errno;
    Discard();
    throw WithSystemError(EFCreateError(Format(PlatformTexts::SFCreateError, {FTarget})), error);
  }
  FCommitted = true;
  // The rename lives in the folder; without this a power cut may undo it.
  if (FSync == TAtomicSync::Durable) RetryOnEintr([&] { return ::fsync(FFolder); });
}

// Clearing the names makes any later call, including the one from the destructor, find nothing to
// remove. Errors from close and unlink are ignored.
void TAtomicFile::Discard() noexcept {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  if (!FCommitted && !FTempLeaf.empty() && FFolder >= 0) ::unlinkat(FFolder, FTempLeaf.c_str(), 0);
  FTempLeaf.clear();
  FTempName.clear();
}

TFileSystemSync::~TFileSystemSync() {
  for (const auto& system : FSystems) ::close(system.second);
}

// Folders are keyed by st_dev. A folder that cannot be stat'ed or duplicated is skipped, and Sync
// then does not cover it.
void TFileSystemSync::Add(const TFolderHandle& folder) {
  struct stat st;
  if (!folder.IsOpen() || ::fstat(folder.Handle(), &st) != 0) return;
  const auto device = static_cast<uint64_t>(st.st_dev);
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& system : FSystems)
    if (system.first == device) return;
  const int copy = ::fcntl(folder.Handle(), F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) FSystems.emplace_back(device, copy);
}

// The descriptors are copied under the lock and synced outside it, so a slow syncfs does not block
// Add. Every file system is synced even after one fails.
bool TFileSystemSync::Sync() {
  std::vector<int> folders;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& system : FSystems) folders.push_back(system.second);
  }
  bool synced = true;
  for (const int folder : folders)
    if (RetryOnEintr([&] { return ::syncfs(folder); }) != 0) synced = false;
  return synced;
}

}  // namespace platform
