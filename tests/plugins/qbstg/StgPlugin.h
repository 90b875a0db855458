// The storage library as a program meets it: loaded at run time, asked for
// its class factories through its export, and objects made by them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComBase.h"
#include "TestUtil.h"
#include "Variant.h"
#include "iQuorbBase.h"

namespace stgtest {

// Gives a test a storage file of its own through QUORB_STORAGE.
class StorageFixture : public ::testing::Test {
public:
  testutil::ScratchDir FDir;
  std::string FFile = FDir / "storage.db";
  testutil::ScopedEnv FEnv{"QUORB_STORAGE", FFile};
};

// The library's exports; the library is loaded on first use and stays.
TDllGetClassObject GetClassObject();
TDllCanUnloadNow CanUnloadNow();

// New objects of the library; null when it does not give one (no test
// failure, as child processes have no test to report to).
ComPtr<IQbComStorage> NewStorage();
ComPtr<IQbComLocks> NewLocks();

// A variant array 0..n-1 of variants.
Variant Values(const std::vector<Variant>& values);
// The texts of a variant array of texts.
std::vector<std::string> Texts(const Variant& array);

// The writes each WriteManyChild makes.
inline constexpr int WritesPerChild = 40;
// A child process's body, args: value name prefix, start file. Once the start
// file is there it writes its own values into one key and counts every write
// in a shared value under a named lock; 0 when all went well.
int WriteManyChild(const std::vector<std::string>& args);
// A child process's body, args: lock name, ready file. Takes the lock, writes
// the ready file and holds the lock until it is killed.
int HoldLockChild(const std::vector<std::string>& args);

// Runs SQL on a database file with SQLite itself, as another program would,
// and gives the first column of the last row ("" when none).
std::string Sql(const std::string& file, const std::string& sql);

// A storage opened on the default file, failing the test when it cannot.
ComPtr<IQbComStorage> OpenedStorage();
// WriteValuesEx/ReadValuesEx that must succeed (canCreate set).
void Write(IQbComStorage& storage, const std::string& key, const std::string& names, const Variant& values);
Variant Read(IQbComStorage& storage, const std::string& key, const std::string& names);
// The one value of that name, read as Read does; null when it gives no one.
Variant ReadOne(IQbComStorage& storage, const std::string& key, const std::string& name);
std::string LastError(IQbComStorage& storage);

// Same type, bounds and value; dates to the millisecond, the precision of
// their stored text.
bool Same(const Variant& a, const Variant& b);
// Reading the value V of \K fails with E_FAIL and a text that names the
// value, the store (store) and why.
void ExpectDamagedValue(const std::string& store, const std::string& why);
// Every variant type written through one storage of the default store and
// read back through another comes back as it was.
void ExpectEveryVariantTypeComesBack();
// Values whose stored form takes up to QbMaxValueBytes are stored and read
// back whole; a longer one is refused with a text that names the limit,
// leaves the value before it, and the storage goes on working.
void ExpectValuesUpToTheLimitAndNoLonger();

}  // namespace stgtest
