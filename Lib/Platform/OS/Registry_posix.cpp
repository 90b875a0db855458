/*
 * Keeps each registry root as a tree of RegKey nodes that is parsed from, and serialized back to,
 * a text file in the export format. Reads go through LoadRoot, which takes the lock file shared.
 * It then returns a tree from a process-wide cache keyed by file path, reparsing only when the
 * file's device, inode, size or modification time has changed. Every change goes through
 * ModifyRoot. It takes the exclusive lock, rereads the file and applies a callback to a deep copy
 * of the tree; when the callback reports Changed, it writes the whole tree and puts the copy in
 * the cache. TRegistry holds only the root, the current key's path and whether that key is
 * writable, and it reloads the tree on every call.
 */
#include "Registry.h"

#include "SysUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "AtomicFile.h"
#include "ByteOrder.h"
#include "Classes.h"
#include "Files.h"
#include "Format.h"
#include "Posix.h"

namespace platform {

namespace {

// A root file beyond this size is not loaded: it reads as empty and refuses
// changes, so that it is never overwritten with a partial copy.
constexpr off_t kMaxRootFileSize = 64 * 1024 * 1024;
// A logical line (a value with its continuation lines) beyond this is skipped.
constexpr size_t kMaxLogicalLine = 4 * 1024 * 1024;
// How long a lock of a root file is waited for before the operation fails.
constexpr int kLockWaitMs = 10000;

// Written as the first line of every file but never checked when a file is read.
const char* const kHeader = "Windows Registry Editor Version 5.00";

// ---------------------------------------------------------------- text helpers

// REG_SZ data in a hex() line is UTF-16 little-endian.
std::string Utf16LeToUtf8(const std::string& bytes) {
  // An odd trailing byte is dropped by the division.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) units[k] = static_cast<char16_t>(LoadLE16(bytes.data() + 2 * k));
  return WideStringToString(units);
}

// Each UTF-16 unit becomes two bytes, low byte first. No terminator is added here.
std::string Utf8ToUtf16Le(const std::string& text) {
  const std::u16string units = StringToWideString(text);
  std::string out(units.size() * 2, '\0');
  for (size_t k = 0; k < units.size(); ++k) StoreLE16(out.data() + 2 * k, static_cast<uint16_t>(units[k]));
  return out;
}

// Names of keys and values compare as the platform compares texts without case.
bool SameName(const std::string& a, const std::string& b) { return a == b || AnsiSameText(a, b); }

std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// An empty list gives "", which stands for the root itself.
std::string JoinKeyPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------- the tree

struct RegValue {
  std::string Name;
  uint32_t Type = REG_NONE;
  std::string Data;  // UTF-8 text for REG_SZ and REG_EXPAND_SZ, raw bytes otherwise
};

// The order of SubKeys and Values is insertion order, which is also the order used for writing and
// listing. The copy constructor copies the whole subtree, so ModifyRoot can edit a copy and leave
// the cached tree untouched.
struct RegKey {
  std::string Name;
  std::vector<RegValue> Values;
  std::vector<std::unique_ptr<RegKey>> SubKeys;

  RegKey() = default;
  explicit RegKey(std::string name) : Name(std::move(name)) {}
  RegKey(const RegKey& other) : Name(other.Name), Values(other.Values) {
    SubKeys.reserve(other.SubKeys.size());
    for (const auto& k : other.SubKeys) SubKeys.push_back(std::make_unique<RegKey>(*k));
  }
  RegKey& operator=(const RegKey&) = delete;

  RegKey* Sub(const std::string& name) const {
    for (const auto& k : SubKeys)
      if (SameName(k->Name, name)) return k.get();
    return nullptr;
  }
  // Returns an existing key of that name with its stored case, so a name differing only in case
  // never adds a second key.
  RegKey* AddSub(const std::string& name) {
    if (RegKey* k = Sub(name)) return k;
    SubKeys.push_back(std::make_unique<RegKey>(name));
    return SubKeys.back().get();
  }
  RegValue* Value(const std::string& name) {
    for (auto& v : Values)
      if (SameName(v.Name, name)) return &v;
    return nullptr;
  }
  const RegValue* Value(const std::string& name) const {
    // The const overload reuses the search of the non-const one and only looks the value up.
    return const_cast<RegKey*>(this)->Value(name);
  }
  // An existing value keeps its stored name and its position; only its type and data change.
  void SetValue(const std::string& name, uint32_t type, std::string data) {
    if (RegValue* v = Value(name)) {
      v->Type = type;
      v->Data = std::move(data);
    } else {
      Values.push_back({name, type, std::move(data)});
    }
  }
  // Removes the first match only and returns false when there is none.
  bool RemoveValue(const std::string& name) {
    for (auto it = Values.begin(); it != Values.end(); ++it)
      if (SameName(it->Name, name)) {
        Values.erase(it);
        return true;
      }
    return false;
  }
};

// An empty parts list returns the root itself. The const_cast lets callers that hold a mutable
// tree edit the key that was found.
RegKey* FindKey(const RegKey& root, const std::vector<std::string>& parts) {
  const RegKey* k = &root;
  for (const auto& p : parts) {
    k = k->Sub(p);
    if (!k) return nullptr;
  }
  return const_cast<RegKey*>(k);
}

// Creates each missing step. Example: parts A and B yield A and A\B, reusing any that already
// exist.
RegKey* MakeKey(RegKey& root, const std::vector<std::string>& parts) {
  RegKey* k = &root;
  for (const auto& p : parts) k = k->AddSub(p);
  return k;
}

// Only these two roots have files. Any other HKEY gives nullptr, which RegistryRootFile turns into
// "".
const char* RootName(HKEY root) {
  switch (root) {
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------- parsing

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text with \\ and \" escapes starting at s[pos] == '"';
// pos ends after the closing quote. False when there is no closing quote.
bool ParseQuoted(const std::string& s, size_t& pos, std::string& out) {
  out.clear();
  for (++pos; pos < s.size(); ++pos) {
    const char c = s[pos];
    // A backslash not followed by a backslash or a quote stays as it is, so the quoted text C:\x
    // reads as C:\x.
    if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
      out += s[++pos];
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Expects two-digit hex bytes separated by commas, with optional blanks. A single digit or another
// separator makes it fail, while a trailing comma is accepted. Example: "01, ff,0a" gives three
// bytes, and an empty tail gives none and succeeds.
bool ParseHexBytes(const std::string& s, size_t pos, std::string& out) {
  out.clear();
  while (pos < s.size()) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos >= s.size()) break;
    const int hi = HexDigit(s[pos]);
    const int lo = pos + 1 < s.size() ? HexDigit(s[pos + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    pos += 2;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos < s.size()) {
      if (s[pos] != ',') return false;
      ++pos;
    }
  }
  return true;
}

// Cuts the text at the first zero byte, which removes the terminator that a hex(1) or hex(2) value
// carries.
std::string StripTerminator(std::string text) {
  const size_t z = text.find('\0');
  if (z != std::string::npos) text.resize(z);
  return text;
}

// One "name"=data or @=data line into key. Lines that do not parse are skipped.
void ParseValueLine(const std::string& line, RegKey& key, bool unicodeHex) {
  std::string name;
  size_t pos = 0;
  // A leading @ names the default value, so name stays empty.
  if (line[0] == '@') {
    pos = 1;
  } else if (!ParseQuoted(line, pos, name)) {
    return;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') return;
  ++pos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::string rest = line.substr(pos);
  // The data "-" deletes the value instead of storing one.
  if (rest == "-") {
    key.RemoveValue(name);
    return;
  }
  if (!rest.empty() && rest[0] == '"') {
    size_t p = 0;
    std::string text;
    if (ParseQuoted(rest, p, text)) key.SetValue(name, REG_SZ, std::move(text));
    return;
  }
  if (rest.compare(0, 6, "dword:") == 0) {
    const std::string digits = rest.substr(6);
    // At most eight hex digits are accepted, so the value always fits in 32 bits. A dword: with
    // nothing after it is skipped.
    if (digits.empty() || digits.size() > 8) return;
    uint32_t v = 0;
    for (char c : digits) {
      const int d = HexDigit(c);
      if (d < 0) return;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    std::string data(4, '\0');
    StoreLE32(data.data(), v);
    key.SetValue(name, REG_DWORD, std::move(data));
    return;
  }
  if (rest.compare(0, 3, "hex") != 0) return;
  uint32_t type = REG_BINARY;
  size_t p = 3;
  // hex(n) gives the type number in hex; for example hex(2) is REG_EXPAND_SZ and hex(b) is
  // REG_QWORD. A plain hex: is REG_BINARY.
  if (p < rest.size() && rest[p] == '(') {
    ++p;
    uint32_t t = 0;
    size_t digits = 0;
    for (; p < rest.size() && HexDigit(rest[p]) >= 0; ++p, ++digits)
      t = t * 16 + static_cast<uint32_t>(HexDigit(rest[p]));
    if (digits == 0 || digits > 8 || p >= rest.size() || rest[p] != ')') return;
    ++p;
    type = t;
  }
  if (p >= rest.size() || rest[p] != ':') return;
  std::string bytes;
  if (!ParseHexBytes(rest, p + 1, bytes)) return;
  // Text types written as hex become UTF-8 cut at their terminator, so they read the same as a
  // quoted string. The bytes are UTF-16 unless a REGEDIT4 line was seen, in which case they are
  // one byte per character.
  if (type == REG_SZ || type == REG_EXPAND_SZ)
    bytes = StripTerminator(unicodeHex ? Utf16LeToUtf8(bytes) : bytes);
  key.SetValue(name, type, std::move(bytes));
}

// Splits on CR LF, CR or LF. A final line without a break is kept, and a trailing break adds no
// empty line.
std::vector<std::string> PhysicalLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::unique_ptr<RegKey> ParseRoot(std::string text, HKEY root) {
  auto tree = std::make_unique<RegKey>();
  // A file that starts with the FF FE mark is converted from UTF-16 as a whole, and a UTF-8 mark
  // is removed. The rest of the parser therefore sees only UTF-8.
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
      static_cast<unsigned char>(text[1]) == 0xFE)
    text = Utf16LeToUtf8(text.substr(2));
  else if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);
  const std::string rootName = RootName(root);
  const std::vector<std::string> lines = PhysicalLines(text);
  // Hex text data is read as UTF-16 by default, and as one byte per character from a REGEDIT4 line
  // onward.
  bool unicodeHex = true;
  RegKey* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = Trim(lines[i]);
    // hex data continues on the next line after a trailing backslash
    bool tooLong = false;
    // Only hex values are joined with their continuation lines; a trailing backslash anywhere else
    // belongs to the data.
    if (line.find("=hex") != std::string::npos) {
      bool continued = !line.empty() && line.back() == '\\';
      while (continued && i + 1 < lines.size()) {
        if (!tooLong) line.pop_back();
        const std::string next = Trim(lines[++i]);
        continued = !next.empty() && next.back() == '\\';
        // Once the joined line would pass kMaxLogicalLine, it is cleared, but its remaining
        // continuation lines are still consumed so they are not parsed as lines of their own.
        if (tooLong || line.size() + next.size() > kMaxLogicalLine) {
          tooLong = true;
          line.clear();
        } else {
          line += next;
        }
      }
    }
    if (tooLong || line.empty() || line[0] == ';') continue;
    if (line == "REGEDIT4") {
      unicodeHex = false;
      continue;
    }
    if (line[0] == '[') {
      // current is reset first, so values after a skipped header are dropped rather than added to
      // the previous key. Skipped headers are malformed ones, deletions such as [-...] and headers
      // of another root.
      current = nullptr;
      const size_t close = line.rfind(']');
      if (close == std::string::npos || line.size() < 2 || line[1] == '-') continue;
      // The first part must name this root. Example: [HKEY_CURRENT_USER\A\B] creates A and A\B,
      // and the root name alone selects the tree itself.
      std::vector<std::string> parts = SplitKeyPath(line.substr(1, close - 1));
      if (parts.empty() || !SameName(parts[0], rootName)) continue;
      parts.erase(parts.begin());
      current = MakeKey(*tree, parts);
      continue;
    }
    // Value lines that come before any valid key header are ignored.
    if (current && (line[0] == '"' || line[0] == '@')) ParseValueLine(line, *current, unicodeHex);
  }
  return tree;
}

// ---------------------------------------------------------------- writing

std::string Quote(const std::string& s) {
  // Escapes only the backslash and the quote, the two escapes that ParseQuoted undoes.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// Writes bytes as lowercase hex pairs separated by commas. Once a line passes 76 characters after
// a comma, it ends with a backslash and the next line starts with two blanks; ParseRoot joins
// these back. No backslash follows the last byte.
void AppendHexValue(std::string& out, std::string line, const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  for (size_t k = 0; k < bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    line += digits[b >> 4];
    line += digits[b & 15];
    if (k + 1 < bytes.size()) {
      line += ',';
      if (line.size() > 76) {
        out += line + "\\\r\n";
        line = "  ";
      }
    }
  }
  out += line + "\r\n";
}

void WriteValue(std::string& out, const RegValue& v) {
  const std::string lead = (v.Name.empty() ? std::string("@") : Quote(v.Name)) + "=";
  // Text that holds CR, LF or a zero byte cannot sit on one quoted line, so it falls through to
  // the hex form.
  const bool plainText = v.Data.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  if (v.Type == REG_SZ && plainText) {
    out += lead + Quote(v.Data) + "\r\n";
  } else if (v.Type == REG_DWORD && v.Data.size() == 4) {
    const uint32_t d = LoadLE32(v.Data.data());
    char buf[32];
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += lead + buf + "\r\n";
  } else if (v.Type == REG_BINARY) {
    AppendHexValue(out, lead + "hex:", v.Data);
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.Type);
    std::string bytes = v.Data;
    // In hex form, text types are written as UTF-16LE with a two-byte terminator, which matches
    // the default reading. This covers REG_EXPAND_SZ and REG_SZ with line breaks. Other types,
    // such as REG_QWORD, keep their raw bytes.
    if (v.Type == REG_SZ || v.Type == REG_EXPAND_SZ) bytes = Utf8ToUtf16Le(v.Data) + std::string(2, '\0');
    AppendHexValue(out, lead + buf, bytes);
  }
}

// Depth first: a key's header and values, a blank line, then each subkey under its full path.
// Every key therefore gets a header, even one without values, and survives a reread.
void WriteKey(std::string& out, const RegKey& key, const std::string& path) {
  out += "[" + path + "]\r\n";
  for (const auto& v : key.Values) WriteValue(out, v);
  out += "\r\n";
  for (const auto& k : key.SubKeys) WriteKey(out, *k, path + "\\" + k->Name);
}

std::string Serialize(const RegKey& tree, HKEY root) {
  std::string out = std::string(kHeader) + "\r\n\r\n";
  const std::string rootName = RootName(root);
  // The root's own header is written only when the root holds values. Subkeys carry full paths and
  // do not need it.
  if (!tree.Values.empty()) {
    out += "[" + rootName + "]\r\n";
    for (const auto& v : tree.Values) WriteValue(out, v);
    out += "\r\n";
  }
  for (const auto& k : tree.SubKeys) WriteKey(out, *k, rootName + "\\" + k->Name);
  return out;
}

// ---------------------------------------------------------------- the files

std::string DirOf(const std::string& file) {
  // Examples: "/etc/x.reg" gives "/etc", "/x" gives "/", and a bare name gives ".".
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

// True when the root's folder can be written, or created below a folder that can.
bool FolderWritable(const std::string& file) {
  std::string dir = DirOf(file);
  for (;;) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
    // Climbs to the nearest folder that exists. Any error other than a missing folder ends the
    // search with false. At "/" or "." DirOf returns the same text, which stops the loop.
    if (errno != ENOENT) return false;
    const std::string parent = DirOf(dir);
    if (parent == dir) return false;
    dir = parent;
  }
}

// Takes the lock with a bounded wait; false when it was not obtained in time.
bool LockFile(int fd, int operation) {
  // Tries without blocking every 5 ms so the wait stays bounded; EINTR counts as one more try.
  // With 10000 ms this makes about 2000 tries.
  for (int waited = 0;; waited += 5) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= kLockWaitMs) return false;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Identifies one version of a file. A replacing rename gives a new inode, and a write in place
// changes the size or the modification time, so an equal stamp means the cached tree still
// matches.
struct FileStamp {
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  struct timespec MTime = {0, 0};
  bool operator==(const FileStamp& o) const {
    return Exists == o.Exists && Dev == o.Dev && Ino == o.Ino && Size == o.Size &&
           MTime.tv_sec == o.MTime.tv_sec && MTime.tv_nsec == o.MTime.tv_nsec;
  }
};

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.Exists = true;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Size = st.st_size;
  s.MTime = st.st_mtim;
  return s;
}

struct LoadedRoot {
  FileStamp Stamp;
  bool Usable = true;  // false: too large or unreadable, changes are refused
  // The tree is shared and const, so one cache entry can serve many readers while a writer works
  // on its own copy.
  std::shared_ptr<const RegKey> Tree;
};

// Roots as last read, by file, so that a reader parses a file only after it
// changed. Shared by all threads under its lock; made on first use.
struct TRootCache {
  std::mutex Lock;
  std::map<std::string, LoadedRoot> Roots;
};

TRootCache& Cache() {
  static TRootCache cache;
  return cache;
}

// Reads the root file (the caller holds its lock, or cannot take one).
LoadedRoot ReadRoot(const std::string& file, HKEY root) {
  LoadedRoot r;
  TFd fd(OpenRetrying(file, O_RDONLY));
  struct stat st;
  if (fd.Get() < 0) {
    // A missing file is an empty, usable root. Any other open error makes the root unusable, so a
    // change cannot overwrite a file that could not be read.
    r.Usable = (errno == ENOENT);
    r.Tree = std::make_shared<RegKey>();
    return r;
  }
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRootFileSize) {
    r.Usable = false;
    r.Tree = std::make_shared<RegKey>();
    return r;
  }
  r.Stamp = StampOf(st);
  {
    std::lock_guard<std::mutex> guard(Cache().Lock);
    auto it = Cache().Roots.find(file);
    // The stamp comes from the open descriptor, so a match means the cached tree was parsed from
    // this very file and is returned without reading it.
    if (it != Cache().Roots.end() && it->second.Stamp == r.Stamp) return it->second;
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  const ssize_t got = ReadFull(fd.Get(), text.data(), text.size());
  // A failed read leaves empty text, which parses to an empty tree.
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  r.Tree = ParseRoot(std::move(text), root);
  std::lock_guard<std::mutex> guard(Cache().Lock);
  Cache().Roots[file] = r;
  return r;
}

std::string LockPathOf(const std::string& file) { return file + ".lock"; }

// HKEY_LOCAL_MACHINE is readable by every user, while HKEY_CURRENT_USER is readable by its owner
// only. The lock file gets the same mode.
mode_t FileModeOf(HKEY root) { return root == HKEY_LOCAL_MACHINE ? 0644 : 0600; }

LoadedRoot LoadRoot(const std::string& file, HKEY root) {
  // Changes replace the file in one rename, so a reader that cannot take the
  // lock (no lock file, no right to create it) still sees a whole root.
  int fd = OpenRetrying(LockPathOf(file), O_RDWR | O_CREAT, FileModeOf(root));
  if (fd < 0) fd = OpenRetrying(LockPathOf(file), O_RDONLY);
  TFd lock(fd);
  // A lock attempt that times out is ignored, and the file is read without the lock.
  if (lock.Get() >= 0) LockFile(lock.Get(), LOCK_SH);
  return ReadRoot(file, root);
}

enum class Change { Failed, Changed, Unchanged };

// Applies change to a private copy of the root under the exclusive lock and
// replaces the file when something changed.
bool ModifyRoot(const std::string& file, HKEY root, const std::function<Change(RegKey&)>& change) {
  const std::string dir = DirOf(file);
  // The folders must exist before the lock file can be created. They get mode 0755 for the machine
  // root and 0700 for the user root.
  if (!MakeFolders(dir, root == HKEY_LOCAL_MACHINE ? 0755 : 0700)) return false;
  TFd lock(OpenRetrying(LockPathOf(file), O_RDWR | O_CREAT, FileModeOf(root)));
  if (lock.Get() < 0 || !LockFile(lock.Get(), LOCK_EX)) return false;
  LoadedRoot current = ReadRoot(file, root);
  // An unusable root is never rewritten.
  if (!current.Usable) return false;
  // The callback edits a deep copy, so readers holding the cached tree never see it change. Failed
  // and Unchanged both leave the file as it is, but only Unchanged counts as success.
  auto tree = std::make_shared<RegKey>(*current.Tree);
  const Change result = change(*tree);
  if (result != Change::Changed) return result == Change::Unchanged;

  try {
    // Any Exception thrown while writing or committing makes the change fail.
    TAtomicFile temp(file, TAtomicSync::Durable, FileModeOf(root));
    if (!WriteAll(temp.Handle(), Serialize(*tree, root))) return false;
    temp.Commit();
  } catch (const Exception&) {
    return false;
  }

  // Still under the exclusive lock: the file is the one just written.
  LoadedRoot updated;
  struct stat st;
  // If stat fails, the stamp stays empty, so the next read misses the cache and parses the file
  // again.
  if (stat(file.c_str(), &st) == 0) updated.Stamp = StampOf(st);
  updated.Tree = std::move(tree);
  std::lock_guard<std::mutex> guard(Cache().Lock);
  Cache().Roots[file] = std::move(updated);
  return true;
}

// Names containing CR, LF or a zero byte could not be written back as one line, so they are
// refused.
bool ValidName(const std::string& name) {
  return name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

[[noreturn]] void RaiseRegistry(const char* pattern, const std::string& name) {
  throw ERegistryException(Format(pattern, {name}));
}

// Any one of these rights in the access mask makes OpenKey open the key as writable.
constexpr uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

}  // namespace

std::string RegistryTextRewrittenForTesting(const std::string& text, HKEY root) {
  if (!RootName(root)) return "";
  return Serialize(*ParseRoot(text, root), root);
}

// A non-empty QUORB_REGISTRY_DIR wins for both roots. An XDG_CONFIG_HOME that is not an absolute
// path is ignored.
std::string RegistryRootFile(HKEY root) {
  const char* name = RootName(root);
  if (!name) return "";
  if (const char* dir = std::getenv("QUORB_REGISTRY_DIR"); dir && *dir)
    return std::string(dir) + "/" + name + ".reg";
  if (root == HKEY_LOCAL_MACHINE) return "/etc/quorb/HKEY_LOCAL_MACHINE.reg";
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    config = x;
  else
    config = GetHomeDir() + "/.config";
  return config + "/quorb/HKEY_CURRENT_USER.reg";
}

// The default access is KEY_ALL_ACCESS, so keys open writable, and the root is HKEY_CURRENT_USER.
TRegistry::TRegistry() : TRegistry(KEY_ALL_ACCESS) {}

TRegistry::TRegistry(uint32_t access) : FRootKey(HKEY_CURRENT_USER), FAccess(access) {}

TRegistry::~TRegistry() = default;

void TRegistry::SetRootKey(HKEY rootKey) {
  // Setting the same root again keeps the current key open.
  if (rootKey == FRootKey) return;
  CloseKey();
  FRootKey = rootKey;
}

void TRegistry::CloseKey() {
  FKeyOpen = false;
  FKeyWritable = false;
  FCurrentPath.clear();
}

// Example: with Software\App open, "Sub" resolves to Software\App\Sub and "\Other" to Other. With
// no key open, both are taken from the root.
std::string TRegistry::ResolveKey(const std::string& key) const {
  const bool relative = key.empty() || key[0] != '\\';
  std::vector<std::string> parts;
  if (relative && FKeyOpen) parts = SplitKeyPath(FCurrentPath);
  for (auto& p : SplitKeyPath(key)) parts.push_back(std::move(p));
  return JoinKeyPath(parts);
}

bool TRegistry::OpenPath(const std::string& key, bool canCreate, bool writeAccess, bool makeCurrent,
                         std::string* fullPath) {
  const std::string file = RegistryRootFile(FRootKey);
  if (file.empty() || !ValidName(key)) return false;
  // Write access is checked against the folder up front, so opening for writing on a root that
  // cannot be written fails at once rather than at the first write.
  if (writeAccess && !FolderWritable(file)) return false;
  const std::string path = ResolveKey(key);
  const std::vector<std::string> parts = SplitKeyPath(path);
  // The check and the creation are separate steps. The callback checks again under the exclusive
  // lock, so a key that another process created in between gives Unchanged, which still counts as
  // found.
  bool found = FindKey(*LoadRoot(file, FRootKey).Tree, parts) != nullptr;
  if (!found && canCreate) {
    found = ModifyRoot(file, FRootKey, [&](RegKey& tree) {
      if (FindKey(tree, parts)) return Change::Unchanged;
      MakeKey(tree, parts);
      return Change::Changed;
    });
  }
  if (!found) return false;
  if (fullPath) *fullPath = path;
  if (makeCurrent) {
    FKeyOpen = true;
    // Only the path and the writability are kept. If the key is deleted elsewhere, later reads
    // find nothing and later writes fail.
    FKeyWritable = writeAccess;
    FCurrentPath = path;
  }
  return true;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  return OpenPath(key, canCreate, (FAccess & kWriteRights) != 0, true, nullptr);
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) { return OpenPath(key, false, false, true, nullptr); }

bool TRegistry::CreateKey(const std::string& key) {
  // Always asks for write access, whatever FAccess says. Failure raises instead of returning
  // false, so the only possible result is true.
  if (!OpenPath(key, true, true, false, nullptr)) RaiseRegistry(PlatformTexts::SRegCreateFailed, key);
  return true;
}

bool TRegistry::DeleteKey(const std::string& key) {
  const std::string file = RegistryRootFile(FRootKey);
  const std::vector<std::string> parts = SplitKeyPath(ResolveKey(key));
  // An empty path would name the root itself, which cannot be deleted.
  if (file.empty() || parts.empty() || !FolderWritable(file)) return false;
  return ModifyRoot(file, FRootKey, [&](RegKey& tree) {
    // The whole subtree goes with the erased unique_ptr. A missing parent or child gives Failed,
    // so deleting a missing key returns false.
    RegKey* parent = FindKey(tree, std::vector<std::string>(parts.begin(), parts.end() - 1));
    if (!parent) return Change::Failed;
    for (auto it = parent->SubKeys.begin(); it != parent->SubKeys.end(); ++it)
      if (SameName((*it)->Name, parts.back())) {
        parent->SubKeys.erase(it);
        return Change::Changed;
      }
    return Change::Failed;
  });
}

bool TRegistry::KeyExists(const std::string& key) {
  const std::string file = RegistryRootFile(FRootKey);
  if (file.empty()) return false;
  return FindKey(*LoadRoot(file, FRootKey).Tree, SplitKeyPath(ResolveKey(key))) != nullptr;
}

// Sizes count bytes, and text data adds one for the terminator, as GetDataSize does.
bool TRegistry::GetKeyInfo(TRegKeyInfo& info) {
  info = TRegKeyInfo();
  if (!FKeyOpen) return false;
  const LoadedRoot loaded = LoadRoot(RegistryRootFile(FRootKey), FRootKey);
  const RegKey* key = FindKey(*loaded.Tree, SplitKeyPath(FCurrentPath));
  if (!key) return false;
  info.NumSubKeys = static_cast<int>(key->SubKeys.size());
  info.NumValues = static_cast<int>(key->Values.size());
  for (const auto& k : key->SubKeys) info.MaxSubKeyLen = std::max(info.MaxSubKeyLen, static_cast<int>(k->Name.size()));
  for (const auto& v : key->Values) {
    info.MaxValueLen = std::max(info.MaxValueLen, static_cast<int>(v.Name.size()));
    const int size = static_cast<int>(v.Data.size()) + ((v.Type == REG_SZ || v.Type == REG_EXPAND_SZ) ? 1 : 0);
    info.MaxDataLen = std::max(info.MaxDataLen, size);
  }
  return true;
}

bool TRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TRegistry::GetKeyNames(std::vector<std::string>& names) {
  names.clear();
  if (!FKeyOpen) return;
  const LoadedRoot loaded = LoadRoot(RegistryRootFile(FRootKey), FRootKey);
  if (const RegKey* key = FindKey(*loaded.Tree, SplitKeyPath(FCurrentPath)))
    for (const auto& k : key->SubKeys) names.push_back(k->Name);
}

void TRegistry::GetValueNames(std::vector<std::string>& names) {
  names.clear();
  if (!FKeyOpen) return;
  const LoadedRoot loaded = LoadRoot(RegistryRootFile(FRootKey), FRootKey);
  if (const RegKey* key = FindKey(*loaded.Tree, SplitKeyPath(FCurrentPath)))
    for (const auto& v : key->Values) names.push_back(v.Name);
}

// The list overloads fill a vector first and then replace the list's contents.
void TRegistry::GetKeyNames(TStringList& names) {
  std::vector<std::string> list;
  GetKeyNames(list);
  names.Clear();
  for (const auto& n : list) names.Add(n);
}

void TRegistry::GetValueNames(TStringList& names) {
  std::vector<std::string> list;
  GetValueNames(list);
  names.Clear();
  for (const auto& n : list) names.Add(n);
}

TRegistry::ValueData TRegistry::Query(const std::string& name) const {
  ValueData result;
  // A result with Found false also covers no open key and a current key that was removed
  // elsewhere.
  if (!FKeyOpen) return result;
  const LoadedRoot loaded = LoadRoot(RegistryRootFile(FRootKey), FRootKey);
  const RegKey* key = FindKey(*loaded.Tree, SplitKeyPath(FCurrentPath));
  if (!key) return result;
  if (const RegValue* v = key->Value(name)) {
    result.Found = true;
    result.Type = v->Type;
    result.Data = v->Data;
  }
  return result;
}

bool TRegistry::ValueExists(const std::string& name) { return Query(name).Found; }

namespace {

TRegDataType DataTypeOf(uint32_t type) {
  switch (type) {
    case REG_SZ: return rdString;
    case REG_EXPAND_SZ: return rdExpandString;
    case REG_DWORD: return rdInteger;
    case REG_BINARY: return rdBinary;
    default: return rdUnknown;
  }
}

// Examples: the text "abc" gives 4, and a four-byte dword gives 4.
int DataSizeOf(uint32_t type, const std::string& data) {
  const bool text = type == REG_SZ || type == REG_EXPAND_SZ;
  return static_cast<int>(data.size()) + (text ? 1 : 0);
}

}  // namespace

bool TRegistry::GetDataInfo(const std::string& name, TRegDataInfo& info) {
  info = TRegDataInfo();
  const ValueData v = Query(name);
  if (!v.Found) return false;
  info.RegData = DataTypeOf(v.Type);
  info.DataSize = DataSizeOf(v.Type, v.Data);
  return true;
}

TRegDataType TRegistry::GetDataType(const std::string& name) {
  TRegDataInfo info;
  GetDataInfo(name, info);
  return info.RegData;
}

int TRegistry::GetDataSize(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

std::string TRegistry::ReadString(const std::string& name) {
  const ValueData v = Query(name);
  if (!v.Found) return "";
  // Text is cut at the first zero byte. A value of another type with empty data reads as ""
  // instead of raising.
  if (v.Type == REG_SZ || v.Type == REG_EXPAND_SZ) return StripTerminator(v.Data);
  if (v.Data.empty()) return "";
  RaiseRegistry(PlatformTexts::SInvalidRegType, name);
}

int32_t TRegistry::ReadInteger(const std::string& name) {
  const ValueData v = Query(name);
  // Size is checked before type. A text of four or more characters therefore raises the get-data
  // message, while a shorter text raises the type message.
  if (!v.Found || DataSizeOf(v.Type, v.Data) > 4) RaiseRegistry(PlatformTexts::SRegGetDataFailed, name);
  if (v.Type != REG_DWORD) RaiseRegistry(PlatformTexts::SInvalidRegType, name);
  // Shorter data reads as if padded with zero bytes.
  uint8_t bytes[4] = {};
  std::memcpy(bytes, v.Data.data(), std::min<size_t>(v.Data.size(), sizeof bytes));
  return static_cast<int32_t>(LoadLE32(bytes));
}

bool TRegistry::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }

int TRegistry::ReadBinaryData(const std::string& name, void* buffer, int bufSize) {
  const ValueData v = Query(name);
  if (!v.Found) return 0;
  const TRegDataType type = DataTypeOf(v.Type);
  const int size = DataSizeOf(v.Type, v.Data);
  // Values of unmapped types such as REG_QWORD read as binary, while text and dword values raise.
  // A size of 0 copies nothing.
  if ((type != rdBinary && type != rdUnknown) || size > bufSize)
    RaiseRegistry(PlatformTexts::SInvalidRegType, name);
  if (size > 0) std::memcpy(buffer, v.Data.data(), static_cast<size_t>(size));
  return size;
}

std::vector<uint8_t> TRegistry::ReadBinaryData(const std::string& name) {
  const ValueData v = Query(name);
  if (!v.Found) return {};
  const TRegDataType type = DataTypeOf(v.Type);
  if (type != rdBinary && type != rdUnknown) RaiseRegistry(PlatformTexts::SInvalidRegType, name);
  return std::vector<uint8_t>(v.Data.begin(), v.Data.end());
}

// Every failure raises the same message: no key, a read-only key, an unusable root, a missing key
// or a lock timeout. Writing the same type and data gives Unchanged and leaves the file as it is.
void TRegistry::Store(const std::string& name, uint32_t type, std::string data) {
  const std::string file = RegistryRootFile(FRootKey);
  const std::vector<std::string> parts = SplitKeyPath(FCurrentPath);
  const bool ok = FKeyOpen && FKeyWritable && !file.empty() && ValidName(name) &&
                  ModifyRoot(file, FRootKey, [&](RegKey& tree) {
                    RegKey* key = FindKey(tree, parts);
                    if (!key) return Change::Failed;
                    const RegValue* old = key->Value(name);
                    if (old && old->Type == type && old->Data == data) return Change::Unchanged;
                    key->SetValue(name, type, data);
                    return Change::Changed;
                  });
  if (!ok) RaiseRegistry(PlatformTexts::SRegSetDataFailed, name);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) { Store(name, REG_SZ, value); }

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  Store(name, REG_EXPAND_SZ, value);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  std::string data(4, '\0');
  StoreLE32(data.data(), static_cast<uint32_t>(value));
  Store(name, REG_DWORD, std::move(data));
}

void TRegistry::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

void TRegistry::WriteBinaryData(const std::string& name, const void* buffer, int bufSize) {
  // A negative size, or a null buffer with a positive size, raises before any file is touched.
  if (bufSize < 0 || (bufSize > 0 && !buffer)) RaiseRegistry(PlatformTexts::SRegSetDataFailed, name);
  Store(name, REG_BINARY, std::string(static_cast<const char*>(buffer), static_cast<size_t>(bufSize)));
}

bool TRegistry::DeleteValue(const std::string& name) {
  const std::string file = RegistryRootFile(FRootKey);
  if (!FKeyOpen || !FKeyWritable || file.empty()) return false;
  const std::vector<std::string> parts = SplitKeyPath(FCurrentPath);
  // Unlike the writes, failures here return false instead of raising; a missing value is one of
  // them.
  return ModifyRoot(file, FRootKey, [&](RegKey& tree) {
    RegKey* key = FindKey(tree, parts);
    return key && key->RemoveValue(name) ? Change::Changed : Change::Failed;
  });
}

bool TRegistry::RenameValue(const std::string& oldName, const std::string& newName) {
  const std::string file = RegistryRootFile(FRootKey);
  if (!FKeyOpen || !FKeyWritable || file.empty() || !ValidName(newName)) return false;
  const std::vector<std::string> parts = SplitKeyPath(FCurrentPath);
  return ModifyRoot(file, FRootKey, [&](RegKey& tree) {
    RegKey* key = FindKey(tree, parts);
    // Fails when oldName is missing or newName is already taken, with case ignored. A rename that
    // only changes the case of the name therefore fails as well.
    if (!key || !key->Value(oldName) || key->Value(newName)) return Change::Failed;
    key->Value(oldName)->Name = newName;
    return Change::Changed;
  });
}

}  // namespace platform
