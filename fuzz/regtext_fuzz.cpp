// Arbitrary bytes as a root file of the registry emulation (.reg text,
// which people edit by hand): read, written back as a change would write
// it, and that read and written again. Lines that do not parse are passed
// over by design; crashes, hangs and memory growth are not expected.
#include <cstdint>
#include <string>

#include "QbBase.h"
#include "FuzzLimits.h"
#include "Registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tree and the written text hold a few times the text; a file in
  // UTF-16 is held in UTF-8 too.
  const TInputLimits limits(size, 64, 1 << 20, 500, 4000);
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each root's file keeps only the keys under the root's own name.
  for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    RegistryTextRewrittenForTesting(RegistryTextRewrittenForTesting(text, root), root);
  return 0;
}
