// Arbitrary bytes as the lines of a qbrepo batch: read as a batch reads its
// file, each line split into words and parsed as a command line, without
// running the command. Refusals are expected; crashes, hangs and memory
// growth are not. The words of a line, each quoted again, must split back
// into the same words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BatchLine.h"
#include "Exception.h"
#include "FuzzLimits.h"
#include "ToolSupport.h"

namespace {

std::string Quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    line += line.empty() ? "\"" : " \"";
    for (const char c : word) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

void CheckLine(const std::string& line) {
  if (qbrepo::IsBatchLineSkipped(line)) return;
  std::vector<std::string> words;
  try {
    words = qbrepo::SplitBatchLine(line);
  } catch (const tool::TUsageError&) {
    return;
  }
  if (qbrepo::SplitBatchLine(Quoted(words)) != words) {
    std::fprintf(stderr, "the words of a line, quoted again, split differently\n");
    std::abort();
  }
  try {
    qbrepo::ParseBatchLine(words);
  } catch (const tool::TUsageError&) {
  }
}

}  // namespace

// Splitting and parsing words needs no unit of the framework.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A line is held a few times over: read, split, quoted and split again.
  const TInputLimits limits(size, 32, 1 << 20, 500, 2000);
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(fmemopen(input.data(), input.size(), "rb"), std::fclose);
  if (!in) return 0;
  std::string line;
  bool overlong = false;
  while (qbrepo::ReadBatchLine(in.get(), "fuzz", line, overlong))
    if (!overlong) CheckLine(line);
  return 0;
}
