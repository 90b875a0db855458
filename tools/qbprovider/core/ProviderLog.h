// The provider's log on standard error: one line at a time from any thread,
// and refusals rate-limited per address, since a hostile peer can repeat
// them at will.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace provider {

class TProviderLog {
public:
  void Log(const std::string& text);
  // One line per refusal, except that an address refused again within the
  // interval only adds to a count that its next line reports.
  void LogRefusal(const std::string& address, const std::string& text);

private:
  struct TRefusal {
    bool Logged = false;
    std::chrono::steady_clock::time_point Last;
    int32_t Suppressed = 0;
  };
  std::mutex FLogLock;
  std::mutex FRefusalLock;
  std::map<std::string, TRefusal> FRefusals;
};

}  // namespace provider
