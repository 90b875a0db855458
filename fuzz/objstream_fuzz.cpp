// Arbitrary bytes read through the object stream: the first byte picks what
// is read (items of every readable type, arrays, a variant, objects of a
// registered class, with or without the object list), the rest is the
// stream. Errors are expected; crashes, hangs and memory growth are not, and
// a variant that was read must write the same way twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "FuzzLimits.h"
#include "FuzzUnits.h"
#include "Streams.h"
#include "SuperStream.h"

namespace {

// Nodes may refer to each other (and to themselves) through the object list,
// so none owns another: every live node is swept away after each input.
class TNode;
std::set<TNode*> gLive;

class TNode : public TObject {
public:
  TNode() { gLive.insert(this); }
  ~TNode() override { gLive.erase(this); }
  int32_t Number = 0;
  std::string Name;
  TObject* Child = nullptr;
};

constinit const TClassRec kNodeClass = ClassRecOf<TNode>("TNode", nullptr);

void TransferNode(TObject* object, TObjStream& stream, uint8_t direction, int32_t, bool&) {
  auto* node = static_cast<TNode*>(object);
  stream.TransferItems({TTaggedValue::Typed(ttRaw4), TTaggedValue::AnsiString(&node->Name),
                        TTaggedValue::Object(node->Child)},
                       {&node->Number, &node->Name, &node->Child}, direction);
}

std::string WriteVariant(const Variant& value) {
  auto* data = new TStringStream;
  TObjStream stream(data, true, 0);
  stream.WriteVariant(value);
  return data->DataString();
}

void ReadItems(TObjStream& stream) {
  int32_t i = 0;
  bool b = false;
  char c = 0;
  long double e = 0;
  ShortString s;
  char* pc = nullptr;
  char16_t wc = 0;
  std::string text;
  Currency cur = 0;
  Variant v;
  uint64_t raw = 0;
  std::unique_ptr<char[]> owned;
  try {
    stream.TransferItems({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttBoolean), TTaggedValue::Typed(ttChar),
                          TTaggedValue::Typed(ttExtended), TTaggedValue::Typed(ttString), TTaggedValue::Typed(ttPChar),
                          TTaggedValue::Typed(ttWideChar), TTaggedValue::Typed(ttAnsiString),
                          TTaggedValue::Typed(ttCurrency), TTaggedValue::VariantRef(&v), TTaggedValue::Typed(ttRaw8)},
                         {&i, &b, &c, &e, &s, &pc, &wc, &text, &cur, nullptr, &raw}, QbTransferRead);
  } catch (const Exception&) {
  }
  owned.reset(pc);
}

void ReadArrays(TObjStream& stream) {
  int32_t ints[4] = {};
  std::string texts[3];
  ShortString shorts[2];
  char* pchars[2] = {};
  TObject* objects[2] = {};
  try {
    stream.TransferArrays({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttAnsiString),
                           TTaggedValue::Typed(ttString), TTaggedValue::Typed(ttPChar), TTaggedValue::Typed(ttObject)},
                          {ints, texts, shorts, pchars, objects}, {4, 3, 2, 2, 2}, QbTransferRead);
  } catch (const Exception&) {
  }
  for (char* p : pchars) delete[] p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartFuzzUnits(argc, argv);
  RegisterObjStreamClass(&kNodeClass, TransferNode, 1);
  InstallInputLimits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Every count and bound read is checked against the bytes left, so what
  // is held grows at most with the input: a variant element of a few bytes
  // becomes a variant of 16 (twice, when it is written again).
  const TInputLimits limits(size, 32, 1 << 20, 500, 2000);
  TStringStream bytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  TObjStream stream(&bytes, false, (data[0] & 0x80) ? osObjectList : 0);
  switch (data[0] & 0x03) {
    case 0:
      ReadItems(stream);
      break;
    case 1:
      ReadArrays(stream);
      break;
    case 2: {
      Variant v;
      try {
        stream.ReadVariant(v);
      } catch (const Exception&) {
        return 0;
      }
      const std::string first = WriteVariant(v);
      TStringStream again(first);
      TObjStream reader(&again, false, 0);
      Variant back;
      reader.ReadVariant(back);
      if (WriteVariant(back) != first) {
        std::fprintf(stderr, "a variant read back wrote differently\n");
        abort();
      }
      break;
    }
    default:
      try {
        for (int n = 0; n < 4; ++n) stream.ReadObject();
        stream.FlushObjectList();
      } catch (const Exception&) {
      }
      break;
  }
  while (!gLive.empty()) delete *gLive.begin();
  return 0;
}
