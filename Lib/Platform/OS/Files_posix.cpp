/*
 * Implements POSIX file-system helpers: path text handling, file and folder queries and changes,
 * wildcard search, temporary and private folders, and walking folders through open descriptors.
 * Most public calls first pass their path through ResolvePath. When a path does not exist as
 * given, ResolvePath swaps each missing component for an existing entry whose name differs only in
 * case. Times are packed into the DOS date-time layout, and attributes are built from stat mode
 * bits. FindFirst collects and sorts every match at once into a heap TFindData kept in FindHandle;
 * FindNext steps through it and FindClose frees it. TFolderHandle owns a folder descriptor that
 * OpenSubfolder uses to walk below a base without following symbolic links.
 */
#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "Exception.h"
#include "Posix.h"
#include "SysUtils.h"

namespace platform {

namespace {

// Uses lstat, so a dangling symbolic link still counts as existing; an empty path never exists.
bool PathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  // An empty folder means the current folder, which is how ResolvePath spells the prefix of a
  // relative path before its first component.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  // A missing or unreadable folder gives an empty list, not an error, so lookups built on it
  // simply find no match.
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// The entry of folder whose name equals name without regard to case; the
// first such entry in byte order, or the empty text.
std::string FindNameIgnoringCase(const std::string& folder, const std::string& name) {
  // The smallest match in byte order wins whatever order readdir returns: for "ReadMe", the
  // entries "readme" and "README" both match and "README" is kept, since 'R' is 0x52 and 'r' is
  // 0x72.
  std::string best;
  for (const std::string& entry : ListFolder(folder))
    if (AnsiSameText(entry, name) && (best.empty() || entry < best)) best = entry;
  return best;
}

// The names in an open folder, read through a descriptor of its own.
std::vector<std::string> ListFolderAt(int folder) {
  std::vector<std::string> names;
  // Opening "." anew gives a separate descriptor, so closedir consumes only the copy while the
  // caller's descriptor stays open and its read position is untouched.
  const int copy = RetryOnEintr([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

bool ExistsAt(int folder, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symbolic link count as existing even when its target is missing.
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Empty components are dropped, so "/a//b/" gives {"a", "b"}; callers record a leading or trailing
// delimiter themselves. Running while start <= size keeps the component after the last delimiter.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(PathDelim, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Wildcard match of '*' and '?' on names already folded to upper case.
bool WildMatch(const std::string& name, const std::string& mask) {
  // Greedy match with backtracking: starMask remembers the last '*' in the mask and starName where
  // in the name that star began matching.
  std::size_t n = 0, m = 0, starMask = std::string::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      if (mask[m] == '?') {
        // '?' stands for one whole UTF-8 character.
        ++n;
        while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
      } else {
        ++n;
      }
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string::npos) {
      // On a mismatch after a '*', the star swallows one more byte of the name and matching
      // resumes just after the star.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing stars match an empty rest, so "A" matches "A*".
  return m == mask.size();
}

// Converts to local time and packs year minus 1980 into bits 25-31, month into 21-24, day into
// 16-20, hour into 11-15, minute into 5-10 and half the seconds into 0-4; gives -1 when
// localtime_r fails.
int32_t ToDosDateTime(time_t t) {
  struct tm lt;
  if (!::localtime_r(&t, &lt)) return -1;
  int year = lt.tm_year + 1900;
  if (year < 1980) return (1 << 5 | 1) << 16;  // the earliest DOS time, 1980-01-01
  // The year offset has seven bits, so 2107 (offset 127) is the last year it can hold; later years
  // are clamped while month, day and time are kept.
  if (year > 2107) year = 2107;
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
  // Seconds are stored halved, so 59 becomes 29 and reads back as 58.
  const uint32_t tod = static_cast<uint32_t>(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
  return static_cast<int32_t>(date << 16 | tod);
}

// Every entry is either a directory or an archive. It is read-only when the owner write bit is
// missing, and hidden when its name starts with a dot, so ".git" is hidden while "." and ".." are
// not.
int32_t AttrOf(const std::string& name, const struct stat& st) {
  int32_t attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  else attr |= faArchive;
  if (!(st.st_mode & S_IWUSR)) attr |= faReadOnly;
  if (name.size() > 1 && name[0] == '.' && name != "..") attr |= faHidden;
  return attr;
}

// Creates folder with mode 0700 when missing and accepts it only when it is a
// real folder (no symbolic link) owned by the user without access for group
// or others. On failure errno tells why, EACCES for a folder that fails the check.
bool ForcePrivateFolder(const std::string& folder) {
  // EEXIST is accepted because an existing entry is then checked below like a new one.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat, not stat, so a symbolic link in place of the folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // Mask 077 covers every permission bit of group and others; any one of them set rejects the
  // folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// The snapshot FindFirst builds: every matching entry in sorted order, with Next indexing the one
// to hand out next.
struct TFindData {
  std::vector<TSearchRec> Entries;
  std::size_t Next = 0;
};

// Copies the next snapshot entry into the caller's record and advances; a null handle, as after
// FindClose or a failed FindFirst, gives the same end code as running out.
int NextMatch(TSearchRec& f) {
  auto* data = static_cast<TFindData*>(f.FindHandle);
  if (!data || data->Next >= data->Entries.size()) return 18;  // no more files
  const TSearchRec& e = data->Entries[data->Next++];
  f.Name = e.Name;
  f.Size = e.Size;
  f.Attr = e.Attr;
  f.Time = e.Time;
  return 0;
}

}  // namespace

// Returns an existing or empty path unchanged. Otherwise it resolves components from the left,
// each against the prefix built so far, and stops at the first one with no case-insensitive match,
// appending the rest as given. Example: "/home/u/Docs/new.txt", where only "docs" exists, becomes
// "/home/u/docs/new.txt".
std::string ResolvePath(const std::string& path) {
  if (path.empty() || PathExists(path)) return path;
  const bool absolute = path[0] == PathDelim;
  const bool trailing = path.back() == PathDelim;
  const std::vector<std::string> parts = SplitPath(path);
  std::string result = absolute ? std::string(1, PathDelim) : std::string();
  bool changed = false;
  std::size_t i = 0;
  for (; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    std::string candidate = result + part;
    // "." and ".." are kept without a lookup; only names missing as spelled are searched for.
    if (part != "." && part != ".." && !PathExists(candidate)) {
      const std::string match = FindNameIgnoringCase(result, part);
      if (match.empty()) break;
      candidate = result + match;
      changed = true;
    }
    result = candidate;
    // Delimiters go only between components; a trailing one is restored at the end.
    if (i + 1 < parts.size()) result += PathDelim;
  }
  // With nothing replaced the input is returned as written, keeping doubled delimiters that
  // SplitPath would have dropped.
  if (!changed) return path;
  for (; i < parts.size(); ++i) {
    result += parts[i];
    if (i + 1 < parts.size()) result += PathDelim;
  }
  // SplitPath dropped the trailing delimiter, so it is added back when the input had one.
  if (trailing && result.back() != PathDelim) result += PathDelim;
  return result;
}

bool FileExists(const std::string& fileName) {
  struct stat st;
  // stat follows links, so a link to a file counts as a file and a dangling link does not.
  return !fileName.empty() && ::stat(ResolvePath(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& directory) {
  struct stat st;
  return !directory.empty() && ::stat(ResolvePath(directory).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFilePath(const std::string& fileName) {
  const std::size_t i = fileName.rfind(PathDelim);
  // The delimiter is kept: "/a/b.txt" gives "/a/", and a bare name gives the empty text.
  return i == std::string::npos ? std::string() : fileName.substr(0, i + 1);
}

// Unlike ExtractFilePath, the delimiter is dropped except at the root: "/a/b" gives "/a", "/b"
// gives "/" and "a//b" gives "a//".
std::string ExtractFileDir(const std::string& fileName) {
  std::size_t i = fileName.rfind(PathDelim);
  if (i == std::string::npos) return std::string();
  // Keep the delimiter of the root and of a doubled delimiter.
  if (i == 0 || fileName[i - 1] == PathDelim) return fileName.substr(0, i + 1);
  return fileName.substr(0, i);
}

std::string ExtractFileName(const std::string& fileName) {
  const std::size_t i = fileName.rfind(PathDelim);
  return i == std::string::npos ? fileName : fileName.substr(i + 1);
}

std::string ExtractFileExt(const std::string& fileName) {
  // Searching for a dot or a delimiter finds whichever comes last, so "/dir.d/file" has no
  // extension while "a.tar.gz" gives ".gz".
  const std::size_t i = fileName.find_last_of(std::string(".") + PathDelim);
  if (i == std::string::npos || fileName[i] != '.') return std::string();
  return fileName.substr(i);
}

std::string ChangeFileExt(const std::string& fileName, const std::string& extension) {
  const std::size_t i = fileName.find_last_of(std::string(".") + PathDelim);
  // A name without an extension gets the new one appended.
  if (i == std::string::npos || fileName[i] != '.') return fileName + extension;
  return fileName.substr(0, i) + extension;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == PathDelim) return path;
  return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == PathDelim) return path.substr(0, path.size() - 1);
  return path;
}

// Purely textual: links and case are not resolved. A relative name is joined to the current
// folder, "." is dropped and ".." removes the previous component but never climbs above the root,
// so "/a/b/../c/" gives "/a/c/".
std::string ExpandFileName(const std::string& fileName) {
  if (fileName.empty()) return std::string();
  std::string full = fileName[0] == PathDelim ? fileName : IncludeTrailingPathDelimiter(GetCurrentDir()) + fileName;
  std::vector<std::string> out;
  for (const std::string& part : SplitPath(full)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string result;
  for (const std::string& part : out) result += PathDelim + part;
  // Everything cancelled, as in "/..", leaves the root.
  if (result.empty()) return std::string(1, PathDelim);
  if (full.back() == PathDelim) result += PathDelim;
  return result;
}

std::string GetCurrentDir() {
  // On ERANGE the buffer doubles from 256 bytes; after a failure at 2 MiB, or after any other
  // error, the result is the empty text.
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool SetCurrentDir(const std::string& dir) {
  return !dir.empty() && ::chdir(ResolvePath(dir).c_str()) == 0;
}

bool CreateDir(const std::string& dir) {
  if (dir.empty()) return false;
  const std::string resolved = ResolvePath(dir);
  // Fails when anything exists at the path, even a folder; ForceDirectories checks DirectoryExists
  // to treat that case as success.
  if (PathExists(resolved)) return false;
  return ::mkdir(resolved.c_str(), 0777) == 0;
}

bool RemoveDir(const std::string& dir) {
  return !dir.empty() && ::rmdir(ResolvePath(dir).c_str()) == 0;
}

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  // Creates parents first by recursion: ExtractFilePath of "/a/b" is "/a/", and the next call
  // strips its delimiter. The root expands to "/" and then to the empty text, which ends the
  // recursion as success.
  const std::string full = ExcludeTrailingPathDelimiter(ExpandFileName(dir));
  if (full.empty() || DirectoryExists(full)) return true;
  const std::string parent = ExtractFilePath(full);
  if (parent != full && !parent.empty() && !ForceDirectories(parent)) return false;
  // The DirectoryExists fallback accepts a folder that another process created between the check
  // and mkdir.
  return CreateDir(full) || DirectoryExists(full);
}

bool DeleteFile(const std::string& fileName) {
  if (fileName.empty()) return false;
  const std::string resolved = ResolvePath(fileName);
  struct stat st;
  // lstat, so a symbolic link to a folder is unlinked like a file, while a real folder is refused
  // with EISDIR.
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(resolved.c_str()) == 0;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RenameFile(const std::string& oldName, const std::string& newName) {
  if (oldName.empty() || newName.empty()) return false;
  const std::string from = ResolvePath(oldName);
  const std::string to = ResolvePath(newName);
  struct stat a, b;
  if (::lstat(from.c_str(), &a) != 0) return false;
  // Both names can resolve to one existing file when they differ only in case, because ResolvePath
  // maps the new name onto the old entry.
  if (::lstat(to.c_str(), &b) == 0) {
    // Only a change of case of the same file may reuse an existing name.
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
      errno = EEXIST;
      return false;
    }
    // The new name's last component is taken as the caller wrote it, so the rename writes the
    // requested case.
    return ::rename(from.c_str(), (ExtractFilePath(to) + ExtractFileName(newName)).c_str()) == 0;
  }
  // RENAME_NOREPLACE has the kernel refuse an existing target in the same step as the rename, so a
  // file created after the lstat check is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS means the file system or kernel lacks the flag; any other error is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse replacing by itself: link and unlink do.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

// Unlike RenameFile, a plain rename replaces an existing target.
bool ReplaceFile(const std::string& oldName, const std::string& newName) {
  if (oldName.empty() || newName.empty()) return false;
  return ::rename(ResolvePath(oldName).c_str(), ResolvePath(newName).c_str()) == 0;
}

int32_t FileAge(const std::string& fileName) {
  struct stat st;
  // A folder gives -1 just like a missing file.
  if (fileName.empty() || ::stat(ResolvePath(fileName).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return ToDosDateTime(st.st_mtim.tv_sec);
}

int32_t FileGetDate(int handle) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return -1;
  return ToDosDateTime(st.st_mtim.tv_sec);
}

int FileSetDate(const std::string& fileName, int32_t age) {
  const auto packed = static_cast<uint32_t>(age);
  struct tm lt {};
  lt.tm_year = static_cast<int>((packed >> 25) & 0x7F) + 80;
  lt.tm_mon = static_cast<int>((packed >> 21) & 0x0F) - 1;
  lt.tm_mday = static_cast<int>((packed >> 16) & 0x1F);
  lt.tm_hour = static_cast<int>((packed >> 11) & 0x1F);
  lt.tm_min = static_cast<int>((packed >> 5) & 0x3F);
  lt.tm_sec = static_cast<int>(packed & 0x1F) * 2;
  lt.tm_isdst = -1;
  if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1 || lt.tm_hour > 23 || lt.tm_min > 59 || lt.tm_sec > 59)
    return 87;  // the parameter is incorrect
  const time_t t = ::mktime(&lt);
  if (t == static_cast<time_t>(-1)) return 87;
  struct timespec times[2];
  // UTIME_OMIT leaves the access time alone; only the modification time is set, in whole seconds.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, ResolvePath(fileName).c_str(), times, 0) != 0)
    return static_cast<int>(ErrnoToWinError(errno));
  return 0;
}

int64_t FileSize(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(ResolvePath(fileName).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int32_t FileGetAttr(const std::string& fileName) {
  struct stat st;
  if (fileName.empty() || ::stat(ResolvePath(fileName).c_str(), &st) != 0) return -1;
  // The hidden flag comes from the name as the caller spelled it, with any trailing delimiter
  // removed, so "/x/.cache/" still counts as hidden.
  return AttrOf(ExtractFileName(ExcludeTrailingPathDelimiter(fileName)), st);
}

int FileSetAttr(const std::string& fileName, int32_t attr) {
  const std::string resolved = ResolvePath(fileName);
  struct stat st;
  if (fileName.empty() || ::stat(resolved.c_str(), &st) != 0) return static_cast<int>(ErrnoToWinError(errno));
  mode_t mode = st.st_mode & 07777;
  // Read-only clears every write bit, but clearing it restores only the owner's.
  if (attr & faReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  // chmod runs only when the mode actually changes.
  if (mode != (st.st_mode & 07777) && ::chmod(resolved.c_str(), mode) != 0)
    return static_cast<int>(ErrnoToWinError(errno));
  return 0;
}

bool SetFileExecutable(const std::string& fileName) {
  const std::string resolved = ResolvePath(fileName);
  struct stat st;
  if (fileName.empty() || ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only the owner execute bit is added; only regular files qualify.
  return ::chmod(resolved.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

// Splits the path into a folder, which is case-resolved, and a mask matched without regard to
// case. Returns 3 when the folder is missing or not a folder and 2 when nothing matches; otherwise
// it fills f with the first entry, and the caller must then call FindClose.
int FindFirst(const std::string& path, int32_t attr, TSearchRec& f) {
  f.FindHandle = nullptr;
  const std::string folderPart = ExtractFilePath(path);
  std::string mask = ExtractFileName(path);
  const std::string folder = folderPart.empty() ? std::string() : ResolvePath(folderPart);
  struct stat st;
  if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return 3;
  // "*.*" means every name, including names without a dot.
  if (mask == "*.*") mask = "*";
  const std::string foldedMask = AnsiUpperCase(mask);
  f.Mask = mask;
  f.Folder = folder;
  // Each of these flags that attr does not request is excluded; with attr 0, folders and hidden
  // entries are skipped.
  f.ExcludeAttr = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);

  std::vector<std::string> names = ListFolder(folder);
  // ListFolder drops "." and "..", so they are added back and listed in sorted order like any
  // other name.
  names.push_back(".");
  names.push_back("..");
  std::sort(names.begin(), names.end());
  auto data = std::make_unique<TFindData>();
  for (const std::string& name : names) {
    if (!WildMatch(AnsiUpperCase(name), foldedMask)) continue;
    // folder is empty or ends with a delimiter, since it comes from ExtractFilePath.
    const std::string full = folder + name;
    // A dangling link fails stat and falls back to lstat, so it is listed as the link itself.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    TSearchRec e;
    e.Name = name;
    e.Attr = AttrOf(name, st);
    if (e.Attr & f.ExcludeAttr) continue;
    // Folders report size 0.
    e.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
    e.Time = ToDosDateTime(st.st_mtim.tv_sec);
    data->Entries.push_back(std::move(e));
  }
  if (data->Entries.empty()) return 2;
  // The snapshot passes to FindHandle only on success; otherwise the unique_ptr frees it.
  f.FindHandle = data.release();
  return NextMatch(f);
}

int FindNext(TSearchRec& f) { return NextMatch(f); }

void FindClose(TSearchRec& f) {
  delete static_cast<TFindData*>(f.FindHandle);
  f.FindHandle = nullptr;
}

// Deletes each match that is neither a folder nor named with a leading dot, and stops at the first
// failure. A mask with no matches returns false.
bool DeleteFiles(const std::string& fileMask) {
  TSearchRec f;
  bool result = FindFirst(ExpandFileName(fileMask), faAnyFile, f) == 0;
  if (!result) return false;
  do {
    if (!f.Name.empty() && f.Name[0] != '.' && !(f.Attr & (faDirectory | faVolumeID))) {
      result = DeleteFile(f.Folder + f.Name);
      if (!result) break;
    }
  } while (FindNext(f) == 0);
  FindClose(f);
  return result;
}

std::string GetEnvVar(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : std::string();
}

std::string GetHomeDir() {
  const std::string home = GetEnvVar("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  // getpwuid_r gets a fixed 16 KiB buffer; a null result, such as no entry for the user, gives the
  // empty text.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir)
    return pw.pw_dir;
  return std::string();
}

// Unlike ForceDirectories, paths are neither expanded nor case-resolved, and mode is passed to
// mkdir. An existing non-folder gives false. The parent of a bare name is "." and of "/x" is "/".
bool MakeFolders(const std::string& dir, uint32_t mode) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of(PathDelim);
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (parent != dir && !MakeFolders(parent, mode)) return false;
  // EEXIST is accepted when another process creates the folder first.
  return ::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Keeps ASCII letters, digits, '-' and '_', and writes each other byte as '%' and two upper-case
// hex digits: "a b" becomes "a%20b".
std::string EscapedFileName(const std::string& prefix, const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = prefix;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // An escaped name over 200 bytes is cut to 180 and ends with '~' and 16 hex digits of a 64-bit
  // hash of the whole text, 197 bytes in all, so long texts sharing a prefix still differ in the
  // tail.
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;
    for (char ch : text) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
    out.resize(180);
    out += '~';
    for (int k = 15; k >= 0; --k) out += hex[(h >> (4 * k)) & 15];
  }
  return out;
}

std::string GetTempPath() {
  const std::string tmpDir = GetEnvVar("TMPDIR");
  // TMPDIR is used only when absolute; otherwise a per-user private folder under /tmp is used.
  if (!tmpDir.empty() && tmpDir[0] == PathDelim) return IncludeTrailingPathDelimiter(tmpDir);
  return PrivateTempFolder("/tmp");
}

std::string PrivateTempFolder(const std::string& parent) {
  if (parent.empty()) return std::string();
  // The effective user id in the name gives each user a folder of their own; the result ends with
  // a delimiter.
  const std::string folder = IncludeTrailingPathDelimiter(parent) + "quorb-" + std::to_string(::geteuid());
  return ForcePrivateFolder(folder) ? folder + PathDelim : std::string();
}

std::string PrivateRuntimeFolder(const std::string& purpose) {
  const std::string runtime = GetEnvVar("XDG_RUNTIME_DIR");
  std::string folder;
  // XDG_RUNTIME_DIR is used only when absolute. The result, unlike PrivateTempFolder's, has no
  // trailing delimiter.
  if (!runtime.empty() && runtime[0] == PathDelim) {
    folder = IncludeTrailingPathDelimiter(runtime) + "quorb-" + purpose;
  } else {
    const std::string base = PrivateTempFolder("/tmp");
    if (base.empty()) return std::string();
    folder = base + purpose;
  }
  return ForcePrivateFolder(folder) ? folder : std::string();
}

// Names are the first three characters of prefix, a hex number from 1 to FFFF and ".TMP": stem
// "abc" with number 0x1A gives "abc1A.TMP". The file is created empty with mode 0600, closed, and
// left on disk for the caller.
std::string GetTempFileName(const std::string& folder, const std::string& prefix) {
  if (folder.empty()) return std::string();
  const std::string dir = IncludeTrailingPathDelimiter(ResolvePath(folder));
  const std::string stem = prefix.substr(0, 3);
  // Names taken in any case, so that the new name is new for Windows eyes too.
  std::set<std::string> taken;
  // Only names as long as ours can be one of them: stem, one to four digits, ".TMP".
  for (const std::string& entry : ListFolder(dir))
    if (entry.size() >= stem.size() + 5 && entry.size() <= stem.size() + 8) taken.insert(AnsiUpperCase(entry));
  uint16_t start = 0;
  // When getrandom returns fewer than two bytes, the time mixed with the process id picks the
  // start instead.
  if (::getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start))
    start = static_cast<uint16_t>(::time(nullptr) ^ ::getpid());
  // The number takes every value from 1 to FFFF once before the call gives up.
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    // Maps start plus i into 1..FFFF: start 0xFFFF with i 0 gives 1, and start 5 gives 6.
    const unsigned number = (static_cast<unsigned>(start) + i) % 0xFFFF + 1;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", number);
    const std::string name = stem + hex + ".TMP";
    if (taken.count(AnsiUpperCase(name))) continue;
    const std::string full = dir + name;
    // O_EXCL fails with EEXIST when any entry, link or not, has the name, so a file created
    // concurrently by someone else is never opened; the loop then tries the next number.
    const int fd = OpenRetrying(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return full;
    }
    // Any error other than EEXIST ends the search with the empty text.
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

// The path is case-resolved first; if the open fails, FHandle holds what OpenRetrying returned.
TFolderHandle::TFolderHandle(const std::string& path)
    : FHandle(OpenRetrying(ResolvePath(path), O_RDONLY | O_DIRECTORY)) {}

TFolderHandle::~TFolderHandle() {
  if (FHandle >= 0) ::close(FHandle);
}

// The moved-from handle holds -1, so its destructor closes nothing.
TFolderHandle::TFolderHandle(TFolderHandle&& other) noexcept : FHandle(std::exchange(other.FHandle, -1)) {}

TFolderHandle& TFolderHandle::operator=(TFolderHandle&& other) noexcept {
  // The self-move guard keeps the descriptor from being closed while it is still held.
  if (this != &other) {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = std::exchange(other.FHandle, -1);
  }
  return *this;
}

// Keeps name when the folder is not open or the name exists as written, even as a link. Otherwise
// it takes the smallest case-insensitive match, and falls back to name so a caller may create it
// in that spelling.
std::string ResolveNameIn(const TFolderHandle& folder, const std::string& name) {
  if (!folder.IsOpen() || ExistsAt(folder.Handle(), name)) return name;
  std::string best;
  for (const std::string& entry : ListFolderAt(folder.Handle()))
    if (AnsiSameText(entry, name) && (best.empty() || entry < best)) best = entry;
  return best.empty() ? name : best;
}

// Opens each component relative to the last with O_NOFOLLOW and refuses "..", so the walk stays
// below base and never passes through a symbolic link. With create, missing components are made by
// mkdirat. folder is written only when the result is Opened.
TSubfolderResult OpenSubfolder(const TFolderHandle& base, const std::string& relative, bool create,
                               TFolderHandle& folder) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!base.IsOpen()) return TSubfolderResult::Failed;
  // base is reopened so the walk owns its own descriptor and base stays open.
  TFd current(RetryOnEintr([&] { return ::openat(base.Handle(), ".", kFlags); }));
  for (const std::string& given : SplitPath(relative)) {
    if (given == ".") continue;
    if (given == ".." || current.Get() < 0) return TSubfolderResult::Failed;
    TFolderHandle at;
    // The descriptor moves into a TFolderHandle for ResolveNameIn and is closed when at leaves
    // scope, after the next component has been opened.
    at.FHandle = current.Release();
    std::string part = ResolveNameIn(at, given);
    if (create && !ExistsAt(at.Handle(), part) && ::mkdirat(at.Handle(), part.c_str(), 0777) != 0 &&
        errno != EEXIST)
      return TSubfolderResult::Failed;
    current = TFd(RetryOnEintr([&] { return ::openat(at.Handle(), part.c_str(), kFlags); }));
    if (current.Get() < 0) {
      struct stat st;
      // With O_NOFOLLOW the open fails on a link, so fstatat tells a link apart from other
      // failures.
      const bool link = ::fstatat(at.Handle(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      return link ? TSubfolderResult::SymbolicLink : TSubfolderResult::Failed;
    }
  }
  // An empty relative path, or one of only ".", yields the reopened base itself.
  if (current.Get() < 0) return TSubfolderResult::Failed;
  // Assigning an empty handle first releases any descriptor folder already held.
  folder = TFolderHandle();
  folder.FHandle = current.Release();
  return TSubfolderResult::Opened;
}

std::string ResolveLinks(const std::string& path) {
  const std::string resolved = ResolvePath(path);
  // realpath allocates its result, which is freed through the unique_ptr; on failure the original
  // path comes back, not the case-resolved one.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(resolved.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace platform
