// Arbitrary bytes as a request a client sends to the provider, decoded as
// the provider decodes each request before it looks at any object. Errors
// are expected; crashes, hangs and memory growth are not.
#include <cstdint>
#include <string>

#include "Classes.h"
#include "DOCall.h"
#include "FuzzUnits.h"
#include "Streams.h"
#include "SuperStream.h"
#include "uError.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringStream bytes(std::string(reinterpret_cast<const char*>(data), size));
  TObjStream stream(&bytes, false, 0);
  try {
    const TQbDORequest request = QbReadDORequest(stream);
    for (const Variant& v : request.Args) (void)v.VarType();
  } catch (const Exception&) {
  }
  if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
  return 0;
}
