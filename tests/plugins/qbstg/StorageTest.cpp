#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DateTime.h"
#include "StgPlugin.h"
#include "TestUtil.h"

using namespace platform;
using namespace stgtest;

namespace {

// Each test keeps its storage in a folder of its own.
class StorageTest : public StorageFixture {};

Variant ReadOne(IQbComStorage& storage, const std::string& key, const std::string& name) {
  const Variant values = Read(storage, key, name);
  return values.IsArray() && values.ElementCount() == 1 ? values.Get(0) : Variant::Null();
}

}  // namespace

TEST_F(StorageTest, KeysAndValuesLiveUnderTheirRoots) {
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
  ASSERT_EQ(storage->OpenKey("Missing", false, &opened), S_OK);
  EXPECT_FALSE(opened);
  ASSERT_EQ(storage->ReadValue("A", &value), S_OK);
  EXPECT_TRUE(value.IsEmpty());
  ASSERT_EQ(storage->OpenKey("Software\\Quorb", false, &opened), S_OK);
  EXPECT_TRUE(opened);
  ASSERT_EQ(storage->CloseKey(), S_OK);
  ASSERT_EQ(storage->ReadValue("A", &value), S_OK);
  EXPECT_TRUE(value.IsEmpty());

  // Made on the way when asked to, and current when asked to.
  ASSERT_EQ(storage->OpenKey("\\New\\Deep", true, &opened), S_OK);
  EXPECT_TRUE(opened);
  ASSERT_EQ(storage->WriteValuesEx("Deeper", true, true, "X", Values({Variant("x")}), &ok), S_OK);
  ASSERT_EQ(storage->ReadValue("X", &value), S_OK);
  EXPECT_EQ(value.AsString(), "x");
  EXPECT_EQ(Texts(Read(*storage, "\\New\\Deep\\Deeper", "X")), std::vector<std::string>{"x"});

  // Reading with canCreate makes the key, and changeCurrent moves to it.
  Variant none;
  ASSERT_EQ(storage->ReadValuesEx("\\Made\\By\\Reading", true, true, "TimeStamp", &none, &ok), S_OK);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.Get(0).IsEmpty());
  ASSERT_EQ(storage->OpenKey("\\Made\\By\\Reading", false, &opened), S_OK);
  EXPECT_TRUE(opened);

  // The root key holds values too, and every root has one.
  Write(*storage, "\\", "RootValue", Values({Variant(7)}));
  EXPECT_TRUE(ReadOne(*storage, "", "RootValue").IsEmpty());  // the current key is \Made\By\Reading
  EXPECT_EQ(ReadOne(*storage, "\\", "RootValue").AsInteger(), 7);
  ASSERT_EQ(storage->SetRootKey(5), S_OK);
  ASSERT_EQ(storage->OpenKey("", false, &opened), S_OK);
  EXPECT_TRUE(opened);
}

TEST_F(StorageTest, EveryVariantTypeComesBackAsItWasStored) {
  ExpectEveryVariantTypeComesBack();
}

TEST_F(StorageTest, ValuesAreStoredUpToTheLimitAndNoLonger) {
  ExpectValuesUpToTheLimitAndNoLonger();
}

TEST_F(StorageTest, AValueWithoutAStoredFormChangesNothing) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\K", "A", Values({Variant(1)}));
  bool ok = true;
  EXPECT_EQ(storage->WriteValuesEx("\\K", true, false, "A;Object", Values({Variant(2), Variant::FromInterface(storage.get())}),
                                   &ok),
            E_INVALIDARG);
  EXPECT_FALSE(ok);
  EXPECT_NE(LastError(*storage).find("\"Object\""), std::string::npos) << LastError(*storage);
  EXPECT_EQ(ReadOne(*storage, "\\K", "A").AsInteger(), 1);
}

TEST_F(StorageTest, NameListsAndValueArrays) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  // A descriptor's flush sends one element more than it names.
  Write(*storage, "\\Names", "A;B;", Values({Variant("a"), Variant("b"), Variant()}));
  for (const std::string names : {"A;B", "A;B;", "a;b;"}) {
    SCOPED_TRACE(names);
    EXPECT_EQ(Texts(Read(*storage, "\\Names", names)), (std::vector<std::string>{"a", "b"}));
  }
  const Variant none = Read(*storage, "\\Names", "");
  ASSERT_TRUE(none.IsArray());
  EXPECT_EQ(none.ElementCount(), 0);
  const Variant missing = Read(*storage, "\\Names", "Missing;A");
  EXPECT_TRUE(missing.Get(0).IsEmpty());
  EXPECT_EQ(missing.Get(1).AsString(), "a");

  Variant values;
  bool ok = true;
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
  EXPECT_EQ(storage->ReadValuesEx("\\Names", false, false, "A", nullptr, &ok), E_POINTER);
}

TEST_F(StorageTest, KeyPathsWithEmptyNamesAreRefused) {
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
  EXPECT_FALSE(testutil::Exists(FFile));
  Write(*storage, "\\Z", "V", Values({Variant(1)}));
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\", &names), S_OK);
  EXPECT_EQ(Texts(names), std::vector<std::string>{"Z"});
}

TEST_F(StorageTest, NamesOfAnyTextCannotChangeTheStatements) {
  const std::vector<std::string> texts = {
      "it's",
      "say \"hi\"",
      "100 %",
      "%s%d%n",
      "' || (DELETE FROM qb_values) || '",
      "x' OR '1'='1",
      "Žluťoučký kůň úpěl ďábelské ódy",
      "日本語",
      "tab\there",
  };
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Write(*storage, "\\Texts\\" + text, text, Values({Variant(text)}));
    EXPECT_EQ(ReadOne(*storage, "\\Texts\\" + text, text).AsString(), text);
  }
  // A ";" separates value names in lists, but key names may hold it.
  Write(*storage, "\\Texts\\a;b", "V", Values({Variant(1)}));
  EXPECT_EQ(ReadOne(*storage, "\\Texts\\A;B", "V").AsInteger(), 1);
  Variant value;
  ASSERT_EQ(storage->ReadValue("x;y", &value), S_OK);
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\Texts", &names), S_OK);
  std::vector<std::string> sorted = texts;
  sorted.push_back("a;b");
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Texts(names), sorted);
  // Letters beyond ASCII match without regard to case too.
  EXPECT_EQ(ReadOne(*storage, "\\TEXTS\\ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY", "žluťoučký kůň úpěl ďábelské ódy").AsString(),
            texts[6]);
}

TEST_F(StorageTest, DeletingValuesAndKeys) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\Del\\Keep", "V", Values({Variant(1)}));
  Write(*storage, "\\Del\\Gone", "V;W", Values({Variant(1), Variant(2)}));
  Write(*storage, "\\Del\\Gone\\Child\\Grandchild", "V", Values({Variant(3)}));
  bool deleted = false;
  ASSERT_EQ(storage->DeleteValue("\\Del\\Gone", "v", &deleted), S_OK);
  EXPECT_TRUE(deleted);
  ASSERT_EQ(storage->DeleteValue("\\Del\\Gone", "V", &deleted), S_OK);
  EXPECT_FALSE(deleted);
  ASSERT_EQ(storage->DeleteValue("\\Del\\Missing", "V", &deleted), S_OK);
  EXPECT_FALSE(deleted);
  Variant names;
  ASSERT_EQ(storage->GetValueNames("\\Del\\Gone", &names), S_OK);
  EXPECT_EQ(Texts(names), std::vector<std::string>{"W"});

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

  EXPECT_EQ(storage->DeleteKey("\\", &deleted), E_INVALIDARG);
  EXPECT_FALSE(deleted);
}

TEST_F(StorageTest, NamesAreListedInByteOrder) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  for (const std::string key : {"b", "A", "c", "Č"}) Write(*storage, "\\List\\" + key, "", Values({}));
  Write(*storage, "\\List", "z;B;a", Values({Variant(1), Variant(2), Variant(3)}));
  Variant names;
  ASSERT_EQ(storage->GetKeyNames("\\List", &names), S_OK);
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"A", "b", "c", "Č"}));
  ASSERT_EQ(storage->GetValueNames("\\List", &names), S_OK);
  EXPECT_EQ(Texts(names), (std::vector<std::string>{"B", "a", "z"}));
  for (const std::string key : {"\\Missing", "\\List\\A"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(storage->GetKeyNames(key, &names), S_OK);
    ASSERT_TRUE(names.IsArray());
    EXPECT_EQ(names.ElementCount(), 0);
  }
}

TEST_F(StorageTest, LibraryCanBeUnloadedOnlyWhenNothingIsAlive) {
  TDllCanUnloadNow canUnload = CanUnloadNow();
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_OK);
  ComPtr<IQbClassFactory> factory;
  ASSERT_EQ(GetClassObject()(CLSID_QbComLocks, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  ComPtr<IQbComLocks> locks;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IQbComLocks, locks.ReleaseAndGetVoidAddress()), S_OK);
  ASSERT_EQ(factory->LockServer(true), S_OK);
  factory.reset();
  EXPECT_EQ(canUnload(), S_FALSE);
  locks.reset();
  EXPECT_EQ(canUnload(), S_FALSE);
  ComPtr<IQbClassFactory> again;
  ASSERT_EQ(GetClassObject()(CLSID_QbComStorage, IID_IQbClassFactory, again.ReleaseAndGetVoidAddress()), S_OK);
  ASSERT_EQ(again->LockServer(false), S_OK);
  again.reset();
  EXPECT_EQ(canUnload(), S_OK);

  // What the library does not serve.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetClassObject()(IID_IQbComStorage, IID_IQbClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(GetClassObject()(CLSID_QbComStorage, IID_IQbClassFactory, again.ReleaseAndGetVoidAddress()), S_OK);
  EXPECT_EQ(again->CreateInstance(nullptr, IID_IQbComLocks, &object), E_NOINTERFACE);
  EXPECT_EQ(again->CreateInstance(again.get(), IID_IQbComStorage, &object), CLASS_E_NOAGGREGATION);
  again.reset();
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(StorageTest, TheFileIsChosenByNameVariableOrDefault) {
  ComPtr<IQbComStorage> storage = NewStorage();
  ASSERT_TRUE(storage);
  const std::string named = FDir / "named/other.db";
  ASSERT_EQ(storage->OpenStorage(named, false, "", ""), S_OK) << LastError(*storage);
  Write(*storage, "\\Where", "File", Values({Variant("named")}));
  EXPECT_TRUE(testutil::Exists(named));
  EXPECT_FALSE(testutil::Exists(FFile));
  ASSERT_EQ(storage->OpenStorage("", false, "", ""), S_OK) << LastError(*storage);
  // Reading never makes a store: a missing one is an error naming its file.
  bool opened = true;
  EXPECT_LT(storage->OpenKey("\\Where", false, &opened), 0);
  EXPECT_NE(LastError(*storage).find(FFile + ": there is no storage"), std::string::npos) << LastError(*storage);
  Variant names;
  EXPECT_LT(storage->GetKeyNames("\\", &names), 0);
  EXPECT_FALSE(testutil::Exists(FFile));
  EXPECT_TRUE(ReadOne(*storage, "\\Where", "File").IsEmpty());  // with canCreate: a write
  EXPECT_TRUE(testutil::Exists(FFile));

  struct TCase {
    std::optional<std::string> Data, Home;
    std::string Expected;
  };
  for (const TCase& c : {TCase{FDir / "data", FDir / "home", FDir / "data/quorb/storage.db"},
                         TCase{std::nullopt, FDir / "home", FDir / "home/.local/share/quorb/storage.db"},
                         TCase{"relative", FDir / "home2", FDir / "home2/.local/share/quorb/storage.db"}}) {
    SCOPED_TRACE(c.Expected);
    testutil::ScopedEnv env({{"QUORB_STORAGE", std::nullopt}, {"XDG_DATA_HOME", c.Data}, {"HOME", c.Home}});
    ComPtr<IQbComStorage> byDefault = OpenedStorage();
    ASSERT_TRUE(byDefault);
    Write(*byDefault, "\\Where", "File", Values({Variant("default")}));
    EXPECT_TRUE(testutil::Exists(c.Expected));
    struct stat st;
    ASSERT_EQ(stat(std::filesystem::path(c.Expected).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(StorageTest, AnExclusiveConnectionKeepsOthersOut) {
  ComPtr<IQbComStorage> first = NewStorage();
  ComPtr<IQbComStorage> second = NewStorage();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->OpenStorage("", true, "", ""), S_OK) << LastError(*first);
  EXPECT_EQ(second->OpenStorage("", false, "", ""), E_ACCESSDENIED);
  EXPECT_NE(LastError(*second).find(FFile), std::string::npos) << LastError(*second);
  bool opened = true;
  EXPECT_LT(second->OpenKey("\\", false, &opened), 0);  // not open: no silent fallback
  first.reset();
  ASSERT_EQ(second->OpenStorage("", false, "", ""), S_OK) << LastError(*second);
  ComPtr<IQbComStorage> third = NewStorage();
  EXPECT_EQ(third->OpenStorage("", true, "", ""), E_ACCESSDENIED);
  // The same connection asked again keeps what it has.
  ASSERT_EQ(second->OpenStorage("", false, "", ""), S_OK);
}
