#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uRepObj.h"

namespace {

using TResult = testutil::TToolResult;

const char* const kClass = "{11223344-5566-7788-99AA-BBCCDDEEFF01}";
const char* const kStorageClass = "{6F6DC082-1FF4-11D1-8D57-B4B12E3D801B}";
const char* const kStorageInterface = "{6F6DC081-1FF4-11D1-8D57-B4B12E3D801B}";

// Every test has a storage database of its own, which qbrepo reaches through
// the object manager and the storage library beside it.
class QbrepoTest : public ::testing::Test {
protected:
  TResult Run(const std::vector<std::string>& args) { return testutil::RunTool("qbrepo", args, FDir.Path()); }
  // Runs and expects success; the standard output.
  std::string Ok(const std::vector<std::string>& args) {
    const TResult r = Run(args);
    EXPECT_EQ(r.Code, 0) << r.Err;
    return r.Out;
  }

  testutil::ScratchDir FDir;
  testutil::ScopedEnv FEnv{"QUORB_STORAGE", FDir / "storage.db"};
};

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
    EXPECT_EQ(Ok({"get", "2", "App\\Values", "v"}), std::string(c.Shown) + "\n");
  }
  EXPECT_EQ(Ok({"get", "--json", "2", "App\\Values", "V"}), "{\"name\": \"V\", \"type\": \"bytes\", \"value\": \"\"}\n");
}

TEST_F(QbrepoTest, ListShowsSubkeysThenValues) {
  Ok({"set", "0", "\\INSTALL", "Path", "/opt/zeda"});
  Ok({"set", "0", "\\INSTALL\\Modules\\Ucto", "Order", "1", "--type=int"});
  Ok({"set", "0", "\\INSTALL\\Sites", "Default", "A"});
  EXPECT_EQ(Ok({"list", "0", "\\INSTALL"}), "Modules\\\nSites\\\n\"Path\"\tstring \"/opt/zeda\"\n");
  EXPECT_EQ(Ok({"list", "0", "--json"}), "{\"root\": 0, \"key\": \"\\\\\", \"keys\": [\"INSTALL\"], \"values\": []}\n");
  EXPECT_EQ(Ok({"list", "0", "INSTALL\\Modules\\Ucto", "--json"}),
            "{\"root\": 0, \"key\": \"\\\\INSTALL\\\\Modules\\\\Ucto\", \"keys\": [], "
            "\"values\": [{\"name\": \"Order\", \"type\": \"int\", \"value\": \"1\"}]}\n");
}

TEST_F(QbrepoTest, DeleteRemovesAValueOrAWholeKey) {
  Ok({"set", "1", "\\A\\B", "X", "1"});
  Ok({"set", "1", "\\A\\B", "Y", "2"});
  Ok({"delete", "1", "\\A\\B", "X"});
  EXPECT_EQ(Ok({"list", "1", "\\A\\B"}), "\"Y\"\tstring \"2\"\n");
  EXPECT_EQ(Run({"delete", "1", "\\A\\B", "X"}).Code, 1);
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
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += a + " ";
    SCOPED_TRACE(line);
    const TResult r = Run(c.Args);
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
  EXPECT_NE(unknown.Err.find("(1704)"), std::string::npos) << unknown.Err;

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
  const std::string whole = Ok({"export"});
  EXPECT_EQ(whole, dump) << "roots without keys or values are left out";
  Ok({"delete", "0", "\\A"});
  Ok({"import", "dump.txt"});
  EXPECT_EQ(Ok({"export", "0", "\\A"}), "qbrepo-export 1\n" + dump.substr(dump.find("key 0 \"\\\\A\""),
                                                                          dump.find("key 0 \"\\\\B\"") -
                                                                              dump.find("key 0 \"\\\\A\"")));
}

TEST_F(QbrepoTest, ADamagedDumpChangesNothing) {
  Ok({"set", "0", "\\Kept", "V", "1"});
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
  connection.SaveToVariant(image);
  const int32_t count = image.ElementCount();
  const std::string bytes(static_cast<const char*>(image.Lock()), static_cast<std::size_t>(count));
  image.Unlock();
  Ok({"set", "--type", "bytes", "0", "\\PERSISTENCE\\CONNECTIONS\\X", "Data", Hex(bytes)});

  EXPECT_EQ(Ok({"get", "0", "\\PERSISTENCE\\CONNECTIONS\\X", "Data"}), "bytes ***\n");
  EXPECT_EQ(Ok({"list", "0", "\\PERSISTENCE\\CONNECTIONS\\X"}), "\"Data\"\tbytes ***\n");
  const std::string dump = Ok({"export", "0"});
  EXPECT_NE(dump.find(Hex(bytes)), std::string::npos);
  EXPECT_EQ(dump.find("tajne-heslo"), std::string::npos);
}

}  // namespace
