// Adds N buckets (keys in a scrambled order) to a sorted collection with the
// error rule inside one update, then finds each by its key, and prints the
// wall time of each step. Every lookup must find its own bucket.
#include <chrono>
#include <ctime>
#include <cstdint>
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
    const uint64_t scrambled = static_cast<uint64_t>(i) * 2654435761u % static_cast<uint64_t>(count);
    keys.push_back("/opt/zeda/k7/Lib/Modul" + std::to_string(scrambled) + ".so");
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  std::unique_ptr<TQbSortedCollection> c(TQbSortedCollection::CreateParams(QbDupError));
  // Wall time and the process's processor time: on a shared machine the
  // second shows the work itself.
  const auto cpu = [] { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const double c0 = cpu();
  const auto t0 = Clock::now();
  c->BeginUpdate();
  for (std::string& key : keys) c->Add(new TQbBucket(TTaggedValue::AnsiString(&key)));
  c->EndUpdate();
  const auto t1 = Clock::now();
  const double c1 = cpu();
  int found = 0;
  for (const std::string& key : keys)
    if (TQbBucket* b = c->ItemByKey(key); b && b->GetAsString() == key) ++found;
  const auto t2 = Clock::now();
  const double c2 = cpu();
  if (found != count || c->GetCount() != count) {
    std::fprintf(stderr, "found %d of %d buckets\n", found, count);
    return 1;
  }
  std::printf("buckets %d\n%-18s %9s %9s\n", count, "step", "wall ms", "cpu ms");
  std::printf("%-18s %9.1f %9.1f\n", "add in one update", ms(t1 - t0), c1 - c0);
  std::printf("%-18s %9.1f %9.1f\n", "find each by key", ms(t2 - t1), c2 - c1);
  std::printf("%-18s %9.1f %9.1f\n", "total", ms(t2 - t0), c2 - c0);
  return 0;
}
