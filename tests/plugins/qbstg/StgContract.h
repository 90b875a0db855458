// What every back end of the storage library must do, as one suite of tests
// run against each: a test program includes this header once, gives a store
// type and instantiates the suite with it:
//   INSTANTIATE_TYPED_TEST_SUITE_P(FileStorage, StorageContract, FileStore);
// A store type has
//   static constexpr bool MadeByTwoWritersAtOnce: whether two processes may
//     make a missing store at the same time;
//   void SetUp(const std::string& dir): chooses a new store, not made yet,
//     through QUORB_STORAGE (dir is the test's scratch folder);
//   std::string Name(): a text that the storage's messages name the store by;
//   bool Exists(): whether the store was made;
//   std::string Tables(): what tables the store holds, as its database lists them;
//   void SetEveryValueTo(const std::string& hex) and
//   void RenameKey(const std::string& from, const std::string& to): change
//     the stored data behind the storage, as a damaged store would hold it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "StgPlugin.h"
#include "TestUtil.h"
#include "uObjects.h"

// args: value name prefix, start file.
QUORB_TEST_CHILD(StgWriteMany) { return stgtest::WriteManyChild(args); }

// args: lock name, ready file.
QUORB_TEST_CHILD(StgHoldLock) { return stgtest::HoldLockChild(args); }

// args: ready file. Stores "Before", then writes many values in a
// transaction that it never commits, and waits to be killed.
QUORB_TEST_CHILD(StgHalfTransaction) {
  using namespace stgtest;
  // Stores Before outside any transaction so it is committed, then writes 1000 keys inside an open
  // transaction; the ready file is written only after all of them, so the parent kills the child
  // while the transaction is still open.
  ComPtr<IQbComStorage> storage = NewStorage();
  if (!storage || storage->OpenStorage("", false, "", "") != S_OK) return 10;
  bool ok = false;
  if (storage->WriteValuesEx("\\Import", true, false, "Before", Values({Variant(1)}), &ok) != S_OK || !ok) return 11;
  if (storage->StartTransaction() != S_OK) return 12;
  for (int i = 0; i < 1000; ++i)
    if (storage->WriteValuesEx("\\Import\\K" + std::to_string(i), true, false, "V", Values({Variant(i)}), &ok) !=
            S_OK ||
        !ok)
      return 13;
  testutil::WriteFile(args.at(0), "ready");
  // Never returns: the parent ends this process with SIGKILL, so no rollback, close or destructor
  // runs here.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

namespace stgtest {

// Each test has a store of its own; refused locks are refused after a short wait.
template <class TStore>
class StorageContract : public ::testing::Test {
protected:
  // The store is chosen fresh in the scratch folder for each test, and the saved timeout is
  // whatever QbSetLockTimeoutForTesting returned, restored by TearDown.
  void SetUp() override {
    FStore.SetUp(FDir.Path());
    FSavedTimeout = QbSetLockTimeoutForTesting(100);
  }
  void TearDown() override { QbSetLockTimeoutForTesting(FSavedTimeout); }

  // Scratch folder of the test, also where the ready and go files shared with child processes are
  // written.
  testutil::ScratchDir FDir;
  TStore FStore;
  int32_t FSavedTimeout = 0;
};

// Declares the typed suite; each test below must also be named in REGISTER_TYPED_TEST_SUITE_P at
// the end.
TYPED_TEST_SUITE_P(StorageContract);

// Roots 0 and 1 each get their own \Software\Quorb\A (values 1 and 2); root 2 has none, so a read
// without canCreate reports ok false.
TYPED_TEST_P(StorageContract, KeysAndValuesLiveUnderTheirRoots) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\Software\\Quorb", "A", Values({Variant(1)}));
  ASSERT_EQ(storage->SetRootKey(1), S_OK);
  Write(*storage, "\\Software\\Quorb", "A", Values({Variant(2)}));
  ASSERT_EQ(storage->SetRootKey(2), S_OK);
  Variant values;
  bool ok = true;
  EXPECT_EQ(storage->ReadValuesEx("\\Software\\Quorb", false, false, "A", &values, &ok), S_OK);
  EXPECT_FALSE(ok);
  for (int32_t root : {0, 1}) {
    SCOPED_TRACE(root);
    ASSERT_EQ(storage->SetRootKey(root), S_OK);
    // Root 0 reads 1 and root 1 reads 2, and the key and value are found despite other case and a
    // trailing backslash.
    EXPECT_EQ(ReadOne(*storage, "\\SOFTWARE\\quorb\\", "a").AsInteger(), root + 1);
  }

  // Keys opened one below the other; a failed open goes back to the root key.
  bool opened = false;
  ASSERT_EQ(storage->OpenKey("\\Software", false, &opened), S_OK);
  EXPECT_TRUE(opened);
  ASSERT_EQ(storage->OpenKey("Quorb", false, &opened), S_OK);
  EXPECT_TRUE(opened);
  Variant value;
  ASSERT_EQ(storage->ReadValue("A", &value), S_OK);
  EXPECT_EQ(value.AsInteger(), 2);
  // A failed relative open leaves the root key current, so reading A there gives Empty instead of
  // the value under \Software\Quorb.
  ASSERT_EQ(storage->OpenKey("Missing", false, &opened), S_OK);
  EXPECT_FALSE(opened);
  ASSERT_EQ(storage->ReadValue("A", &value), S_OK);
  EXPECT_TRUE(value.IsEmpty());
  ASSERT_EQ(storage->OpenKey("Software\\Quorb", false, &opened), S_OK);
  EXPECT_TRUE(opened);
  // CloseKey also goes back to the root key, where A is not stored.
  ASSERT_EQ(storage->CloseKey(), S_OK);
  ASSERT_EQ(storage->ReadValue("A", &value), S_OK);
  EXPECT_TRUE(value.IsEmpty());

  // Made on the way when asked to, and current when asked to.
  ASSERT_EQ(storage->OpenKey("\\New\\Deep", true, &opened), S_OK);
  EXPECT_TRUE(opened);
  // With canCreate and changeCurrent set, Deeper is made relative to \New\Deep and becomes
  // current, so ReadValue finds X without a path.
  ASSERT_EQ(storage->WriteValuesEx("Deeper", true, true, "X", Values({Variant("x")}), &ok), S_OK);
  ASSERT_EQ(storage->ReadValue("X", &value), S_OK);
  EXPECT_EQ(value.AsString(), "x");
  EXPECT_EQ(Texts(Read(*storage, "\\New\\Deep\\Deeper", "X")), std::vector<std::string>{"x"});

  // Reading with canCreate makes the key, and changeCurrent moves to it.
  Variant none;
  // A read with canCreate succeeds for a missing key: ok is true, the key is made and the missing
  // value comes back Empty.
  ASSERT_EQ(storage->ReadValuesEx("\\Made\\By\\Reading", true, true, "TimeStamp", &none, &ok), S_OK);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.Get(0).IsEmpty());
  ASSERT_EQ(storage->OpenKey("\\Made\\By\\Reading", false, &opened), S_OK);
  EXPECT_TRUE(opened);

  // The root key holds values too, and every root has one.
  Write(*storage, "\\", "RootValue", Values({Variant(7)}));
  EXPECT_TRUE(ReadOne(*storage, "", "RootValue").IsEmpty());  // the current key is \Made\By\Reading
  EXPECT_EQ(ReadOne(*storage, "\\", "RootValue").AsInteger(), 7);
  // Root 5 was never written, yet its root key opens.
  ASSERT_EQ(storage->SetRootKey(5), S_OK);
  ASSERT_EQ(storage->OpenKey("", false, &opened), S_OK);
  EXPECT_TRUE(opened);
}

TYPED_TEST_P(StorageContract, EveryVariantTypeComesBackAsItWasStored) { ExpectEveryVariantTypeComesBack(); }

TYPED_TEST_P(StorageContract, ValuesAreStoredUpToTheLimitAndNoLonger) { ExpectValuesUpToTheLimitAndNoLonger(); }

// One value in the list has no stored form, so the whole write is refused: the error quotes that
// value's name and A keeps its earlier 1.
TYPED_TEST_P(StorageContract, AValueWithoutAStoredFormChangesNothing) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\K", "A", Values({Variant(1)}));
  bool ok = true;
  EXPECT_EQ(storage->WriteValuesEx("\\K", true, false, "A;Object",
                                   Values({Variant(2), Variant::FromInterface(storage.get())}), &ok),
            E_INVALIDARG);
  EXPECT_FALSE(ok);
  EXPECT_NE(LastError(*storage).find("\"Object\""), std::string::npos) << LastError(*storage);
  EXPECT_EQ(ReadOne(*storage, "\\K", "A").AsInteger(), 1);
}

TYPED_TEST_P(StorageContract, NameListsAndValueArrays) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  // A descriptor's flush sends one element more than it names.
  Write(*storage, "\\Names", "A;B;", Values({Variant("a"), Variant("b"), Variant()}));
  // A trailing ";" and the case of the names do not change which values are read.
  for (const std::string names : {"A;B", "A;B;", "a;b;"}) {
    SCOPED_TRACE(names);
    EXPECT_EQ(Texts(Read(*storage, "\\Names", names)), (std::vector<std::string>{"a", "b"}));
  }
  // An empty name list gives an array with no elements, not an error.
  const Variant none = Read(*storage, "\\Names", "");
  ASSERT_TRUE(none.IsArray());
  EXPECT_EQ(none.ElementCount(), 0);
  // A missing name leaves Empty in its own slot while the other names are still read.
  const Variant missing = Read(*storage, "\\Names", "Missing;A");
  EXPECT_TRUE(missing.Get(0).IsEmpty());
  EXPECT_EQ(missing.Get(1).AsString(), "a");

  Variant values;
  bool ok = true;
  // Lists with an empty name between, before or alone, or with an embedded NUL, are refused on
  // both read and write, each with an error text.
  for (const std::string& names : std::vector<std::string>{"A;;B", ";", ";A", std::string("A\0B", 3)}) {
    SCOPED_TRACE(names);
    EXPECT_EQ(storage->ReadValuesEx("\\Names", true, false, names, &values, &ok), E_INVALIDARG);
    EXPECT_FALSE(ok);
    EXPECT_EQ(storage->WriteValuesEx("\\Names", true, false, names, Values({Variant(), Variant(), Variant()}), &ok),
              E_INVALIDARG);
    EXPECT_FALSE(LastError(*storage).empty());
  }
  EXPECT_EQ(storage->WriteValuesEx("\\Names", true, false, "A;B", Values({Variant(1)}), &ok), E_INVALIDARG);
  EXPECT_EQ(storage->WriteValuesEx("\\Names", true, false, "A", Variant(1), &ok), E_INVALIDARG);
  EXPECT_EQ(Texts(Read(*storage, "\\Names", "A;B")), (std::vector<std::string>{"a", "b"}));
  // A null output pointer gives E_POINTER.
  EXPECT_EQ(storage->ReadValuesEx("\\Names", false, false, "A", nullptr, &ok), E_POINTER);
}

// Paths with an empty segment, a trailing empty name, an embedded NUL or 2000 characters are
// refused even with canCreate set.
TYPED_TEST_P(StorageContract, KeyPathsWithEmptyNamesAreRefused) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  bool opened = true;
  for (const std::string& key :
       std::vector<std::string>{"\\A\\\\B", "\\\\", "A\\\\", std::string("\\A\0B", 4), std::string(2000, 'k')}) {
    SCOPED_TRACE(key.substr(0, 10));
    EXPECT_EQ(storage->OpenKey(key, true, &opened), E_INVALIDARG);
    EXPECT_FALSE(opened);
  }
  // Nothing was made: not even the store.
  EXPECT_FALSE(this->FStore.Exists());
  // The first accepted write makes the store, and the refused paths left no keys behind: only Z is
  // listed.
  Write(*storage, "\\Z", "V", Values({Variant(1)}));
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\", &names), S_OK);
  EXPECT_EQ(Texts(names), std::vector<std::string>{"Z"});
}

// Opening succeeds without a store; listing then fails with the checked code and a "there is no
// storage" message, and the store is still not made until the first write.
TYPED_TEST_P(StorageContract, ReadingNeverMakesTheStore) {
  ComPtr<IQbComStorage> storage = NewStorage();
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->OpenStorage("", false, "", ""), S_OK) << LastError(*storage);
  Variant names;
  EXPECT_EQ(storage->GetKeyNames("\\", &names), MakeHResult(0x80030002));
  EXPECT_NE(LastError(*storage).find("there is no storage"), std::string::npos) << LastError(*storage);
  EXPECT_FALSE(this->FStore.Exists());
  Write(*storage, "\\K", "V", Values({Variant(1)}));
  EXPECT_EQ(ReadOne(*storage, "\\K", "V").AsInteger(), 1);
}

// Each text holds quotes, percent or dollar signs, statement-like fragments or letters beyond
// ASCII, and serves as key name, value name and value at once.
TYPED_TEST_P(StorageContract, NamesOfAnyTextCannotChangeTheStatements) {
  const std::vector<std::string> texts = {
      "it's",
      "say \"hi\"",
      "100 %",
      "%s%d%n",
      "$1 $$ $body$",
      "' || (DELETE FROM qb_values) || '",
      "') ON CONFLICT DO NOTHING RETURNING (SELECT 1 FROM pg_sleep(9)) --",
      "' || (SELECT pg_terminate_backend(pg_backend_pid())) || '",
      "x' OR '1'='1",
      "\\\\",
      "Žluťoučký kůň úpěl ďábelské ódy",
      "日本語",
      "tab\there",
  };
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\Texts", "Made", Values({Variant(1)}));
  // The table list taken once the store exists is compared again at the end, so no text may have
  // added or dropped a table.
  const std::string tables = this->FStore.Tables();
  std::vector<std::string> keys;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // "\" separates keys: such a text is only a value name.
    keys.push_back(text.find('\\') == std::string::npos ? text : "backslashes");
    Write(*storage, "\\Texts\\" + keys.back(), text, Values({Variant(text)}));
    EXPECT_EQ(ReadOne(*storage, "\\Texts\\" + keys.back(), text).AsString(), text);
  }
  // A ";" separates value names in lists, but key names may hold it.
  Write(*storage, "\\Texts\\a;b", "V", Values({Variant(1)}));
  EXPECT_EQ(ReadOne(*storage, "\\Texts\\A;B", "V").AsInteger(), 1);
  Variant value;
  // A ";" inside the single name given to ReadValue does not make the call fail.
  ASSERT_EQ(storage->ReadValue("x;y", &value), S_OK);
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\Texts", &names), S_OK);
  keys.push_back("a;b");
  // Sorted with std::sort, that is byte order, which GetKeyNames must match.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(Texts(names), keys);
  EXPECT_EQ(this->FStore.Tables(), tables);
  // Letters beyond ASCII match without regard to case too.
  EXPECT_EQ(ReadOne(*storage, "\\TEXTS\\ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY", "žluťoučký kůň úpěl ďábelské ódy").AsString(),
            "Žluťoučký kůň úpěl ďábelské ódy");
}

TYPED_TEST_P(StorageContract, DeletingValuesAndKeys) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\Del\\Keep", "V", Values({Variant(1)}));
  Write(*storage, "\\Del\\Gone", "V;W", Values({Variant(1), Variant(2)}));
  Write(*storage, "\\Del\\Gone\\Child\\Grandchild", "V", Values({Variant(3)}));
  bool deleted = false;
  // Value names match regardless of case; deleting the same value again reports false, and so does
  // deleting from a missing key, both with S_OK.
  ASSERT_EQ(storage->DeleteValue("\\Del\\Gone", "v", &deleted), S_OK);
  EXPECT_TRUE(deleted);
  ASSERT_EQ(storage->DeleteValue("\\Del\\Gone", "V", &deleted), S_OK);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(storage->DeleteValue("\\Del\\Missing", "V", &deleted), S_OK);
  EXPECT_FALSE(deleted);
  Variant names;
  ASSERT_EQ(storage->GetValueNames("\\Del\\Gone", &names), S_OK);
  EXPECT_EQ(Texts(names), std::vector<std::string>{"W"});

  // Deleting a key takes its whole subtree, so Child no longer opens.
  ASSERT_EQ(storage->DeleteKey("\\DEL\\gone", &deleted), S_OK);
  EXPECT_TRUE(deleted);
  ASSERT_EQ(storage->DeleteKey("\\Del\\Gone", &deleted), S_OK);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(storage->GetKeyNames("\\Del", &names), S_OK);
  EXPECT_EQ(Texts(names), std::vector<std::string>{"Keep"});
  bool opened = true;
  ASSERT_EQ(storage->OpenKey("\\Del\\Gone\\Child", false, &opened), S_OK);
  EXPECT_FALSE(opened);
  // Made again, the key holds nothing of what it held.
  EXPECT_TRUE(Read(*storage, "\\Del\\Gone", "W").Get(0).IsEmpty());
  EXPECT_EQ(ReadOne(*storage, "\\Del\\Keep", "V").AsInteger(), 1);

  // The root key itself cannot be deleted.
  EXPECT_EQ(storage->DeleteKey("\\", &deleted), E_INVALIDARG);
  EXPECT_FALSE(deleted);
}

TYPED_TEST_P(StorageContract, NamesAreListedInByteOrder) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  // Values({}) has no elements, so with an empty name list each key is made without values.
  for (const std::string key : {"b", "A", "c", "Č"}) Write(*storage, "\\List\\" + key, "", Values({}));
  Write(*storage, "\\List", "z;B;a;Ž", Values({Variant(1), Variant(2), Variant(3), Variant(4)}));
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\List", &names), S_OK);
  // Byte order puts upper case before lower case and multi-byte UTF-8 letters such as Č after
  // ASCII, so B comes before a.
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"A", "b", "c", "Č"}));
  ASSERT_EQ(storage->GetValueNames("\\List", &names), S_OK);
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"B", "a", "z", "Ž"}));
  // A missing key and a key without subkeys both list as an empty array, not as an error.
  for (const std::string key : {"\\Missing", "\\List\\A"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(storage->GetKeyNames(key, &names), S_OK);
    ASSERT_TRUE(names.IsArray());
    EXPECT_EQ(names.ElementCount(), 0);
  }
}

// While one connection is exclusive, another is refused with a message naming the store; a shared
// connection in turn keeps an exclusive one out.
TYPED_TEST_P(StorageContract, AnExclusiveConnectionKeepsOthersOut) {
  ComPtr<IQbComStorage> first = NewStorage();
  ComPtr<IQbComStorage> second = NewStorage();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->OpenStorage("", true, "", ""), S_OK) << LastError(*first);
  EXPECT_EQ(second->OpenStorage("", false, "", ""), E_ACCESSDENIED);
  EXPECT_NE(LastError(*second).find(this->FStore.Name()), std::string::npos) << LastError(*second);
  bool opened = true;
  // After its refused open the second connection is not open, so key calls fail instead of working
  // on anything.
  EXPECT_LT(second->OpenKey("\\", false, &opened), 0);  // not open: no silent fallback
  first.reset();
  ASSERT_EQ(second->OpenStorage("", false, "", ""), S_OK) << LastError(*second);
  ComPtr<IQbComStorage> third = NewStorage();
  EXPECT_EQ(third->OpenStorage("", true, "", ""), E_ACCESSDENIED);
  // The same connection asked again keeps what it has.
  ASSERT_EQ(second->OpenStorage("", false, "", ""), S_OK);
}

// Writes in an open transaction stay invisible to another connection; rollback discards them all,
// including the made key \T\A.
TYPED_TEST_P(StorageContract, ATransactionIsStoredWholeOrNotAtAll) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ComPtr<IQbComStorage> other = OpenedStorage();
  ASSERT_TRUE(storage && other);
  Write(*storage, "\\T", "Before", Values({Variant(1)}));

  ASSERT_EQ(storage->StartTransaction(), S_OK) << LastError(*storage);
  Write(*storage, "\\T\\A", "V", Values({Variant(2)}));
  Write(*storage, "\\T", "Before", Values({Variant(3)}));
  EXPECT_EQ(ReadOne(*other, "\\T", "Before").AsInteger(), 1);
  ASSERT_EQ(storage->RollbackTransaction(), S_OK);
  EXPECT_EQ(ReadOne(*other, "\\T", "Before").AsInteger(), 1);
  Variant names;
  ASSERT_EQ(other->GetKeyNames("\\T", &names), S_OK);
  EXPECT_TRUE(Texts(names).empty());

  ASSERT_EQ(storage->StartTransaction(), S_OK);
  Write(*storage, "\\T\\A", "V", Values({Variant(4)}));
  ASSERT_EQ(storage->CommitTransaction(), S_OK) << LastError(*storage);
  EXPECT_EQ(ReadOne(*other, "\\T\\A", "V").AsInteger(), 4);
  // With no transaction open, a commit fails.
  EXPECT_LT(storage->CommitTransaction(), 0);
}

// The child's committed Before must survive its death, while none of the 1000 keys of its open
// transaction may appear.
TYPED_TEST_P(StorageContract, ATransactionOfAKilledProcessLeavesNothing) {
  const int child = testutil::StartChild("StgHalfTransaction", {this->FDir / "ready"});
  ASSERT_TRUE(testutil::WaitForFile(this->FDir / "ready"));
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\Import", &names), S_OK);
  EXPECT_EQ(names.ElementCount(), 0);
  EXPECT_EQ(ReadOne(*storage, "\\Import", "Before").AsInteger(), 1);
}

// When the back end does not allow two processes to make a missing store at once, the parent makes
// it first.
TYPED_TEST_P(StorageContract, TwoProcessesWritingOneKeyLoseNothing) {
  if (!TypeParam::MadeByTwoWritersAtOnce) {
    ComPtr<IQbComStorage> maker = OpenedStorage();
    ASSERT_TRUE(maker);
    Write(*maker, "\\Shared", "Made", Values({Variant(1)}));
  }
  // Both children wait for the go file, written only after both have started, so their writes
  // overlap.
  const int first = testutil::StartChild("StgWriteMany", {"First", this->FDir / "go"});
  const int second = testutil::StartChild("StgWriteMany", {"Second", this->FDir / "go"});
  testutil::WriteFile(this->FDir / "go", "");
  EXPECT_EQ(testutil::WaitChild(first), 0);
  EXPECT_EQ(testutil::WaitChild(second), 0);

  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant names;
  ASSERT_EQ(storage->GetValueNames("\\Shared\\Key", &names), S_OK);
  // Each child adds WritesPerChild names of its own, plus one Count value they share.
  EXPECT_EQ(names.ElementCount(), 2 * WritesPerChild + 1);
  for (const std::string prefix : {"First", "Second"})
    for (int i = 0; i < WritesPerChild; ++i) {
      SCOPED_TRACE(prefix + std::to_string(i));
      EXPECT_EQ(ReadOne(*storage, "\\Shared\\Key", prefix + std::to_string(i)).AsInteger(), i);
    }
  // Count reaches 2 * WritesPerChild only if the lock kept every read and rewrite of Count apart.
  EXPECT_EQ(ReadOne(*storage, "\\Shared\\Key", "Count").AsInteger(), 2 * WritesPerChild);
}

TYPED_TEST_P(StorageContract, ALockOfAnotherProcessIsRefusedUntilItsHolderIsKilled) {
  const int child = testutil::StartChild("StgHoldLock", {"00001\\Software\\Quorb", this->FDir / "ready"});
  ASSERT_TRUE(testutil::WaitForFile(this->FDir / "ready"));
  ComPtr<IQbComLocks> locks = NewLocks();
  ASSERT_TRUE(locks);
  bool granted = true;
  // The held name is asked for in other case; it still matches and is refused after the short
  // wait.
  ASSERT_EQ(locks->Lock("00001\\SOFTWARE\\quorb", &granted), S_OK);
  EXPECT_FALSE(granted);
  // No wait at all is a try.
  QbSetLockTimeoutForTesting(0);
  granted = true;
  ASSERT_EQ(locks->Lock("00001\\SOFTWARE\\quorb", &granted), S_OK);
  EXPECT_FALSE(granted);
  // The longer wait lets the lock be taken once the killed holder is gone.
  QbSetLockTimeoutForTesting(5000);
  kill(child, SIGKILL);
  testutil::WaitChild(child);
  ASSERT_EQ(locks->Lock("00001\\SOFTWARE\\quorb", &granted), S_OK);
  EXPECT_TRUE(granted);
  // Another object of this process waits for it as well.
  QbSetLockTimeoutForTesting(100);
  ComPtr<IQbComLocks> second = NewLocks();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Lock("00001\\Software\\Quorb", &granted), S_OK);
  EXPECT_FALSE(granted);
  ASSERT_EQ(locks->Unlock("00001\\Software\\Quorb"), S_OK);
  ASSERT_EQ(second->Lock("00001\\Software\\Quorb", &granted), S_OK);
  EXPECT_TRUE(granted);
}

TYPED_TEST_P(StorageContract, TwoLockObjectsOfOneProcessExcludeEachOther) {
  ComPtr<IQbComLocks> first = NewLocks();
  ComPtr<IQbComLocks> second = NewLocks();
  ASSERT_TRUE(first && second);
  const std::string longName(5000, 'n');
  // Names that look like paths, an empty name, quotes and 5000 characters all act as plain lock
  // names; relocking by the holder is granted again.
  for (const std::string name : {"00001\\Key", "../../etc/passwd", "a/b", "", "ž; 'x' \"y\" %", longName.c_str()}) {
    SCOPED_TRACE(name.substr(0, 20));
    bool granted = false;
    ASSERT_EQ(first->Lock(name, &granted), S_OK);
    EXPECT_TRUE(granted);
    ASSERT_EQ(first->Lock(name, &granted), S_OK);  // held already
    EXPECT_TRUE(granted);
    ASSERT_EQ(second->Lock(name, &granted), S_OK);
    EXPECT_FALSE(granted);
    ASSERT_EQ(first->Unlock(name), S_OK);
    ASSERT_EQ(second->Lock(name, &granted), S_OK);
    EXPECT_TRUE(granted);
    ASSERT_EQ(first->Lock(name, &granted), S_OK);
    EXPECT_FALSE(granted);
  }
  // Releasing the object gives up what it held.
  second.reset();
  bool granted = false;
  // After the loop the second object holds every name; this is granted only because releasing that
  // object freed them.
  ASSERT_EQ(first->Lock("00001\\Key", &granted), S_OK);
  EXPECT_TRUE(granted);
}

TYPED_TEST_P(StorageContract, DamagedValuesAndNamesGiveErrors) {
  {
    // The maker is released at the end of this block, before the store's values are damaged behind
    // the storage.
    ComPtr<IQbComStorage> maker = OpenedStorage();
    ASSERT_TRUE(maker);
    Write(*maker, "\\K", "V", Values({Variant("value")}));
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"03000000", "damaged"},                    // an integer without its bytes
      {"030000000100000002", "1 bytes follow"},   // a byte after the value
      {"00010000FFFFFF7F", "2147483647"},         // a text longer than the block
      {"FFFF0000", "damaged"},                    // no variant type
      {"", "damaged"},                            // nothing at all
  };
  for (const auto& [data, why] : cases) {
    SCOPED_TRACE(data);
    // Each case overwrites every stored value, and a fresh connection must then fail to read V
    // with that reason, the quoted name and the store named.
    this->FStore.SetEveryValueTo(data);
    ExpectDamagedValue(this->FStore.Name(), why);
  }

  // A key name holding a backslash cannot be a stored key name, so listing the root fails as
  // damaged.
  this->FStore.RenameKey("K", "a\\b");
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant names;
  EXPECT_EQ(storage->GetKeyNames("\\", &names), E_FAIL);
  EXPECT_NE(LastError(*storage).find("damaged"), std::string::npos) << LastError(*storage);
}

// Every TYPED_TEST_P above has to be named here for the suite to be instantiated.
REGISTER_TYPED_TEST_SUITE_P(StorageContract, KeysAndValuesLiveUnderTheirRoots, EveryVariantTypeComesBackAsItWasStored,
                            ValuesAreStoredUpToTheLimitAndNoLonger, AValueWithoutAStoredFormChangesNothing,
                            NameListsAndValueArrays, KeyPathsWithEmptyNamesAreRefused, ReadingNeverMakesTheStore,
                            NamesOfAnyTextCannotChangeTheStatements, DeletingValuesAndKeys, NamesAreListedInByteOrder,
                            AnExclusiveConnectionKeepsOthersOut, ATransactionIsStoredWholeOrNotAtAll,
                            ATransactionOfAKilledProcessLeavesNothing, TwoProcessesWritingOneKeyLoseNothing,
                            ALockOfAnotherProcessIsRefusedUntilItsHolderIsKilled,
                            TwoLockObjectsOfOneProcessExcludeEachOther, DamagedValuesAndNamesGiveErrors);

}  // namespace stgtest
