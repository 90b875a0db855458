// Limits that a fuzz target checks for each input itself: the most heap
// memory the input makes the code hold at once, and the processor time it
// takes, each against a budget that grows with the input's size. libFuzzer's
// own -rss_limit_mb and -timeout see only the whole process and the wall
// clock: they miss memory that grows with the input (tens of times its
// size), and a shared machine stretches the wall clock.
//
// A target calls InstallInputLimits() from LLVMFuzzerInitialize and keeps a
// TInputLimits alive around the work of one input.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fuzzlimits {

// Heap bytes live now and the most since the last reset. Signed: memory
// allocated before the count began may be freed while it runs.
inline int64_t gLive = 0;
inline int64_t gPeak = 0;

inline void OnMalloc(const volatile void*, std::size_t size) {
  gLive += static_cast<int64_t>(size);
  if (gLive > gPeak) gPeak = gLive;
}

inline void OnFree(const volatile void* p) { gLive -= static_cast<int64_t>(__sanitizer_get_allocated_size(p)); }

}  // namespace fuzzlimits

inline void InstallInputLimits() { __sanitizer_install_malloc_and_free_hooks(fuzzlimits::OnMalloc, fuzzlimits::OnFree); }

// Budget for one input of size bytes: memory = bytesPerByte * size +
// fixedBytes, processor time = fixedMs + nsPerByte * size. Exceeding either
// ends the process, as a crash would, with a line that says which.
class TInputLimits {
public:
  TInputLimits(std::size_t size, int64_t bytesPerByte, int64_t fixedBytes, int64_t fixedMs, int64_t nsPerByte)
      : FMemory(bytesPerByte * static_cast<int64_t>(size) + fixedBytes),
        FCpuNs(fixedMs * 1000000 + nsPerByte * static_cast<int64_t>(size)),
        FBase(fuzzlimits::gLive),
        FStart(std::clock()) {
    fuzzlimits::gPeak = fuzzlimits::gLive;
  }
  TInputLimits(const TInputLimits&) = delete;
  TInputLimits& operator=(const TInputLimits&) = delete;

  ~TInputLimits() {
    const int64_t held = fuzzlimits::gPeak - FBase;
    const auto cpuNs = static_cast<int64_t>(static_cast<double>(std::clock() - FStart) * 1e9 / CLOCKS_PER_SEC);
    if (held > FMemory) {
      std::fprintf(stderr, "input held %lld heap bytes at once, budget %lld\n", static_cast<long long>(held),
                   static_cast<long long>(FMemory));
      std::abort();
    }
    if (cpuNs > FCpuNs) {
      std::fprintf(stderr, "input took %lld ms of processor time, budget %lld ms\n",
                   static_cast<long long>(cpuNs / 1000000), static_cast<long long>(FCpuNs / 1000000));
      std::abort();
    }
  }

private:
  int64_t FMemory;
  int64_t FCpuNs;
  int64_t FBase;
  std::clock_t FStart;
};
