// Arbitrary bytes as a request a client sends to the provider, decoded as
// the provider decodes each request before it looks at any object, within a
// decoding budget. Errors are expected; crashes, hangs and memory growth
// (an allocation the budget does not count) are not.
#include <cstdint>
#include <string>

#include "Classes.h"
#include "DOCall.h"
#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "Streams.h"
#include "SuperStream.h"
#include "uError.h"

namespace {
constexpr int64_t kDecodeBudget = 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What passes the budget may still be held once more while the request is
  // built, beside the input's own copy.
  const TInputLimits limits(size, 32, 2 * kDecodeBudget + (1 << 20), 500, 2000);
  TStringStream bytes(std::string(reinterpret_cast<const char*>(data), size));
  TObjStream stream(&bytes, false, 0);
  // The provider's budget, scaled to the fuzzer's inputs, so that what the
  // budget lets through stays far below the fuzzer's allocation limit.
  stream.SetDecodeBudget(kDecodeBudget);
  try {
    const TQbDORequest request = QbReadDORequest(stream);
    for (const Variant& v : request.Args) (void)v.VarType();
  } catch (const Exception&) {
  }
  if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
  return 0;
}
