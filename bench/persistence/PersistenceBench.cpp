// Flat trees of N members (string parameters "P<k>" holding "v"), as a
// repository value with many entries would be:
//
//   PersistenceBench N [free|smallest]
//                             decodes the image and frees the tree (only that
//                             with "free", and with empty TQbParameters
//                             members, 7 bytes of image each, with
//                             "smallest"), decodes
//                             it again and clears it, assigns a one-member
//                             tree over a tree of N, and reads the image cut
//                             by its last byte; prints the wall and processor
//                             time of each step and the heap memory the
//                             decoded tree holds
//   PersistenceBench image N FILE
//                             writes the image of N members to FILE
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <functional>
#include <memory>
#include <string>

#include "QbUnits.h"
#include "Streams.h"
#include "uParams.h"

namespace {

std::string FlatImage(int32_t count, bool smallest) {
  TQbParameters root;
  root.SetName("Root");
  for (int32_t k = 0; k < count; ++k)
    if (smallest) root.New(&TQbParameters::ClassRec, "", ptUnknown);
    else root.NewFromDataType(dtString, "P" + std::to_string(k), ptUnknown)->SetAsString("v");
  TStringStream stream;
  {
    TQbWriter writer(&stream, 65536);
    writer.WriteObject(&root);
  }
  return stream.DataString();
}

TQbPersistent* Decode(const std::string& image) {
  TStringStream stream(image);
  TQbReader reader(&stream, 4096);
  return reader.ReadRootObject(nullptr);
}

// Bytes the allocator has handed out and not taken back.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Runs fn and prints its wall and processor time.
void Step(const char* what, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  const std::clock_t c0 = std::clock();
  const auto t0 = Clock::now();
  fn();
  const auto t1 = Clock::now();
  const std::clock_t c1 = std::clock();
  std::printf("%-28s %10.1f ms wall %10.1f ms cpu\n", what,
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              1000.0 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC);
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "image") {
    const std::string image = FlatImage(std::atoi(argv[2]), false);
    std::ofstream(argv[3], std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    std::printf("%s: %zu bytes\n", argv[3], image.size());
    return 0;
  }
  const std::string option = argc == 3 ? argv[2] : "";
  if (argc > 3 || (argc == 3 && option != "free" && option != "smallest")) {
    std::fprintf(stderr, "usage: PersistenceBench N [free|smallest] | PersistenceBench image N FILE\n");
    return 2;
  }
  const int32_t count = std::atoi(argv[1]);
  const std::string image = FlatImage(count, option == "smallest");
  std::printf("members %d, image %zu bytes\n", count, image.size());

  std::unique_ptr<TQbPersistent> tree;
  const std::size_t before = HeapInUse();
  Step("decode", [&] { tree.reset(Decode(image)); });
  const double held = static_cast<double>(HeapInUse() - before);
  std::printf("%-28s %10.0f kB, %.0f bytes a member, %.1f times the image\n", "tree held", held / 1024,
              count ? held / count : 0.0, image.empty() ? 0.0 : held / static_cast<double>(image.size()));
  Step("free", [&] { tree.reset(); });
  if (argc == 3) return 0;

  tree.reset(Decode(image));
  Step("clear", [&] { static_cast<TQbHierarchicalPersistent*>(tree.get())->Clear(); });

  tree.reset(Decode(image));
  TQbParameters small;
  small.NewFromDataType(dtInteger, "One", ptUnknown);
  Step("assign one over N", [&] { static_cast<TQbParameter*>(tree.get())->Assign(&small); });
  tree.reset();

  Step("read image cut by one byte", [&] {
    try {
      delete Decode(image.substr(0, image.size() - 1));
      std::fprintf(stderr, "the cut image was read\n");
      std::exit(1);
    } catch (const Exception&) {
    }
  });
  return 0;
}
