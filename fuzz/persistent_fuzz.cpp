// Arbitrary bytes as a stored object image: read as a root object, then
// written again. Errors are expected; crashes, hangs and memory growth are
// not, and an image that was read must write the same way twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzUnits.h"
#include "Streams.h"
#include "uBaseObjects.h"
#include "uParams.h"

namespace {

std::unique_ptr<TQbPersistent> Read(const std::string& image) {
  TStringStream stream(image);
  TQbReader reader(&stream, 4096);
  return std::unique_ptr<TQbPersistent>(reader.ReadRootObject(nullptr));
}

std::string Write(TQbPersistent& object) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(&object);
  }
  return stream.DataString();
}

// Every text form of every parameter of the tree.
void Touch(TQbHierarchicalPersistent& node) {
  if (auto* p = dynamic_cast<TQbParameter*>(&node)) {
    try {
      p->SetAsNormalizedString(p->GetAsNormalizedString());
      p->GetAsString();
    } catch (const Exception&) {
    }
  }
  for (int32_t i = 0; i < node.GetMemberCount(); ++i) Touch(*node.GetMember(i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<TQbPersistent> object;
  try {
    object = Read(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    return 0;
  }
  // The first writing settles the forms the reader accepts more freely
  // (integers for floats, any tag for a Boolean); after that it is stable.
  const std::string first = Write(*object);
  const std::string second = Write(*Read(first));
  if (first != second) {
    std::fprintf(stderr, "an image read back wrote differently\n");
    abort();
  }
  if (auto* node = dynamic_cast<TQbHierarchicalPersistent*>(object.get())) Touch(*node);
  return 0;
}
