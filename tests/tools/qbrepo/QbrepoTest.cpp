/*
 * Checks single qbrepo commands, each run as its own process through the fixture's Run and Ok
 * against the test's own storage database, registry and home. The commands store and read values
 * of every type, list and delete keys, refuse bad usage, register and create classes, export and
 * import dumps, hide protected values and read start-up settings. They must fail on output that
 * cannot be written, name a missing store, read a store they may not write, and keep out only a
 * second program of the same store. To make a qbrepo process wait or give up, some tests hold a
 * key's lock in the test process through the storage library's lock service. One test damages a
 * value by editing the database with SQLite.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Library.h"
#include "QbrepoFixture.h"
#include "TestUtil.h"
#include "iQuorbBase.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uRepObj.h"

namespace {

using qbrepotest::TResult;

// The class id that the registration tests use. kStorageClass and kStorageInterface are the class
// and interface that new is given to create an object from the storage library.
const char* const kClass = "{11223344-5566-7788-99AA-BBCCDDEEFF01}";
const char* const kStorageClass = "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}";
const char* const kStorageInterface = "{6F6DC081-1FF4-11D1-8D57-B4B12E3D801B}";

// Every test has a storage database of its own, which qbrepo reaches through
// the object manager and the storage library beside it.
using QbrepoTest = qbrepotest::TQbrepoFixture;

// The storage library's lock service, as another program holds a key's lock.
ComPtr<IQbComLocks> NewLockService() {
  // The library is loaded once per test process and kept. If it cannot be loaded, the pointer
  // comes back empty and the callers' ASSERT_TRUE(locks) fails.
  static HMODULE library = LoadLibrary(testutil::BinPath("QbStg10.so"));
  ComPtr<IQbComLocks> locks;
  if (!library) return locks;
  const auto get = reinterpret_cast<TDllGetClassObject>(GetProcAddress(library, DllGetClassObjectName));
  ComPtr<IQbClassFactory> factory;
  // The factory is asked for the lock interface only when the export is found and gives a factory.
  // CreateInstance's result is not checked, so a failed creation also leaves the pointer empty.
  if (get && get(CLSID_QbComLocks, IID_IQbClassFactory, factory.ReleaseAndGetVoidAddress()) == S_OK)
    factory->CreateInstance(nullptr, IID_IQbComLocks, locks.ReleaseAndGetVoidAddress());
  return locks;
}

// A dump of count keys \K0, \K1 ..., each with one value.
std::string Dump(int count) {
  // Dump(2) is "qbrepo-export 1", then "key 1 "\\K0"", "value "V" int 0", "key 1 "\\K1"" and
  // "value "V" int 1". In the dump, a backslash in a quoted key is doubled.
  std::string dump = "qbrepo-export 1\n";
  for (int i = 0; i < count; ++i)
    dump += "key 1 \"\\\\K" + std::to_string(i) + "\"\nvalue \"V\" int " + std::to_string(i) + "\n";
  return dump;
}

// Upper-case hex, two digits per byte: "\x00\xff" gives "00FF".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : bytes) hex += std::string{kDigits[b >> 4], kDigits[b & 15]};
  return hex;
}

TEST_F(QbrepoTest, ValuesOfEveryTypeGoInAndComeBack) {
  const struct {
    const char* Type;
    const char* Given;
    const char* Shown;
  } cases[] = {
      {"string", "Příliš \"žluťoučký\"", "string \"Příliš \\\"žluťoučký\\\"\""},
      {"int", "-5", "int -5"},
      {"double", "0.1", "double 0.1"},
      {"bool", "true", "bool true"},
      {"currency", "-12.3456", "currency -12.3456"},
      {"date", "2024-05-01T12:30:15.250", "date 2024-05-01T12:30:15.250"},
      {"date", "1890-01-01", "date 1890-01-01T00:00:00.000"},
      {"bytes", "00ff10", "bytes 00FF10"},
      {"bytes", "", "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + c.Given);
    // Options anywhere; "--" lets a value begin with "-".
    Ok({"set", "--type", c.Type, "--", "2", "\\App\\Values", "V", c.Given});
    // The key is given without its leading backslash and the name in lower case, yet the value is
    // found.
    EXPECT_EQ(Ok({"get", "2", "App\\Values", "v"}), std::string(c.Shown) + "\n");
  }
  // The last case, empty bytes, is what remains, and JSON shows it as an empty string.
  EXPECT_EQ(Ok({"get", "--json", "2", "App\\Values", "V"}), "{\"name\": \"V\", \"type\": \"bytes\", \"value\": \"\"}\n");
}

TEST_F(QbrepoTest, ListShowsSubkeysThenValues) {
  Ok({"set", "0", "\\INSTALL", "Path", "/opt/zeda"});
  Ok({"set", "0", "\\INSTALL\\Modules\\Ucto", "Order", "1", "--type=int"});
  Ok({"set", "0", "\\INSTALL\\Sites", "Default", "A"});
  // Subkeys come first, each with a trailing backslash, then values, each as the quoted name, a
  // tab and the typed value.
  EXPECT_EQ(Ok({"list", "0", "\\INSTALL"}), "Modules\\\nSites\\\n\"Path\"\tstring \"/opt/zeda\"\n");
  // With no key given, the root key "\" is listed. Only its direct subkey appears, not the keys
  // below INSTALL.
  EXPECT_EQ(Ok({"list", "0", "--json"}), "{\"root\": 0, \"key\": \"\\\\\", \"keys\": [\"INSTALL\"], \"values\": []}\n");
  EXPECT_EQ(Ok({"list", "0", "INSTALL\\Modules\\Ucto", "--json"}),
            "{\"root\": 0, \"key\": \"\\\\INSTALL\\\\Modules\\\\Ucto\", \"keys\": [], "
            "\"values\": [{\"name\": \"Order\", \"type\": \"int\", \"value\": 1}]}\n");
}

TEST_F(QbrepoTest, DeleteRemovesAValueOrAWholeKey) {
  Ok({"set", "1", "\\A\\B", "X", "1"});
  Ok({"set", "1", "\\A\\B", "Y", "2"});
  Ok({"delete", "1", "\\A\\B", "X"});
  EXPECT_EQ(Ok({"list", "1", "\\A\\B"}), "\"Y\"\tstring \"2\"\n");
  // Deleting a value that is already gone fails with exit 1.
  EXPECT_EQ(Run({"delete", "1", "\\A\\B", "X"}).Code, 1);
  // Deleting a key removes its subkeys and values as well, so root 1 lists nothing afterwards.
  Ok({"delete", "1", "\\A"});
  EXPECT_EQ(Ok({"list", "1"}), "");
  const TResult missing = Run({"delete", "1", "\\A"});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_NE(missing.Err.find("no key \\A"), std::string::npos) << missing.Err;
}

TEST_F(QbrepoTest, WrongUsageAndRefusedInput) {
  const struct {
    std::vector<std::string> Args;
    int Code;
    const char* Says;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"list", "--colour"}, 2, "unknown option --colour"},
      {{"list", "256"}, 2, "ROOT must be a number 0-255"},
      {{"list"}, 2, "too few arguments"},
      {{"get", "0", "K", "N", "extra"}, 2, "too many arguments"},
      {{"set", "0", "K", "N", "1", "--type"}, 2, "option --type needs a value"},
      {{"set", "0", "K", "N", "1", "--type", "float"}, 2, "--type must be"},
      {{"new", "not-a-guid"}, 2, "CLSID must be a GUID"},
      {{"set", "0", "K", "A;B", "1"}, 1, "středník"},
      {{"set", "0", "K\\\\L", "N", "1"}, 1, "prázdný název"},
      {{"set", "0", "K", "N", "12x", "--type", "int"}, 1, "'12x' is no integer"},
      {{"set", "0", "K", "N", "1.23456", "--type", "currency"}, 1, "at most four decimals"},
      {{"set", "0", "K", "N", "2024-13-01", "--type", "date"}, 1, "is no date"},
      {{"set", "0", "K", "N", "ABC", "--type", "bytes"}, 1, "pairs"},
      {{"set", "0", "K", "N", "maybe", "--type", "bool"}, 1, "no Boolean"},
      {{"list", "0", "\\Missing"}, 1, "no key \\Missing"},
      {{"get", "0", "\\", "Missing"}, 1, "no value Missing"},
      {{"import", "missing.txt"}, 1, "missing.txt"},
  };
  // The store exists before the cases run, so the reading cases fail at the key or value check
  // instead of at a missing store.
  Ok({"set", "0", "\\Other", "V", "1"});
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += a + " ";
    SCOPED_TRACE(line);
    const TResult r = Run(c.Args);
    // Usage errors exit 2 and values the storage or parser refuses exit 1. No case writes to
    // standard output.
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  const TResult help = Run({"--help"});
  EXPECT_EQ(help.Code, 0);
  EXPECT_NE(help.Out.find("Usage: qbrepo"), std::string::npos);
}

TEST_F(QbrepoTest, RegisteredClassesAreListedAndCreated) {
  Ok({"register-class", kClass, testutil::BinPath("TestClassLibBare.so"), "--remote"});
  // A classes line is the id, "-", "remote" and the quoted path, separated by tabs. The JSON form
  // carries the same facts as fields.
  EXPECT_EQ(Ok({"classes"}), std::string(kClass) + "\t-\tremote\t\"" + testutil::BinPath("TestClassLibBare.so") + "\"\n");
  EXPECT_EQ(Ok({"classes", "--json"}), std::string("[{\"clsid\": \"") + kClass +
                                            "\", \"internal\": false, \"remote\": true, \"path\": \"" +
                                            testutil::BinPath("TestClassLibBare.so") + "\"}]\n");
  // The registration is the class descriptor's: its values and a time stamp.
  const std::string key = "\\" + QbPackGUID(StringToGUID(kClass));
  const std::string values = Ok({"list", "3", key});
  EXPECT_NE(values.find("\"Internal\"\tbool false\n\"Path\"\tstring"), std::string::npos) << values;
  EXPECT_NE(values.find("\"TimeStamp\"\tstring"), std::string::npos) << values;

  // That library exports no class object: the creation fails with its reason.
  const TResult failed = Run({"new", kClass});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_FALSE(failed.Err.empty());
  const TResult unknown = Run({"new", "{01020304-0506-0708-090A-0B0C0D0E0F10}"});
  EXPECT_EQ(unknown.Code, 1);
  // An id with no registration fails with an error containing the code (1704).
  EXPECT_NE(unknown.Err.find("(1704)"), std::string::npos) << unknown.Err;

  // new, given an interface, creates the object and names the interface it asked for and another
  // one the object also has.
  EXPECT_EQ(Ok({"new", kStorageClass, kStorageInterface}),
            std::string(kStorageClass) + ": an object with the interface " + kStorageInterface + "\n  also IQbComStorage\n");
}

// The storage keeps dates to the millisecond.
TEST_F(QbrepoTest, ExportAndImportKeepEveryValueAndType) {
  const std::string dump =
      "qbrepo-export 1\n"
      "key 0 \"\\\\\"\n"
      "key 0 \"\\\\A\"\n"
      "value \"Date\" date 2023-03-15T02:57:46.667\n"
      "value \"Empty\" empty\n"
      "value \"List\" array 1 variant [int 1, string \"a\\u0001\", bytes 00, array 0 double [double 1.5]]\n"
      "value \"Money\" currency 922337203685477.5807\n"
      "value \"Text\" string \"tab\\u0009here \\u00e9\"\n"
      "key 0 \"\\\\A\\\\Empty key\"\n"
      "key 0 \"\\\\B\"\n"
      "value \"Real\" double 1e-300\n"
      "value \"Small\" smallint -3\n";
  testutil::WriteFile(FDir / "dump.txt", dump);
  Ok({"import", "dump.txt"});
  EXPECT_EQ(Ok({"export", "0"}), dump);
  // Only root 0 holds anything, so exporting every root gives the same text.
  const std::string whole = Ok({"export"});
  EXPECT_EQ(whole, dump) << "roots without keys or values are left out";
  Ok({"delete", "0", "\\A"});
  Ok({"import", "dump.txt"});
  // After \A is deleted and the dump imported again, the export of \A is the header plus the part
  // of the dump from key \A up to key \B: \A, its values and \A\Empty key.
  EXPECT_EQ(Ok({"export", "0", "\\A"}), "qbrepo-export 1\n" + dump.substr(dump.find("key 0 \"\\\\A\""),
                                                                          dump.find("key 0 \"\\\\B\"") -
                                                                              dump.find("key 0 \"\\\\A\"")));
}

TEST_F(QbrepoTest, ADamagedDumpChangesNothing) {
  Ok({"set", "0", "\\Kept", "V", "1"});
  // The export taken before is compared at the end, so a bad dump may not have stored any line it
  // read before the error.
  const std::string before = Ok({"export"});
  const struct {
    const char* Dump;
    const char* Says;
  } cases[] = {
      {"something else\n", "not a qbrepo dump"},
      {"qbrepo-export 1\nvalue \"X\" int 1\n", ":2: a value before the first key"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\"\nvalue \"X\" int 1\nvalue \"x\" int 2\n", ":4: the value x twice"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\"\nvalue \"X\" int 99999999999\n", ":3: '99999999999' is no integer"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\"\nvalue \"X\" string \"open\n", "unterminated string"},
      {"qbrepo-export 1\nkey 300 \"\\\\A\"\n", "ROOT must be"},
      {"qbrepo-export 1\nkey 0 \"\\\\A\"\nvalue \"X\" int 1 2\n", "text after the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dump);
    testutil::WriteFile(FDir / "bad.txt", c.Dump);
    const TResult r = Run({"import", "bad.txt"});
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  }
  EXPECT_EQ(Ok({"export"}), before);
}

// A stored connection carries its password: the listings never show it,
// while a dump keeps the stored (scrambled) bytes so that it reads back.
TEST_F(QbrepoTest, ProtectedValuesAreNotShown) {
  TQbPersistConnectionDescriptor connection;
  connection.ConnectionName = "main";
  connection.Password = "tajne-heslo";
  Variant image;
  // The descriptor is stored in the form it saves itself in, and that image is written as a bytes
  // value through its hex.
  connection.SaveToVariant(image);
  const int32_t count = image.ElementCount();
  // ElementCount is taken as the number of bytes, and Lock gives the data, which is copied before
  // Unlock.
  const std::string bytes(static_cast<const char*>(image.Lock()), static_cast<std::size_t>(count));
  image.Unlock();
  Ok({"set", "--type", "bytes", "0", "\\PERSISTENCE\\CONNECTIONS\\X", "Data", Hex(bytes)});

  // Under this key, get and list show *** instead of the bytes.
  EXPECT_EQ(Ok({"get", "0", "\\PERSISTENCE\\CONNECTIONS\\X", "Data"}), "bytes ***\n");
  EXPECT_EQ(Ok({"list", "0", "\\PERSISTENCE\\CONNECTIONS\\X"}), "\"Data\"\tbytes ***\n");
  const std::string dump = Ok({"export", "0"});
  // The export carries the full hex of the stored bytes but not the password as plain text.
  EXPECT_NE(dump.find(Hex(bytes)), std::string::npos);
  EXPECT_EQ(dump.find("tajne-heslo"), std::string::npos);
}

TEST_F(QbrepoTest, SettingsStoredAsNumbersOrInAnotherTypeAtStart) {
  // A flag written as a DWORD, as a registry editor writes it, is read.
  Settings("\"CheckSingleInstance\"=dword:00000000\r\n\"Port\"=dword:00001f91\r\n");
  EXPECT_EQ(Run({"--help"}).Code, 0);
  Ok({"set", "0", "\\K", "V", "1"});
  // Any other type stops the start with one line naming the value and the file.
  Settings("\"CheckSingleInstance\"=hex:01,02\r\n");
  const TResult r = Run({"list", "0"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  EXPECT_NE(r.Err.find("CheckSingleInstance"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find(FDir / "registry/HKEY_CURRENT_USER.reg"), std::string::npos) << r.Err;
}

TEST_F(QbrepoTest, ValuesThatLookLikeSwitchesAfterTheEndOfOptions) {
  for (const char* value : {"/remote", "/local", "-SELFREMOTE"}) {
    SCOPED_TRACE(value);
    const auto start = std::chrono::steady_clock::now();
    // After "--" these are stored as plain strings.
    Ok({"set", "--", "0", "\\Paths", "dir", value});
    EXPECT_EQ(Ok({"get", "0", "\\Paths", "dir"}), "string \"" + std::string(value) + "\"\n");
    // Each pair of runs must finish within 8 s, so "-SELFREMOTE" as a value never made qbrepo wait
    // for a provider.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "no provider was waited for";
  }
}

TEST_F(QbrepoTest, OutputThatCannotBeWrittenIsAFailure) {
  Ok({"set", "2", "\\K", "V", "1"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "2"}, {"export"}, {"--help"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{testutil::BinPath("qbrepo")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Writes to /dev/full fail. list, export and --help each exit 1 and leave a "qbrepo: "
    // message.
    EXPECT_EQ(testutil::RunProgram(argv, FDir.Path(), "/dev/full", FDir / "err.txt"), 1);
    EXPECT_NE(testutil::ReadFile(FDir / "err.txt").find("qbrepo: "), std::string::npos);
  }
}

TEST_F(QbrepoTest, AMissingStoreIsNamedAndNotMadeByReading) {
  const std::string typo = FDir / "typo/storage.db";
  testutil::ScopedEnv env("QUORB_STORAGE", typo);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "0"}, {"get", "0", "\\K", "V"}, {"classes"}, {"export"}, {"delete", "0", "\\K"}}) {
    SCOPED_TRACE(args[0]);
    const TResult r = Run(args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(typo), std::string::npos) << r.Err;
    EXPECT_FALSE(testutil::Exists(FDir / "typo"));
  }
  // Only set creates the store, together with its folder.
  Ok({"set", "0", "\\K", "V", "1"});
  EXPECT_TRUE(testutil::Exists(typo));
}

// Another user's store, which this user may read but not write.
TEST_F(QbrepoTest, AStoreThatCannotBeWrittenIsRead) {
  // setpriv below can change the user only when the test runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run qbrepo as another user";
  const std::string folder = FDir / "theirs";
  testutil::ScopedEnv env("QUORB_STORAGE", folder + "/storage.db");
  // The store is made by the test's own user, so it belongs to that user.
  Ok({"set", "0", "\\K", "V", "text"});
  // The other user may pass through the folders on the way and read the store.
  for (std::string dir = folder; dir.size() > 1; dir = std::filesystem::path(dir).parent_path().string()) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    chmod(dir.c_str(), st.st_mode | 0555);
  }
  // Their own registry and window folders, as every user has.
  const std::string home = FDir / "nobody";
  for (const char* sub : {"", "/registry", "/runtime"}) {
    std::filesystem::create_directories(home + sub);
    // The home and its two subfolders belong to user and group 65534 and are private to them.
    ASSERT_EQ(chown((home + sub).c_str(), 65534, 65534), 0);
    chmod((home + sub).c_str(), 0700);
  }
  const std::vector<std::string> asNobody{"/usr/bin/setpriv",
                                          "--reuid=65534",
                                          "--regid=65534",
                                          "--clear-groups",
                                          // Reading and passing through folders stays allowed, so
                                          // that a private folder above the build tree (a container
                                          // whose root folder is private) does not stop the program
                                          // from starting; writing obeys the file's rights.
                                          "--inh-caps=+dac_read_search",
                                          "--ambient-caps=+dac_read_search",
                                          "--securebits=+no_setuid_fixup",
                                          "--",
                                          "/usr/bin/env",
                                          "QUORB_REGISTRY_DIR=" + home + "/registry",
                                          "XDG_RUNTIME_DIR=" + home + "/runtime",
                                          "XDG_CONFIG_HOME=" + home,
                                          "HOME=" + home,
                                          testutil::BinPath("qbrepo")};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "0", "\\K", "V"}, {"list", "0", "\\K"}, {"export", "0"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), args.begin(), args.end());
    // Each read, run as that user from "/", exits 0 and prints the stored text.
    EXPECT_EQ(testutil::RunProgram(argv, "/", FDir / "out.txt", FDir / "err.txt"), 0)
        << testutil::ReadFile(FDir / "err.txt");
    EXPECT_NE(testutil::ReadFile(FDir / "out.txt").find("\"text\""), std::string::npos);
  }
  std::vector<std::string> argv = asNobody;
  argv.insert(argv.end(), {"set", "0", "\\K", "V", "changed"});
  // The write is refused with exit 1, and the value is unchanged.
  EXPECT_EQ(testutil::RunProgram(argv, "/", FDir / "out.txt", FDir / "err.txt"), 1);
  EXPECT_EQ(Ok({"get", "0", "\\K", "V"}), "string \"text\"\n");
}

TEST_F(QbrepoTest, FailedCreationsSayWhatIsWrong) {
  // A registration with one malformed value names that value.
  Ok({"register-class", kClass, testutil::BinPath("TestClassLibBare.so")});
  // The Internal value is replaced with text that is no Boolean. The error then names Internal and
  // not the other message the test rules out.
  Ok({"set", "3", "\\" + QbPackGUID(StringToGUID(kClass)), "Internal", "neither"});
  const TResult malformed = Run({"new", kClass});
  EXPECT_EQ(malformed.Code, 1);
  EXPECT_NE(malformed.Err.find("Internal"), std::string::npos) << malformed.Err;
  EXPECT_EQ(malformed.Err.find("nemá registraci"), std::string::npos) << malformed.Err;
  // A storage library that is not there: the file and the loader's reason.
  Settings("\"StorageDLL\"=\"" + FDir / "missing/QbStg10.so" + "\"\r\n");
  const TResult missing = Run({"list", "0"});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_NE(missing.Err.find(FDir / "missing/QbStg10.so: "), std::string::npos) << missing.Err;
}

TEST_F(QbrepoTest, TheSingleInstanceGuardKeepsOutOnlyTheSameStore) {
  const std::string other = FDir / "other.db";
  {
    // The other store gets its own value. The inner scope restores QUORB_STORAGE when it ends.
    testutil::ScopedEnv env("QUORB_STORAGE", other);
    Ok({"set", "0", "\\K", "V", "other"});
  }
  Ok({"set", "0", "\\K", "V", "this"});
  // A run that keeps this store: it waits for a key the test holds.
  Settings("\"LockTimeout\"=\"60000\"\r\n");
  ComPtr<IQbComLocks> locks = NewLockService();
  ASSERT_TRUE(locks);
  bool granted = false;
  // The test takes the lock the holder's set must wait for. The holder then keeps the store open
  // until the lock is released.
  ASSERT_EQ(locks->Lock("00001\\Held", &granted), S_OK);
  ASSERT_TRUE(granted);
  const int holder = testutil::StartProgram({testutil::BinPath("qbrepo"), "set", "0", "\\Held", "V", "1"},
                                            FDir.Path(), FDir / "holder.txt");
  // 1.5 s lets the holder start and reach its wait before the other runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    testutil::ScopedEnv env("QUORB_STORAGE", other);
    // A run on another store is let through.
    EXPECT_EQ(Ok({"get", "0", "\\K", "V"}), "string \"other\"\n");
  }
  // A run on the same store is refused with exit 1 and exactly this one line, which names the
  // store.
  const TResult refused = Run({"get", "0", "\\K", "V"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(refused.Err, "Opakované spuštění: Pokus o opakované spuštění stejné jednouživatelské verze systému ZEDA K7: "
                         "úložiště " + FDir / "storage.db" + " už používá jiný program. Program končí.\n");
  // Releasing the lock lets the holder finish its set and exit 0.
  ASSERT_EQ(locks->Unlock("00001\\Held"), S_OK);
  EXPECT_EQ(testutil::WaitChild(holder), 0) << testutil::ReadFile(FDir / "holder.txt");
}

TEST_F(QbrepoTest, MalformedRegistrationsAndValuesAreReportedAndTheRestGoesOn) {
  // register-class refuses each of these three ids with exit 1.
  for (const char* clsid : {"{00000000-0000-0000-0000-000000000000}", kStorageClass,
                            "{D3CDE404-4967-11D1-BB67-0020AFF92537}"}) {
    SCOPED_TRACE(clsid);
    const TResult r = Run({"register-class", clsid, "lib.so"});
    EXPECT_EQ(r.Code, 1) << r.Err;
  }

  const char* const broken = "{11223344-5566-7788-99AA-BBCCDDEEFF02}";
  Ok({"register-class", kClass, "good.so"});
  Ok({"register-class", broken, "bad.so"});
  // A Remote value that is no Boolean breaks this one registration. classes still lists the good
  // one, exits 1, and names the broken id and the value.
  Ok({"set", "3", "\\" + QbPackGUID(StringToGUID(broken)), "Remote", "neither"});
  const TResult classes = Run({"classes"});
  EXPECT_EQ(classes.Code, 1);
  EXPECT_EQ(classes.Out, std::string(kClass) + "\t-\t-\t\"good.so\"\n");
  EXPECT_NE(classes.Err.find(broken), std::string::npos) << classes.Err;
  EXPECT_NE(classes.Err.find("Remote"), std::string::npos) << classes.Err;

  // A value damaged behind the storage's back: reported, the others dumped.
  Ok({"set", "1", "\\D", "Bad", "x"});
  Ok({"set", "1", "\\D", "Good", "y"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((FDir / "storage.db").c_str(), &db), SQLITE_OK);
  // The stored data of Bad is replaced behind qbrepo's back by writing to the qb_values table
  // directly.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE qb_values SET data = x'03000000' WHERE name = 'Bad'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const TResult dump = Run({"export", "1"});
  EXPECT_EQ(dump.Code, 1);
  // The damaged value is left out, the rest of root 1 is dumped, and the error names the value,
  // its key and the root.
  EXPECT_EQ(dump.Out, "qbrepo-export 1\nkey 1 \"\\\\\"\nkey 1 \"\\\\D\"\nvalue \"Good\" string \"y\"\n");
  EXPECT_NE(dump.Err.find("value Bad of key \\D (root 1)"), std::string::npos) << dump.Err;
}

TEST_F(QbrepoTest, JsonValuesAreOfTheirTypes) {
  const struct {
    const char* Type;
    const char* Given;
    const char* Json;
  } cases[] = {
      {"string", "plain", "\"plain\""},
      {"string", "-7", "\"-7\""},
      {"int", "-7", "-7"},
      {"double", "0.5", "0.5"},
      {"bool", "true", "true"},
      {"currency", "-12.3456", "-12.3456"},
      {"date", "2024-05-01T12:30:15.250", "\"2024-05-01T12:30:15.250\""},
      {"bytes", "00ff", "\"00FF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Type) + " " + c.Given);
    Ok({"set", "--type", c.Type, "--", "2", "\\J", "V", c.Given});
    EXPECT_EQ(Ok({"get", "--json", "2", "\\J", "V"}),
              std::string("{\"name\": \"V\", \"type\": \"") + c.Type + "\", \"value\": " + c.Json + "}\n");
  }
  // An imported array becomes a JSON array with empty as null, and an empty value becomes null.
  testutil::WriteFile(FDir / "dump.txt", "qbrepo-export 1\nkey 2 \"\\\\J\"\nvalue \"A\" array 0 variant [int 1, "
                                         "string \"x\", empty]\nvalue \"E\" empty\n");
  Ok({"import", "dump.txt"});
  EXPECT_EQ(Ok({"get", "--json", "2", "\\J", "A"}), "{\"name\": \"A\", \"type\": \"array\", \"value\": [1, \"x\", null]}\n");
  EXPECT_EQ(Ok({"get", "--json", "2", "\\J", "E"}), "{\"name\": \"E\", \"type\": \"empty\", \"value\": null}\n");
}

TEST_F(QbrepoTest, TwoProcessesWritingOneKeyAreNeverRefused) {
  // Two programs of one store at once: the single-instance guard stays out.
  Settings("\"CheckSingleInstance\"=\"0\"\r\n");
  Ok({"set", "0", "\\Shared", "N", "0"});
  // Each shell sets the value 25 times and exits 1 as soon as one set fails.
  const std::string loop = "for i in $(seq 25); do \"" + testutil::BinPath("qbrepo") +
                           "\" set 0 '\\Shared' N \"$i\" || exit 1; done";
  const int first = testutil::StartProgram({"/bin/sh", "-c", loop}, FDir.Path(), FDir / "one.txt");
  const int second = testutil::StartProgram({"/bin/sh", "-c", loop}, FDir.Path(), FDir / "two.txt");
  EXPECT_EQ(testutil::WaitChild(first), 0) << testutil::ReadFile(FDir / "one.txt");
  EXPECT_EQ(testutil::WaitChild(second), 0) << testutil::ReadFile(FDir / "two.txt");
  // Both loops end by writing 25, so the value is 25 whichever process finishes last.
  EXPECT_EQ(Ok({"get", "0", "\\Shared", "N"}), "string \"25\"\n");
}

TEST_F(QbrepoTest, AnImportIsWholeOrNothing) {
  Ok({"set", "1", "\\Kept", "V", "1"});
  const std::string before = Ok({"export"});
  testutil::WriteFile(FDir / "dump.txt", Dump(4000));
  ComPtr<IQbComLocks> locks = NewLockService();
  ASSERT_TRUE(locks);
  bool granted = false;
  // The import's 4000 keys run into this lock halfway, at \K2000.
  ASSERT_EQ(locks->Lock("00001\\K2000", &granted), S_OK);
  ASSERT_TRUE(granted);

  // Meeting a key that stays locked: refused with the key and the wait named.
  Settings("\"LockTimeout\"=\"300\"\r\n");
  const TResult refused = Run({"import", "dump.txt"});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_NE(refused.Err.find("(1804) Záznam repository \\K2000 právě mění někdo jiný; čekání na něj (0"),
            std::string::npos)
      << refused.Err;
  // The refused import stored none of the keys it met before \K2000.
  EXPECT_EQ(Ok({"export"}), before);

  // Killed on its way: nothing of it is stored.
  Settings("\"LockTimeout\"=\"60000\"\r\n");
  // With the long timeout the import waits at \K2000. It is killed after 1.5 s, and nothing of it
  // is found afterwards.
  const int import = testutil::StartProgram({testutil::BinPath("qbrepo"), "import", "dump.txt"}, FDir.Path(),
                                            FDir / "import.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(import, SIGKILL);
  testutil::WaitChild(import);
  EXPECT_EQ(Ok({"export"}), before);

  ASSERT_EQ(locks->Unlock("00001\\K2000"), S_OK);
  // Once the lock is released, the whole dump goes in, up to its last key.
  Ok({"import", "dump.txt"});
  EXPECT_EQ(Ok({"get", "1", "\\K3999", "V"}), "int 3999\n");
  // A local commit answers for itself: no mark of the import is written.
  EXPECT_EQ(Ok({"list", "0"}), "");
}

}  // namespace
