// Adds N buckets (keys in a scrambled order) to a sorted collection with the
// error rule inside one update, then finds each by its key, and prints the
// wall time of each step. Every lookup must find its own bucket.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QbUnits.h"
#include "uContain.h"

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  // Library paths as the object manager keys them, in a scrambled order.
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const unsigned scrambled = (static_cast<unsigned>(i) * 2654435761u) % static_cast<unsigned>(count);
    keys.push_back("/opt/zeda/k7/Lib/Modul" + std::to_string(scrambled) + ".so");
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  std::unique_ptr<TQbSortedCollection> c(TQbSortedCollection::CreateParams(QbDupError));
  const auto t0 = Clock::now();
  c->BeginUpdate();
  for (std::string& key : keys) c->Add(new TQbBucket(TTaggedValue::AnsiString(&key)));
  c->EndUpdate();
  const auto t1 = Clock::now();
  int found = 0;
  for (const std::string& key : keys)
    if (TQbBucket* b = c->ItemByKey(key); b && b->GetAsString() == key) ++found;
  const auto t2 = Clock::now();
  if (found != count || c->GetCount() != count) {
    std::fprintf(stderr, "found %d of %d buckets\n", found, count);
    return 1;
  }
  std::printf("buckets %d\nadd in one update %.1f ms\nfind each by key %.1f ms\ntotal %.1f ms\n", count, ms(t1 - t0),
              ms(t2 - t1), ms(t2 - t0));
  return 0;
}
