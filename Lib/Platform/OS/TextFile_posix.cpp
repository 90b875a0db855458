/*
 * Reads text files through one descriptor and one buffer: Reset opens the assigned name, Fill
 * refills the buffer once it is drained, and ReadLn and Eof consume bytes between FBufPos and
 * FBufEnd. FAtEnd marks that a read returned nothing or that a character 26 was met, after which
 * no further read is made. Failures leave through RaiseInOutError.
 */
#include "TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Files.h"
#include "Posix.h"

namespace platform {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr char kCtrlZ = 26;

// The result code for a failed open: a missing file in an existing folder is
// "file not found", a missing folder "path not found", a folder "access denied".
int OpenErrorCode(const std::string& path, int err) {
  if (err == ENOENT) {
    // A bare name has no folder part, so its absence is always reported as file not found.
    const std::string folder = ExtractFilePath(path);
    return folder.empty() || DirectoryExists(folder) ? 2 : 3;
  }
  if (err == EISDIR) return 5;
  return static_cast<int>(ErrnoToWinError(err));
}

}  // namespace

void RaiseInOutError(int code) {
  const char* text = nullptr;
  switch (code) {
    case 2: text = "File not found"; break;
    case 3: text = "Invalid filename"; break;
    case 4: text = "Too many open files"; break;
    case 5: text = "File access denied"; break;
    case 100: text = "Read beyond end of file"; break;
    case 101: text = "Disk full"; break;
    case 106: text = "Invalid numeric input"; break;
    default: break;
  }
  if (text) throw EInOutError(text, code);
  // Codes without a text of their own are formatted into the shared message pattern.
  char buf[64];
  std::snprintf(buf, sizeof buf, PlatformTexts::SInOutError, code);
  throw EInOutError(buf, code);
}

TTextFile::TTextFile(const std::string& fileName) {
  AssignFile(fileName);
  Reset();
}

TTextFile::~TTextFile() { CloseFile(); }

void TTextFile::AssignFile(const std::string& fileName) { FFileName = fileName; }

void TTextFile::Reset() {
  CloseFile();
  const std::string path = ResolvePath(FFileName);
  if (path.empty()) RaiseInOutError(2);
  const int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) RaiseInOutError(OpenErrorCode(path, errno));
  struct stat st;
  // A folder can be opened for reading, so it is caught here and reported as access denied.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    RaiseInOutError(5);
  }
  FHandle = fd;
  // Small files (message texts looked up for every raised error) get a small
  // buffer: zeroing 64 KiB each time cost more than reading them.
  FBuffer.resize(static_cast<std::size_t>(std::clamp<off_t>(st.st_size, 4096, static_cast<off_t>(kBufferSize))));
  // With the size clamped to 4096..65536 bytes above, a 100-byte file gets 4096 and a 1 MiB file
  // 65536; the buffer starts drained.
  FBufPos = FBufEnd = 0;
  FAtEnd = false;
}

bool TTextFile::Fill() {
  if (FBufPos < FBufEnd) return true;
  if (FAtEnd) return false;
  const ssize_t n = RetryOnEintr([&] { return ::read(FHandle, FBuffer.data(), FBuffer.size()); });
  if (n < 0) RaiseInOutError(static_cast<int>(ErrnoToWinError(errno)));
  FBufPos = 0;
  FBufEnd = static_cast<std::size_t>(n);
  if (n == 0) FAtEnd = true;
  return n > 0;
}

void TTextFile::ReadLn(std::string& line) {
  line.clear();
  if (FHandle < 0) RaiseInOutError(103);
  while (Fill()) {
    const char* start = FBuffer.data() + FBufPos;
    const char* end = FBuffer.data() + FBufEnd;
    const char* p = start;
    while (p < end && *p != '\r' && *p != '\n' && *p != kCtrlZ) ++p;
    // The limit is checked before appending, across every buffer a long line spans.
    if (line.size() + static_cast<std::size_t>(p - start) > MaxLineLength)
      RaiseInOutError(static_cast<int>(ErrnoToWinError(ENOMEM)));
    line.append(start, p);
    FBufPos += static_cast<std::size_t>(p - start);
    // No line end in this buffer yet: the line goes on in the next fill.
    if (p == end) continue;
    if (*p == kCtrlZ) {
      // The end-of-file character: nothing after it is read.
      FAtEnd = true;
      FBufPos = FBufEnd = 0;
      return;
    }
    ++FBufPos;
    // Filling here finds an LF even when the CR was the last byte of the previous buffer.
    if (*p == '\r' && Fill() && FBuffer[FBufPos] == '\n') ++FBufPos;
    return;
  }
}

std::string TTextFile::ReadLn() {
  std::string line;
  ReadLn(line);
  return line;
}

bool TTextFile::Eof() {
  if (FHandle < 0) RaiseInOutError(103);
  if (!Fill()) return true;
  // A character 26 is consumed as the end of the file, so later ReadLn calls return empty lines.
  if (FBuffer[FBufPos] != kCtrlZ) return false;
  FAtEnd = true;
  FBufPos = FBufEnd = 0;
  return true;
}

void TTextFile::CloseFile() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FBufPos = FBufEnd = 0;
  FAtEnd = false;
}

}  // namespace platform
