/*
 * Keeps the parameters in one function-local vector that SetCommandLine and SetParams replace and
 * that ParamCount and ParamStr read. Index 0 comes from /proc/self/exe on each call.
 */
#include "CmdLine.h"

#include <climits>
#include <unistd.h>

namespace platform {

namespace {
std::vector<std::string>& Params() {
  static std::vector<std::string> params;
  return params;
}
}  // namespace

void SetCommandLine(int argc, char** argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
  Params() = std::move(params);
}

void SetParams(std::vector<std::string> params) { Params() = std::move(params); }

int ParamCount() { return static_cast<int>(Params().size()); }

std::string ParamStr(int index) {
  if (index == 0) {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so exactly n bytes are taken, and a failure gives "".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  if (index < 1 || index > ParamCount()) return std::string();
  return Params()[static_cast<size_t>(index - 1)];
}

}  // namespace platform
