/*
 * Tests the list factories, the debug manager's starting state and fixed interface identities.
 * Counted moves a caller's counter up and down with its own lifetime, so a test can see which
 * containers delete their items.
 */
#include <gtest/gtest.h>

#include <memory>

#include "iQuorbBase.h"
#include "uClasses.h"
#include "uFunc.h"

namespace {

class Counted : public TObject {
public:
  // Keeps a reference to the caller's counter, so the counter must outlive every Counted made with
  // it.
  explicit Counted(int& alive) : FAlive(alive) { ++FAlive; }
  ~Counted() override { --FAlive; }

private:
  int& FAlive;
};

TEST(uClasses, FactoriesOwnOnlyWhatTheySay) {
  int alive = 0;
  // a and b live on the stack, so the count staying at 2 after the block shows that TStringList
  // and TList only point at their items.
  Counted a(alive), b(alive);
  {
    std::unique_ptr<TStringList> strings(QbCreateTStringList());
    strings->AddObject("a", &a);
    strings->Add("a");  // duplicates allowed, unsorted
    EXPECT_EQ(strings->Count(), 2);
    std::unique_ptr<TList> list(QbCreateTList());
    list->Add(&b);
  }
  EXPECT_EQ(alive, 2);  // neither list freed its items
  {
    // Unlike the two lists above, TObjectList deletes its items when it is destroyed, so the count
    // falls from 4 back to 2.
    std::unique_ptr<TObjectList> owning(QbCreateTObjectList());
    owning->Add(new Counted(alive));
    owning->Add(new Counted(alive));
    EXPECT_EQ(alive, 4);
  }
  EXPECT_EQ(alive, 2);
}

TEST(uClasses, DebugManagerLivesWithTheUnits) {
  ASSERT_NE(QbDbgManager(), nullptr);
  EXPECT_EQ(QbDbgManager()->Counter, 0);
  EXPECT_FALSE(QbDbgManager()->Active);
}

TEST(uClasses, InterfaceIdentities) {
  // Only the length of the packed identity is checked here, not its content.
  EXPECT_EQ(QbPackGUID(IQbComStorage::Iid).size(), 26u);
  EXPECT_EQ(GUIDToString(IID_IQbComLocks), "{D3CDE403-4967-11D1-BB67-0020AFF92537}");
  EXPECT_EQ(GUIDToString(CLSID_QbComStorage), "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}");
}

}  // namespace
