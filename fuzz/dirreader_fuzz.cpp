// Arbitrary bytes as a setup archive: the directory is read and every entry
// is extracted into a scratch folder. Errors are expected; crashes, hangs,
// memory growth and files outside the target folder are not.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "QbUnits.h"
#include "Streams.h"
#include "uStreams.h"

namespace {

std::string gScratch;
std::string gTarget;

// Only the target folder and the temporary folder may exist in the scratch root.
void CheckNothingEscaped() {
  for (const auto& entry : std::filesystem::directory_iterator(gScratch)) {
    const std::string name = entry.path().filename();
    if (name != "target" && name != "tmp") {
      std::fprintf(stderr, "extraction wrote outside its folder: %s\n", name.c_str());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  char pattern[] = "/tmp/qba-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  gScratch = pattern;
  gTarget = gScratch + "/target/deep";
  std::filesystem::create_directories(gScratch + "/tmp");
  setenv("TMPDIR", (gScratch + "/tmp").c_str(), 1);
  QbInitializeUnits(*argc, *argv);
  // libFuzzer ends the process with exit(): the units end first, as in a program.
  std::atexit([] {
    QbFinalizeUnits();
    std::error_code ec;
    std::filesystem::remove_all(gScratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::create_directories(gTarget);
  TStringStream archive(std::string(reinterpret_cast<const char*>(data), size));
  try {
    TQbReader reader(&archive, 1024);
    TQbDirReader dir(&reader);
    for (int32_t i = 0; i < dir.Count(); ++i) {
      try {
        QbExtractFileFromArchive(dir, dir.Names()[i], gTarget);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  CheckNothingEscaped();
  std::error_code ec;
  std::filesystem::remove_all(gScratch + "/target", ec);
  return 0;
}
