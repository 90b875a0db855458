// Arbitrary bytes as a setup archive, parsed only: the directory is read and
// every entry is inflated in memory, so the reader gets the executions that
// extraction to disk cannot afford. Errors are expected; crashes, hangs and
// memory growth are not.
#include <cstdint>
#include <string>

#include "QbUnits.h"
#include "Streams.h"
#include "uStreams.h"

namespace {

// Takes the inflated bytes and keeps only their count: a small archive may
// inflate to megabytes, which need not be held to be checked.
class TCountingStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    FSize += count;
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }
  int64_t GetSize() override { return FSize; }

private:
  int64_t FSize = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  QbInitializeUnits(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringStream archive(std::string(reinterpret_cast<const char*>(data), size));
  try {
    TQbReader reader(&archive, 1024);
    TQbDirReader dir(&reader);
    for (int32_t i = 0; i < dir.Count(); ++i) {
      // Every listed name is found again.
      if (dir.IndexOf(dir.Names()[i]) < 0) __builtin_trap();
      try {
        TCountingStream sink;
        dir.CopyEntry(i, sink);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
