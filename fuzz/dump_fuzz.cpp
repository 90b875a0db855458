// Arbitrary bytes as a qbrepo dump, as import reads it before it writes
// anything. Refusals are expected; crashes, hangs and memory growth are
// not. A dump that was read, written again with the dump's own writer, must
// read back and write the very same text: what export writes, import takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Classes.h"
#include "Dump.h"
#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "ToolSupport.h"
#include "uError.h"

namespace {

std::string Write(const std::vector<qbrepo::TImportKey>& keys) {
  std::string dump = std::string(qbrepo::kExportHeader) + "\n";
  for (const auto& key : keys) {
    dump += qbrepo::DumpKeyLine(key.Root, key.Key);
    for (std::size_t i = 0; i < key.Names.size(); ++i) dump += qbrepo::DumpValueLine(key.Names[i], key.Values[i]);
  }
  return dump;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A value holds about a hundred times its text at most (an array of
  // variants); the dump is held three times, read and written.
  const TInputLimits limits(size, 256, 1 << 20, 500, 4000);
  std::string first;
  try {
    first = Write(qbrepo::ParseDump("fuzz", std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const tool::TInputError&) {
    return 0;
  } catch (const Exception&) {
    if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
    return 0;
  }
  std::string second;
  try {
    second = Write(qbrepo::ParseDump("again", first));
  } catch (const tool::TInputError& e) {
    std::fprintf(stderr, "a written dump was refused: %s\n", e.Text.c_str());
    std::abort();
  }
  if (second != first) {
    std::fprintf(stderr, "a dump read back wrote differently\n");
    std::abort();
  }
  return 0;
}
