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
  for (int attempt = 0; FHandle < 0 && attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "/~QB%08X.TMP", RandomSalt(attempt));
    FTempName = (folder == "/" ? "" : folder) + name;
    FHandle = OpenRetrying(FTempName, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(newMode & 07777));
    if (FHandle < 0 && errno != EEXIST) break;
  }
  if (FHandle < 0) {
    FTempName.clear();
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {target}));
  }
  struct stat old;
  if (::stat(FTarget.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(FHandle, old.st_mode & 07777);
}

TAtomicFile::~TAtomicFile() { Discard(); }

void TAtomicFile::Commit() {
  const bool written =
      FSync == TAtomicSync::Unsynced || RetryOnEintr([&] { return ::fdatasync(FHandle); }) == 0;
  const bool closed = ::close(FHandle) == 0;
  FHandle = -1;
  if (!written || !closed) {
    Discard();
    throw EWriteError(PlatformTexts::SWriteError);
  }
  if (::rename(FTempName.c_str(), FTarget.c_str()) != 0) {
    Discard();
    throw EFCreateError(Format(PlatformTexts::SFCreateError, {FTarget}));
  }
  FCommitted = true;
  if (FSync == TAtomicSync::Durable) {
    // The rename lives in the folder; without this a power cut may undo it.
    TFd dir(OpenRetrying(FolderOf(FTarget), O_RDONLY | O_DIRECTORY));
    if (dir.Get() >= 0) RetryOnEintr([&] { return ::fsync(dir.Get()); });
  }
}

void TAtomicFile::Discard() noexcept {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  if (!FCommitted && !FTempName.empty()) ::unlink(FTempName.c_str());
  FTempName.clear();
}

}  // namespace platform
