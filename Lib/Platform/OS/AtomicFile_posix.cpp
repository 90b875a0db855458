#include "AtomicFile.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>

#include "Exception.h"
#include "Files.h"
#include "Format.h"
#include "Posix.h"

namespace platform {

namespace {

uint32_t RandomSalt(int attempt) {
  uint32_t salt = 0;
  if (RetryOnEintr([&] { return ::getrandom(&salt, sizeof salt, 0); }) != sizeof salt)
    salt = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
  return salt;
}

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
  if (handle.IsOpen()) FFolder = ::fcntl(handle.Handle(), F_DUPFD_CLOEXEC, 0);
  if (FFolder < 0) throw EFCreateError(Format(PlatformTexts::SFCreateError, {target}));
  FName = FTarget.substr(FTarget.rfind('/') + 1);
  Create(folder == "/" ? "/" : folder + "/", newMode);
}

TAtomicFile::TAtomicFile(const TFolderHandle& folder, const std::string& name, TAtomicSync sync, uint32_t newMode)
    : FTarget(ResolveNameIn(folder, name)), FSync(sync) {
  if (folder.IsOpen()) FFolder = ::fcntl(folder.Handle(), F_DUPFD_CLOEXEC, 0);
  if (FFolder < 0 || FTarget.empty() || FTarget.find('/') != std::string::npos)
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {name}));
  FName = FTarget;
  Create("", newMode);
}

void TAtomicFile::Create(const std::string& prefix, uint32_t newMode) {
  for (int attempt = 0; FHandle < 0 && attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "~QB%08X.TMP", RandomSalt(attempt));
    FTempLeaf = name;
    FHandle = RetryOnEintr([&] {
      return ::openat(FFolder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(newMode & 07777));
    });
    if (FHandle < 0 && errno != EEXIST) break;
  }
  if (FHandle < 0) {
    FTempLeaf.clear();
    ::close(FFolder);
    FFolder = -1;
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {FTarget}));
  }
  FTempName = prefix + FTempLeaf;
  // The link itself is replaced, so only a regular file lends its permissions.
  struct stat old;
  if (::fstatat(FFolder, FName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
    ::fchmod(FHandle, old.st_mode & 07777);
}

TAtomicFile::~TAtomicFile() {
  Discard();
  if (FFolder >= 0) ::close(FFolder);
}

void TAtomicFile::Commit() {
  const bool written =
      FSync == TAtomicSync::Unsynced || RetryOnEintr([&] { return ::fdatasync(FHandle); }) == 0;
  const bool closed = ::close(FHandle) == 0;
  FHandle = -1;
  if (!written || !closed) {
    Discard();
    throw EWriteError(PlatformTexts::SWriteError);
  }
  if (::renameat(FFolder, FTempLeaf.c_str(), FFolder, FName.c_str()) != 0) {
    Discard();
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {FTarget}));
  }
  FCommitted = true;
  // The rename lives in the folder; without this a power cut may undo it.
  if (FSync == TAtomicSync::Durable) RetryOnEintr([&] { return ::fsync(FFolder); });
}

void TAtomicFile::Discard() noexcept {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  if (!FCommitted && !FTempLeaf.empty() && FFolder >= 0) ::unlinkat(FFolder, FTempLeaf.c_str(), 0);
  FTempLeaf.clear();
  FTempName.clear();
}

}  // namespace platform
