// File and path helpers with the platform's names. Existing files are found
// as Windows finds them: a name that does not exist in its exact spelling is
// looked up without regard to case, component by component.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

QUORB_BEGIN_API
namespace platform {

inline constexpr char PathDelim = '/';
inline constexpr const char* PathSep = ":";

// The existing file or folder that path names: the exact spelling when it
// exists, else each missing component matched case-insensitively (UTF-8
// letters included) in its parent folder, an exact match first, then the
// first match in byte order. Components after the first one that matches
// nothing are kept as given, so the result can name a file still to create.
std::string ResolvePath(const std::string& path);

// True for an existing file that is no folder (symbolic links followed).
bool FileExists(const std::string& fileName);
bool DirectoryExists(const std::string& directory);
// True when path itself (not what it points to) is a symbolic link.
bool IsSymbolicLink(const std::string& path);

// The part up to and including the last '/'.
std::string ExtractFilePath(const std::string& fileName);
// The folder without its trailing '/' (the root stays "/").
std::string ExtractFileDir(const std::string& fileName);
std::string ExtractFileName(const std::string& fileName);
// The extension with its dot (".txt"), or the empty text.
std::string ExtractFileExt(const std::string& fileName);
std::string ChangeFileExt(const std::string& fileName, const std::string& extension);
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);
// The absolute form of fileName against the current folder, with "." and ".."
// folded by text alone (symbolic links are not followed).
std::string ExpandFileName(const std::string& fileName);

// The current folder, without a trailing '/' (except the root).
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& dir);
// Creates one folder (mode 0777 minus the umask); false when it exists in any
// case or cannot be created.
bool CreateDir(const std::string& dir);
bool RemoveDir(const std::string& dir);
// Creates dir with every missing parent folder; true when it exists afterwards.
bool ForceDirectories(const std::string& dir);
bool DeleteFile(const std::string& fileName);
// Renames without replacing: false when newName exists (in any case).
bool RenameFile(const std::string& oldName, const std::string& newName);
// Renames over an existing newName in one atomic step.
bool ReplaceFile(const std::string& oldName, const std::string& newName);

// Last-write time as a packed DOS date and time (date in the high 16 bits,
// local time), or -1 when the file does not exist.
int32_t FileAge(const std::string& fileName);
int32_t FileGetDate(int handle);
// Sets the last-write time from a packed DOS date and time; 0 or the
// platform's error code.
int FileSetDate(const std::string& fileName, int32_t age);
// The size in bytes, or -1 when the file does not exist.
int64_t FileSize(const std::string& fileName);

// Reads up to count bytes at position of an open file without moving its
// file position, so that several threads may read one handle at once.
// Returns the count read (less only at the end of the file), -1 on failure.
int32_t FileReadAt(int handle, int64_t position, void* buffer, int32_t count);
// Writes all count bytes at position in the same way; false on failure.
bool FileWriteAt(int handle, int64_t position, const void* buffer, int32_t count);

// Attribute bits.
inline constexpr int32_t faReadOnly = 0x01;
inline constexpr int32_t faHidden = 0x02;
inline constexpr int32_t faSysFile = 0x04;
inline constexpr int32_t faVolumeID = 0x08;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faSymLink = 0x40;
inline constexpr int32_t faAnyFile = 0x3F;

// faReadOnly when the owner cannot write, faDirectory for folders, faHidden
// for names beginning with a dot, faArchive for other files; -1 when missing.
int32_t FileGetAttr(const std::string& fileName);
// Honours faReadOnly: set, it removes every write bit; clear, it gives the
// owner write access. 0 or the platform's error code.
int FileSetAttr(const std::string& fileName, int32_t attr);

// Gives the owner the right to execute the file (a program unpacked before
// it is run). False when the file cannot be changed.
bool SetFileExecutable(const std::string& fileName);

// One entry of a folder listing.
struct TSearchRec {
  int32_t Time = 0;  // packed DOS date and time
  int64_t Size = 0;
  int32_t Attr = 0;
  std::string Name;
  int32_t ExcludeAttr = 0;
  void* FindHandle = nullptr;
  std::string Mask;
  std::string Folder;
};

// Lists the folder of path for names matching its last component ('*' and
// '?', letters without regard to case; "*.*" matches every name). Folders,
// hidden files and system files are reported only when attr asks for them.
// Returns 0 with the first entry in f, else the platform's error code
// (2 no file matched, 3 folder missing). Call FindClose after a 0 result.
int FindFirst(const std::string& path, int32_t attr, TSearchRec& f);
int FindNext(TSearchRec& f);
void FindClose(TSearchRec& f);

// Deletes every file that matches the path mask (folders and names beginning
// with a dot are skipped); true when at least one file matched and every
// matching file was deleted.
bool DeleteFiles(const std::string& fileMask);
// The value of an environment variable, empty when it is not set.
std::string GetEnvVar(const std::string& name);

// The user's home folder: $HOME when set, else the user's entry in the
// password database; "" when neither names one.
std::string GetHomeDir();
// Creates dir and every missing parent folder with mode (minus the umask),
// taking the names as spelled; true when dir is a folder afterwards.
bool MakeFolders(const std::string& dir, uint32_t mode);
// A file name that stands for any text: prefix, then the text with letters,
// digits, '-' and '_' kept and every other byte written as %XX, so that
// distinct texts give distinct names and no text can leave the folder. A
// name over 200 bytes keeps its first part and ends in a hash of the text.
std::string EscapedFileName(const std::string& prefix, const std::string& text);

// The temporary folder with a trailing '/': $TMPDIR when it is an absolute
// path, else the private folder of PrivateTempFolder("/tmp"); the empty text
// when that folder fails its check.
std::string GetTempPath();
// parent + "/quorb-<uid>/", created with mode 0700 when missing and accepted
// only when it is a real folder (no symbolic link) owned by the user without
// access for group or others; the empty text otherwise.
std::string PrivateTempFolder(const std::string& parent);
// The user's private folder for one kind of rendezvous file, without a
// trailing '/': $XDG_RUNTIME_DIR/quorb-<purpose> when that variable holds an
// absolute path, else PrivateTempFolder("/tmp") + purpose. Every folder made
// or met on the way passes the check of PrivateTempFolder; the empty text
// when one fails, errno telling why (EACCES for a folder others could use).
std::string PrivateRuntimeFolder(const std::string& purpose);
// Creates a new empty file "<first three characters of prefix><hex>.TMP" in
// folder (O_EXCL, mode 0600) and returns its full name; empty on failure.
std::string GetTempFileName(const std::string& folder, const std::string& prefix);

class TFolderHandle;

enum class TSubfolderResult {
  Opened,
  // A component is a symbolic link (it may lead anywhere).
  SymbolicLink,
  // A component is missing (and create is off), no folder or cannot be made.
  Failed,
};

// Opens the folder relative ('/'-separated, no "..") below base one component
// at a time, never following a symbolic link, so that a link planted or
// swapped in on the way cannot lead outside base. A component that does not
// exist in its spelling is found without regard to case, else created (mode
// 0777 minus the umask) when create is set. made, when given, receives how
// many components this call created (they are the last ones of relative).
TSubfolderResult OpenSubfolder(const TFolderHandle& base, const std::string& relative, bool create,
                               TFolderHandle& folder, int32_t* made = nullptr);
// Removes the last component of relative below base (walked as
// OpenSubfolder walks it) when it is an empty folder; false otherwise.
bool RemoveEmptySubfolder(const TFolderHandle& base, const std::string& relative);

// An open folder that names are looked up, created and replaced in, so that
// what a path led to cannot change between the steps. Closed at destruction.
class TFolderHandle {
public:
  TFolderHandle() = default;
  // Opens the folder that path names, found as an existing folder is
  // (symbolic links followed: the caller chose the path); not open when
  // there is none.
  explicit TFolderHandle(const std::string& path);
  ~TFolderHandle();
  TFolderHandle(TFolderHandle&& other) noexcept;
  TFolderHandle& operator=(TFolderHandle&& other) noexcept;
  TFolderHandle(const TFolderHandle&) = delete;
  TFolderHandle& operator=(const TFolderHandle&) = delete;

  bool IsOpen() const { return FHandle >= 0; }
  int Handle() const { return FHandle; }

private:
  friend TSubfolderResult OpenSubfolder(const TFolderHandle& base, const std::string& relative, bool create,
                                        TFolderHandle& folder, int32_t* made);
  int FHandle = -1;
};

// The entry name in folder that equals name without regard to case: name
// itself when it exists, else the first match in byte order, else name.
std::string ResolveNameIn(const TFolderHandle& folder, const std::string& name);

// The names in an open folder, listed once, for many lookups while files are
// added to it: ResolveNameIn lists the folder again for every name that does
// not exist yet. Names added later count as present. One thread at a time.
class TFolderNames {
public:
  // The names of a folder known to be empty (one just made).
  TFolderNames() = default;
  explicit TFolderNames(const TFolderHandle& folder);

  // What ResolveNameIn answers for the names known here.
  std::string Resolve(const std::string& name) const;
  // Whether name itself (as spelled) is known.
  bool Contains(const std::string& name) const { return FNames.count(name) > 0; }
  void Add(const std::string& name);

private:
  std::unordered_set<std::string> FNames;
  // Each name folded to upper case, to the first name in byte order that folds so.
  std::unordered_map<std::string, std::string> FFolded;
};

// The file that path finally names with every symbolic link followed (an
// absolute path); path itself when it does not exist.
std::string ResolveLinks(const std::string& path);

}  // namespace platform
QUORB_END_API
