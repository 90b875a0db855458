/*
 * Loads the storage plugin once and makes storage and lock objects through its class factory.
 * Small wrappers build and read variant arrays, and they turn failed calls into test failures that
 * carry the storage's last error text. Same compares variants by type and value. The bodies of the
 * shared contract tests live here, as do the child-process bodies, which return a distinct nonzero
 * code for each failed step and 0 on success. Sql runs statements directly on an SQLite file.
 */
#include "StgPlugin.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "DateTime.h"
#include "SuperStream.h"

namespace stgtest {

namespace {

// A function-local static runs the loader once; a failed dlopen records a failure with dlerror's
// text and aborts, since no test can go on without the plugin.
void* Library() {
  static void* library = [] {
    void* handle = dlopen(QUORB_STG_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << dlerror();
      std::abort();
    }
    return handle;
  }();
  return library;
}

// Gets a class factory from the library's class object and has it make an object of interface I;
// when the factory cannot be got, the returned pointer stays empty, which callers test.
template <class I>
ComPtr<I> NewObject(const GUID& clsid) {
  ComPtr<IQbClassFactory> factory;
  ComPtr<I> object;
  if (GetClassObject()(clsid, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress()) == S_OK)
    factory->CreateInstance(nullptr, I::Iid, object.ReleaseAndGetVoidAddress());
  return object;
}

}  // namespace

TDllGetClassObject GetClassObject() {
  return reinterpret_cast<TDllGetClassObject>(dlsym(Library(), DllGetClassObjectName));
}

TDllCanUnloadNow CanUnloadNow() {
  return reinterpret_cast<TDllCanUnloadNow>(dlsym(Library(), DllCanUnloadNowName));
}

ComPtr<IQbComStorage> NewStorage() { return NewObject<IQbComStorage>(CLSID_QbComStorage); }

ComPtr<IQbComLocks> NewLocks() { return NewObject<IQbComLocks>(CLSID_QbComLocks); }

// Builds a zero-based array: three values give bounds 0 to 2, and an empty list gives bounds 0 to
// -1, that is no elements.
Variant Values(const std::vector<Variant>& values) {
  Variant array = Variant::ArrayCreate(0, static_cast<int32_t>(values.size()) - 1, varVariant);
  for (std::size_t i = 0; i < values.size(); ++i) array.Put(static_cast<int32_t>(i), values[i]);
  return array;
}

// Walks the first dimension between its own bounds, so arrays not starting at 0 are read whole.
std::vector<std::string> Texts(const Variant& array) {
  std::vector<std::string> texts;
  for (int32_t i = array.LowBound(1); i <= array.HighBound(1); ++i) texts.push_back(array.Get(i).AsString());
  return texts;
}

std::string LastError(IQbComStorage& storage) {
  std::string text;
  // Fetching the text is checked too, so a failed fetch shows as a failure and not as an empty
  // message.
  EXPECT_EQ(storage.GetLastErrorText(&text), S_OK);
  return text;
}

// Opens shared, not exclusive; a failed open is only an expectation, so the pointer is still
// returned and callers' ASSERT_TRUE catches just a failed creation.
ComPtr<IQbComStorage> OpenedStorage() {
  ComPtr<IQbComStorage> storage = NewStorage();
  EXPECT_TRUE(storage);
  if (storage) {
    EXPECT_EQ(storage->OpenStorage("", false, "host", "user"), S_OK) << LastError(*storage);
  }
  return storage;
}

// canCreate makes the key path as needed, and the current key is left where it was.
void Write(IQbComStorage& storage, const std::string& key, const std::string& names, const Variant& values) {
  bool ok = false;
  EXPECT_EQ(storage.WriteValuesEx(key, true, false, names, values, &ok), S_OK) << LastError(storage);
  EXPECT_TRUE(ok);
}

// With canCreate set, a missing key is made and ok stays true; missing values come back Empty.
Variant Read(IQbComStorage& storage, const std::string& key, const std::string& names) {
  Variant values;
  bool ok = false;
  EXPECT_EQ(storage.ReadValuesEx(key, true, false, names, &values, &ok), S_OK) << LastError(storage);
  EXPECT_TRUE(ok);
  return values;
}

Variant ReadOne(IQbComStorage& storage, const std::string& key, const std::string& name) {
  const Variant values = Read(storage, key, name);
  // Null stands for anything but a one-element array, so a failed read differs from a stored
  // Empty.
  return values.IsArray() && values.ElementCount() == 1 ? values.Get(0) : Variant::Null();
}

bool Same(const Variant& a, const Variant& b) {
  // Types must match exactly, and arrays must have equal bounds and equal elements, compared
  // recursively.
  if (a.VarType() != b.VarType()) return false;
  if (a.IsArray()) {
    if (a.LowBound(1) != b.LowBound(1) || a.HighBound(1) != b.HighBound(1)) return false;
    for (int32_t i = a.LowBound(1); i <= a.HighBound(1); ++i)
      if (!Same(a.Get(i), b.Get(i))) return false;
    return true;
  }
  switch (a.VarType()) {
    case varEmpty:
    case varNull:
      return true;
    case varDate:
      // Dates are days held as doubles, and 0.5 / 86400000 of a day is half a millisecond, so only
      // differences under that count as equal.
      return std::fabs(a.AsDouble() - b.AsDouble()) < 0.5 / 86400000.0;
    case varError:
      return a.ErrorCode() == b.ErrorCode();
    case varSingle:
    case varDouble:
      return a.AsDouble() == b.AsDouble();
    case varCurrency:
      return a.AsCurrency() == b.AsCurrency();
    default:
      // All other types are compared through AsString.
      return a.AsString() == b.AsString();
  }
}

void ExpectDamagedValue(const std::string& store, const std::string& why) {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Variant values;
  bool ok = true;
  // Read without canCreate on a new connection: a damaged value fails the whole read with E_FAIL.
  EXPECT_EQ(storage->ReadValuesEx("\\K", false, false, "V", &values, &ok), E_FAIL);
  EXPECT_FALSE(ok);
  const std::string error = LastError(*storage);
  EXPECT_NE(error.find(why), std::string::npos) << error;
  EXPECT_NE(error.find("\"V\""), std::string::npos) << error;
  EXPECT_NE(error.find(store), std::string::npos) << error;
}

void ExpectEveryVariantTypeComesBack() {
  const uint8_t bytes[] = {0, 1, 0xFF};
  // Bounds 1 to 3 and -1 to 0 check that arrays come back with their own bounds, since Same
  // compares them.
  Variant integers = Variant::ArrayCreate(1, 3, varInteger);
  for (int32_t i = 1; i <= 3; ++i) integers.Put(i, Variant(i * 1000));
  Variant doubles = Variant::ArrayCreate(-1, 0, varDouble);
  doubles.Put(-1, Variant(0.1));
  doubles.Put(0, Variant(-2.5e300));
  const std::vector<std::pair<std::string, Variant>> cases = {
      {"empty", Variant()},
      {"null", Variant::Null()},
      {"smallint", Variant::FromSmallint(-32768)},
      {"integer", Variant(2147483647)},
      {"single", Variant::FromSingle(1.5f)},
      {"double", Variant(3.141592653589793)},
      {"currency", Variant::FromCurrency(-922337203685477580LL)},
      {"date", Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 58, 987))},
      {"olestr", Variant::FromOleStr("wide")},
      {"string", Variant(std::string("Příprava \"instalace\" 100 %") + std::string(1, '\0') + "end")},
      {"empty string", Variant("")},
      {"true", Variant(true)},
      {"false", Variant(false)},
      {"byte", Variant::FromByte(200)},
      {"error", Variant::FromError(-2147352572)},
      {"bytes", Variant::ByteArray(bytes, 3)},
      {"no bytes", Variant::ByteArray(nullptr, 0)},
      {"integers", integers},
      {"doubles", doubles},
      {"variants", Values({Variant(1), Variant("two"), Variant::ByteArray(bytes, 2), Values({Variant::Null()})})},
  };
  std::string names;
  std::vector<Variant> values;
  for (const auto& [name, value] : cases) {
    // Every name gets a trailing ";", which lists accept, so one write stores all cases.
    names += name + ";";
    values.push_back(value);
  }
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  Write(*storage, "\\Types", names, Values(values));
  // A second connection reads what the first one stored.
  ComPtr<IQbComStorage> reader = OpenedStorage();
  ASSERT_TRUE(reader);
  const Variant read = Read(*reader, "\\Types", names);
  ASSERT_EQ(read.ElementCount(), static_cast<int32_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_TRUE(Same(cases[i].second, read.Get(static_cast<int32_t>(i))))
        << VarTypeAsText(read.Get(static_cast<int32_t>(i)).VarType());
  }
}

void ExpectValuesUpToTheLimitAndNoLonger() {
  ComPtr<IQbComStorage> storage = OpenedStorage();
  ASSERT_TRUE(storage);
  const int32_t limit = QbMaxValueBytes;
  std::string kept;
  for (const testutil::TValueSizeCase& c : testutil::ValueSizesAroundTheLimit()) {
    SCOPED_TRACE(c.Name);
    // Each case's stored form is checked first to have its intended size, so the limit is tested
    // exactly.
    const Variant value = testutil::BytesOfStoredSize(c.Stored);
    ASSERT_EQ(testutil::StoredForm(value).size(), static_cast<std::size_t>(c.Stored));
    bool ok = false;
    const HRESULT hr = storage->WriteValuesEx("\\Big", true, false, "V", Values({value}), &ok);
    if (c.Stored <= limit) {
      EXPECT_EQ(hr, S_OK) << LastError(*storage);
      // kept holds the last accepted bytes, so a refused write can be shown to leave the earlier
      // value stored.
      kept = testutil::BytesOf(value);
    } else {
      EXPECT_EQ(hr, E_INVALIDARG);
      EXPECT_FALSE(ok);
      const std::string error = LastError(*storage);
      EXPECT_NE(error.find(std::to_string(limit) + " bytes"), std::string::npos) << error;
      EXPECT_NE(error.find("\"V\""), std::string::npos) << error;
    }
    EXPECT_TRUE(testutil::BytesOf(Read(*storage, "\\Big", "V").Get(0)) == kept);
    // A write and read after each case show that the connection still works after a refusal.
    Write(*storage, "\\Big", "After", Values({Variant(c.Name)}));
    EXPECT_EQ(Read(*storage, "\\Big", "After").Get(0).AsString(), c.Name);
  }
}

int WriteManyChild(const std::vector<std::string>& args) {
  ComPtr<IQbComStorage> storage = NewStorage();
  ComPtr<IQbComLocks> locks = NewLocks();
  if (!storage || !locks || storage->OpenStorage("", false, "", "") != S_OK) return 10;
  if (!testutil::WaitForFile(args.at(1))) return 11;
  for (int i = 0; i < WritesPerChild; ++i) {
    bool ok = false;
    const Variant value = Values({Variant(i)});
    // Each child's own value name is written without the lock, since no other process writes it.
    if (storage->WriteValuesEx("\\Shared\\Key", true, false, args.at(0) + std::to_string(i), value, &ok) != S_OK ||
        !ok)
      return 12;
    bool granted = false;
    // Polls the lock with 1 ms sleeps between refused tries; a failing Lock call leaves granted
    // false, and the child returns 13.
    while (locks->Lock("00001\\Shared\\Key", &granted) == S_OK && !granted)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!granted) return 13;
    Variant count;
    // Count is read and rewritten only while the lock is held, so increments of the two children
    // cannot overwrite each other.
    if (storage->ReadValuesEx("\\Shared\\Key", true, false, "Count", &count, &ok) != S_OK || !ok) return 14;
    const Variant next = Values({Variant(count.Get(0).AsInteger() + 1)});
    if (storage->WriteValuesEx("\\Shared\\Key", true, false, "Count", next, &ok) != S_OK || !ok) return 15;
    if (locks->Unlock("00001\\Shared\\Key") != S_OK) return 16;
  }
  return 0;
}

std::string Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  std::string last;
  char* error = nullptr;
  // Runs once per result row and overwrites last, so the first column of the final row is
  // returned, with NULL given as empty.
  const auto keep = [](void* out, int columns, char** values, char**) {
    if (columns > 0) *static_cast<std::string*>(out) = values[0] ? values[0] : "";
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), keep, &last, &error), SQLITE_OK) << (error ? error : "");
  // The error text is freed whether or not the statements failed.
  sqlite3_free(error);
  sqlite3_close(db);
  return last;
}

int HoldLockChild(const std::vector<std::string>& args) {
  ComPtr<IQbComLocks> locks = NewLocks();
  bool granted = false;
  // Readiness is written only once the lock is granted, and the lock is never released: the
  // process sleeps until it is killed.
  if (!locks || locks->Lock(args.at(0), &granted) != S_OK || !granted) return 10;
  testutil::WriteFile(args.at(1), "ready");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace stgtest
