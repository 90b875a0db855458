/*
 * Writes log lines to standard error, serialised by one lock. A second lock guards the per-address
 * refusal counts, so a refusal that gets logged takes the refusal lock first and then the log
 * lock.
 */
#include "ProviderLog.h"

#include "QbBase.h"

#include <cstdio>

#include "Format.h"

namespace provider {

namespace {

// Refusals of one address are logged at most once per this interval.
constexpr int64_t kRefusalLogIntervalMs = 1000;
constexpr std::size_t kRefusalPeersKept = 1024;

}  // namespace

void TProviderLog::Log(const std::string& text) {
  std::lock_guard<std::mutex> lock(FLogLock);
  std::fprintf(stderr, "qbprovider: %s\n", text.c_str());
  std::fflush(stderr);
}

void TProviderLog::LogRefusal(const std::string& address, const std::string& text) {
  std::lock_guard<std::mutex> lock(FRefusalLock);
  // Once the map holds more than 1024 addresses it is emptied whole, so every address's count and
  // interval start over.
  if (FRefusals.size() > kRefusalPeersKept) FRefusals.clear();
  TRefusal& refusal = FRefusals[address];
  const auto now = std::chrono::steady_clock::now();
  if (refusal.Logged && std::chrono::duration_cast<std::chrono::milliseconds>(now - refusal.Last).count() <
                            kRefusalLogIntervalMs) {
    ++refusal.Suppressed;
    return;
  }
  // For example, if three refusals arrive within a second of a logged one, they are only counted,
  // and the next logged line ends with "(3 more refused since the last line)".
  const int32_t suppressed = refusal.Suppressed;
  refusal = TRefusal{true, now, 0};
  Log(suppressed > 0 ? text + Format(" (%d more refused since the last line)", {suppressed}) : text);
}

}  // namespace provider
