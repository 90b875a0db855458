/*
 * Checks that TThreadStringList gives a distinct index to every Add when two threads add at once,
 * that the locked inner list holds each string at its index, and that Add and AddObject still work
 * while the list is locked or after it is unlocked.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "uBaseObjects.h"

namespace {

TEST(uBaseObjectsTest, ThreadStringListAddsFromTwoThreads) {
  TThreadStringList list;
  constexpr int kPerThread = 20000;
  std::vector<int> first, second;
  auto run = [&](std::vector<int>& indexes, const char* text) {
    for (int i = 0; i < kPerThread; ++i) indexes.push_back(list.Add(text));
  };
  std::thread a(run, std::ref(first), "a");
  std::thread b(run, std::ref(second), "b");
  a.join();
  b.join();
  // A set drops repeated values, so its size reaches 40000 only if no index was handed out twice
  // across the two threads.
  std::set<int> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  TStringList* inner = list.LockList();
  EXPECT_EQ(inner->Count(), 2 * kPerThread);
  for (int i : first) EXPECT_EQ((*inner)[i], "a");
  // The lock is re-entrant for the thread that holds it.
  EXPECT_EQ(list.Add("c"), 2 * kPerThread);
  list.UnlockList();
  TObject marker;
  // The index is 40001 because "c" took 40000 while the list was locked.
  EXPECT_EQ(list.AddObject("d", &marker), 2 * kPerThread + 1);
  EXPECT_EQ(list.LockList()->Objects(2 * kPerThread + 1), &marker);
  list.UnlockList();
}

}  // namespace
