/*
 * Answers host, user, clock and module-path queries from POSIX and Linux calls, and checks and
 * resolves IPv4 address texts. The functions share no state, and those that return text report
 * failure as the empty text.
 */
#include "SysInfo.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <limits.h>
#include <netdb.h>
#include <link.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Posix.h"

namespace platform {

std::string GetComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is kept back, so the name stays terminated even if gethostname
  // truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

std::string GetUserName() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // With no usable hint it starts at 4096 bytes; each ERANGE doubles the size, and past 1 MiB the
  // empty text is returned.
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
  // Entries larger than 1 MiB are not believed.
  while (size <= 1024 * 1024) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc;
    do rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result);
    while (rc == EINTR);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    return (rc == 0 && result && pw.pw_name) ? std::string(pw.pw_name) : std::string();
  }
  return "";
}

uint32_t GetTickCount() {
  struct timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncating to 32 bits wraps after 4294967296 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

std::string GetModuleFileName(const void* module) {
  if (!module) {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink writes no terminator, so only its returned length is used.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }
  struct link_map* map = nullptr;
  if (dlinfo(const_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return "";
  return map->l_name;
}

bool MessageBeep(uint32_t) { return true; }

void Sleep(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  // For example 1500 ms becomes 1 s plus 500000000 ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted sleep leaves the time still to sleep in ts.
  RetryOnEintr([&] { return ::nanosleep(&ts, &ts); });
}

bool IsIP(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // At most four digits are read, so value stays below 10000; a fourth digit then fails the
    // check below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::string ResolveHost(const std::string& name) {
  if (name.empty()) return "";
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc;
  do rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  while (rc == EAI_SYSTEM && errno == EINTR);
  if (rc != 0 || !found) return "";
  std::string address;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
  // Only the first entry is used; the family check guards the cast to sockaddr_in.
  if (found->ai_family == AF_INET && inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
  freeaddrinfo(found);
  return address;
}

}  // namespace platform
