// Replacing a file as a whole. The new content goes to a temporary file
// beside the target, which is renamed over the target only when complete: a
// reader, a failure or a killed process sees the old file or the new one,
// never a part. Every place that replaces a file (archives, extracted
// entries, registry roots, INI files) writes through this class.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Files.h"

QUORB_BEGIN_API
namespace platform {

enum class TAtomicSync {
  // The data and the folder entry reach the disk before Commit returns, so a
  // power cut keeps either the old or the new file.
  Durable,
  // Only the rename is atomic. For files that are cheap to make again (the
  // setup files unpacked into the temporary folder), where a sync per file
  // would cost more than the unpacking, and for files replaced in bulk whose
  // data a TFileSystemSync makes durable before their Commit.
  Unsynced,
};

// An entry name that the caller has already resolved in its folder (with
// TFolderNames), taken as it is. Exists false says the folder's listing
// lacks it, so no file is there to lend its permissions and none is asked for.
struct TResolvedName {
  std::string Name;
  bool Exists = true;
};

class TAtomicFile {
public:
  // Creates "~QB<hex>.TMP" beside target (a random number drawn once per
  // process and counted on, drawn anew when a name is taken), found as an existing file is (a
  // name in another letter case is the one replaced). The temporary file
  // gets the permission bits of the file it replaces, else newMode minus the
  // umask. Raises EFCreateError when it cannot be made.
  explicit TAtomicFile(const std::string& target, TAtomicSync sync = TAtomicSync::Durable,
                       uint32_t newMode = 0666);
  // The same for the entry name of an open folder: every step (the temporary
  // file, the rename, the sync) is made relative to that folder, whatever
  // its path leads to meanwhile. A symbolic link at name is replaced, never
  // written through. TempName() is then the name inside folder.
  TAtomicFile(const TFolderHandle& folder, const std::string& name, TAtomicSync sync = TAtomicSync::Durable,
              uint32_t newMode = 0666);
  // The same for a resolved name, without a folder listing for a name that
  // does not exist yet; the file keeps folder open through the shared handle
  // rather than a copy of its own. For thousands of files written into a few
  // folders and committed later, which then hold no descriptor each.
  TAtomicFile(std::shared_ptr<const TFolderHandle> folder, const TResolvedName& name,
              TAtomicSync sync = TAtomicSync::Durable, uint32_t newMode = 0666);
  // Deletes the temporary file unless Commit succeeded.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  // The open temporary file, for writing through a THandleStream; it can also
  // be opened again by TempName().
  int Handle() const { return FHandle; }
  const std::string& TempName() const { return FTempName; }
  // The resolved path that Commit replaces.
  const std::string& Target() const { return FTarget; }

  // Syncs as chosen and closes the temporary file ahead of Commit, so that a
  // file waiting for its Commit holds only its folder open. Raises
  // EWriteError when the data cannot be written out (the file is then
  // deleted). Commit closes the file itself when this was not called.
  void Close();
  // Syncs as chosen, closes and renames over the target. Raises EWriteError
  // when the data cannot be written out and EFCreateError when the rename
  // fails; the temporary file is then deleted and the target left as it was.
  void Commit();

private:
  void OpenFolder(const TFolderHandle& folder, const std::string& given);
  // Opens the temporary file in FFolder; prefix goes before its name in
  // TempName. With existing set, a file at the target lends its permissions.
  void Create(const std::string& prefix, uint32_t newMode, bool existing = true);
  void Discard() noexcept;

  std::string FTarget;
  // The folder of the target, its name there and the temporary file's name there.
  int FFolder = -1;
  std::string FName;
  std::string FTempLeaf;
  std::string FTempName;
  int FHandle = -1;
  TAtomicSync FSync;
  bool FCommitted = false;
  // The folder shared with the caller, when FFolder is its handle.
  std::shared_ptr<const TFolderHandle> FSharedFolder;
};

// The file systems that a set of folders lie on, made durable together: one
// call writes out everything written to a file system so far (syncfs on
// Linux), however many files and folders that was. Files replaced in bulk are
// written Unsynced; a Sync before their Commit keeps a cut power from leaving
// a renamed file without its data, and a Sync after it keeps the renames.
// Add and Sync may be called from different threads.
class TFileSystemSync {
public:
  TFileSystemSync() = default;
  ~TFileSystemSync();
  TFileSystemSync(const TFileSystemSync&) = delete;
  TFileSystemSync& operator=(const TFileSystemSync&) = delete;

  // Remembers the file system of folder (a folder of one already known adds
  // nothing).
  void Add(const TFolderHandle& folder);
  // Syncs every remembered file system; false when one reports a failure.
  bool Sync();

private:
  std::mutex FLock;
  // A device number and an open folder on it.
  std::vector<std::pair<uint64_t, int>> FSystems;
};

}  // namespace platform
QUORB_END_API
