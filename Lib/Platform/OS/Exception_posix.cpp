/*
 * Maps errno values to the platform's numeric error codes and message texts through one fixed
 * table that Find searches linearly. ErrnoToWinError and SysErrorMessage read that table and fall
 * back to code 31 and to strerror's text. RaiseLastOSError joins the code and the text into the
 * message of an EOSError.
 */
#include "Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// One table row holds a POSIX error number, the code reported for it and its message text.
struct ErrnoEntry {
  int Errno;
  uint32_t WinError;
  const char* Text;
};

// The failures that file, process and socket code meets, worded as the
// platform words them. Everything else falls back to the C library's text.
constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, 2, "The system cannot find the file specified."},
    {ENOTDIR, 3, "The system cannot find the path specified."},
    {EMFILE, 4, "The system cannot open the file."},
    {ENFILE, 4, "The system cannot open the file."},
    {EACCES, 5, "Access is denied."},
    {EPERM, 5, "Access is denied."},
    {EROFS, 19, "The media is write protected."},
    {EBADF, 6, "The handle is invalid."},
    {ENOMEM, 8, "Not enough storage is available to process this command."},
    {EXDEV, 17, "The system cannot move the file to a different disk drive."},
    {EBUSY, 32, "The process cannot access the file because it is being used by another process."},
    {EWOULDBLOCK, 33, "The process cannot access the file because another process has locked a portion of the file."},
    {EEXIST, 80, "The file exists."},
    {EINVAL, 87, "The parameter is incorrect."},
    {ENOSPC, 112, "There is not enough space on the disk."},
    {ENAMETOOLONG, 206, "The filename or extension is too long."},
    {ENOTEMPTY, 145, "The directory is not empty."},
    {EISDIR, 5, "Access is denied."},
    {ENOEXEC, 193, "The file is not a valid application."},
    {EIO, 1117, "The request could not be performed because of an I/O device error."},
    {ETIMEDOUT, 10060, "A connection attempt failed because the connected party did not properly respond after a period of time."},
    {ECONNREFUSED, 10061, "No connection could be made because the target machine actively refused it."},
    {ECONNRESET, 10054, "An existing connection was forcibly closed by the remote host."},
    {ECONNABORTED, 10053, "An established connection was aborted by the software in your host machine."},
    {EADDRINUSE, 10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {EADDRNOTAVAIL, 10049, "The requested address is not valid in its context."},
    {ENETDOWN, 10050, "A socket operation encountered a dead network."},
    {ENETUNREACH, 10051, "A socket operation was attempted to an unreachable network."},
    {EHOSTUNREACH, 10065, "A socket operation was attempted to an unreachable host."},
    {ENOTCONN, 10057, "A request to send or receive data was disallowed because the socket is not connected."},
};

// The first matching row wins. Several errno values share one code and text, as EACCES, EPERM and
// EISDIR do.
const ErrnoEntry* Find(int errnoValue) {
  for (const auto& e : kErrnoTable)
    if (e.Errno == errnoValue) return &e;
  return nullptr;
}

}  // namespace

uint32_t ErrnoToWinError(int errnoValue) {
  const ErrnoEntry* e = Find(errnoValue);
  // Any errno not in the table gives 31.
  return e ? e->WinError : 31;
}

std::string SysErrorMessage(int errnoValue) {
  if (const ErrnoEntry* e = Find(errnoValue)) return e->Text;
  // Unlisted values take the C library's wording, which may differ in language from the table
  // texts.
  return std::strerror(errnoValue);
}

// Passing 0 means the current errno is used. When errno is 0 as well, an EOSError with code 0 and
// a generic text is raised.
void RaiseLastOSError(int errnoValue) {
  if (errnoValue == 0) errnoValue = errno;
  if (errnoValue == 0) throw EOSError(PlatformTexts::SUnkOSError, 0);
  const uint32_t code = ErrnoToWinError(errnoValue);
  const std::string text = SysErrorMessage(errnoValue);
  char buf[64];
  // Example: EACCES gives code 5, so the message is "System Error.  Code: 5." with CR LF, followed
  // by "Access is denied."
  std::snprintf(buf, sizeof buf, "System Error.  Code: %u.\r\n", code);
  throw EOSError(buf + text, code);
}

}  // namespace platform
