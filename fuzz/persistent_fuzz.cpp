// Arbitrary bytes as a stored object image: read as a root object, then
// written again. Errors are expected; crashes, hangs and memory growth are
// not: reading holds at most a fixed multiple of the image's size and takes
// time in proportion to it. An image that was read must write the same way
// twice, and a value whose locale-independent text is exact must come back
// from that text unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Classes.h"
#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "Streams.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uParams.h"
#include "uRepObj.h"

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

std::string ValueBytes(const TQbParameter& p) {
  std::string bytes(static_cast<std::size_t>(p.GetDataSize() > 0 ? p.GetDataSize() : 0), '\0');
  p.GetData(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

// Every text form of every parameter of the tree. Floats and dates keep 15
// digits in their text; every other value must come back exactly.
void Touch(TQbHierarchicalPersistent& node) {
  auto* p = dynamic_cast<TQbParameter*>(&node);
  // The list classes hold no value: every accessor raises 9.
  if (p && p->ClassType() != &TQbParameter::ClassRec && p->ClassType() != &TQbParameters::ClassRec) {
    const bool exact = !dynamic_cast<TQbFloatParameter*>(p) && !dynamic_cast<TQbDateTimeParameter*>(p);
    const std::string before = ValueBytes(*p);
    try {
      p->SetAsNormalizedString(p->GetAsNormalizedString());
      p->GetAsString();
    } catch (const Exception&) {
    }
    if (exact && ValueBytes(*p) != before) {
      std::fprintf(stderr, "a %s came back from its text changed\n", p->ClassName().c_str());
      abort();
    }
  }
  for (int32_t i = 0; i < node.GetMemberCount(); ++i) Touch(*node.GetMember(i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared first, so that it also counts freeing the trees. A tree of the
  // smallest members holds about 20 times their image (docs/qbobj.md); two
  // trees and copies of the image are alive at once here.
  const TInputLimits limits(size, 48, 1 << 20, 500, 2000);
  std::unique_ptr<TQbPersistent> object;
  try {
    object = Read(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
    if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
    return 0;
  }
  // The first writing settles the forms the reader accepts more freely
  // (integers for floats, any tag for a Boolean); after that it is stable.
  const std::string first = Write(*object);
  const std::unique_ptr<TQbPersistent> again = Read(first);
  bool same;
  if (const auto* c = dynamic_cast<const TQbPersistConnectionDescriptor*>(object.get())) {
    // The password is scrambled behind a random character at every writing,
    // so the image differs each time; what it holds must not.
    const auto* d = dynamic_cast<const TQbPersistConnectionDescriptor*>(again.get());
    same = d && d->ConnectionName == c->ConnectionName && d->EngineID == c->EngineID && d->Password == c->Password &&
           d->LoginPrompt == c->LoginPrompt && d->Pooled == c->Pooled && d->DatabaseName == c->DatabaseName;
  } else {
    same = Write(*again) == first;
  }
  if (!same) {
    std::fprintf(stderr, "an image read back wrote differently\n");
    abort();
  }
  if (auto* node = dynamic_cast<TQbHierarchicalPersistent*>(object.get())) Touch(*node);
  // Every refused image adds its error to the trace list, which a program
  // keeps for its whole run; here that would only grow.
  if (TStringList* trace = QbError::GetTraceList()) trace->Clear();
  return 0;
}
