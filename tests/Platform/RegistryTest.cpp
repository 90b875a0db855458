/*
 * Exercises TRegistry, which keeps each root key in a text file named after the root, inside the
 * folder that QUORB_REGISTRY_DIR names. The fixture points that variable at a fresh scratch
 * folder, so every test starts with an empty registry and can read or plant those files directly.
 * The tests cover round trips of each value type, the exact text written to the file, names
 * compared without case, key paths relative to the current key, reading hand-made and damaged
 * exports, refused writes, and two child processes writing at once. Child bodies declared with
 * QUORB_TEST_CHILD return a distinct nonzero code for each check, so the parent can tell which one
 * failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Classes.h"
#include "Registry.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// Points the registry at a scratch folder for one test.
class RegistryTest : public ::testing::Test {
protected:
  // Gives the path of the file that holds one root, for example the scratch folder plus
  // "HKEY_LOCAL_MACHINE.reg", so a test can inspect or plant a root's text directly.
  std::string RootFile(const char* root) const { return FDir / (std::string(root) + ".reg"); }

  // Declared before FEnv on purpose: members are constructed in declaration order, and FEnv's
  // initializer reads FDir.Path().
  ScratchDir FDir;
  testutil::ScopedEnv FEnv{"QUORB_REGISTRY_DIR", FDir.Path()};
};

// Mixes backslashes, quotes, a doubled backslash, a trailing backslash and non-ASCII bytes, so a
// round trip only succeeds if every one of them is escaped and unescaped in the file.
const std::string kTrickyText = "C:\\Program Files\\\"K7\"\\ \xC4\x8D\xC3\xA1st \\\\server\\";
// Holds both CRLF and a bare LF, so a value containing line breaks must come back exactly rather
// than being split into lines.
const std::string kMultiLine = "line one\r\nline \"two\"\nthree";

// Returns the message of the ERegistryException the action throws, or "(no exception)" when it
// throws none, so a missing throw shows up as a mismatched string in the assertion; exceptions of
// other types propagate.
std::string ExpectMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const ERegistryException& e) {
    return e.Message();
  }
  return "(no exception)";
}

}  // namespace

// Runs in a second process started by RunChild and reads back every value the parent wrote,
// checking both content and type. It then writes FromChild so the parent can confirm that a change
// made in another process reaches it. Return codes 10 to 16 name the failing check, and 0 means
// all passed.
QUORB_TEST_CHILD(RegistryReadBack) {
  TRegistry reg;
  if (!reg.OpenKey("\\Software\\Kelvara a.s.\\Quorb", false)) return 10;
  if (reg.ReadString("Path") != kTrickyText) return 11;
  if (reg.ReadString("Notes") != kMultiLine) return 12;
  if (reg.ReadInteger("Count") != -7) return 13;
  if (reg.GetDataType("Count") != rdInteger) return 14;
  if (reg.ReadBinaryData("Blob") != std::vector<uint8_t>({0x00, 0xFF, 0x10})) return 15;
  if (reg.GetDataType("Expand") != rdExpandString || reg.ReadString("Expand") != "%HOME%\\x") return 16;
  reg.WriteString("FromChild", "child was here");
  return 0;
}

// The inner scope destroys the writer before the child starts. The parent's earlier ValueExists
// saw no FromChild, so finding it afterwards proves that the new TRegistry reads the file again
// instead of keeping what this process saw before.
TEST_F(RegistryTest, ValuesWrittenByOneProcessReadByAnother) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.\\Quorb", true));
    reg.WriteString("Path", kTrickyText);
    reg.WriteString("Notes", kMultiLine);
    reg.WriteInteger("Count", -7);
    const uint8_t blob[] = {0x00, 0xFF, 0x10};
    reg.WriteBinaryData("Blob", blob, sizeof blob);
    reg.WriteExpandString("Expand", "%HOME%\\x");
    // Read once here so that this process holds the root in memory.
    EXPECT_FALSE(reg.ValueExists("FromChild"));
  }
  ASSERT_EQ(testutil::RunChild("RegistryReadBack"), 0);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.\\Quorb", false));
  EXPECT_EQ(reg.ReadString("FromChild"), "child was here");
  EXPECT_EQ(reg.ReadString("Path"), kTrickyText);
}

// Checks the raw file text. It must begin with the header line (rfind at position 0 is a
// starts-with test) and use CRLF endings. The key line must carry the full root name. Writing
// under HKEY_LOCAL_MACHINE must not create the HKEY_CURRENT_USER file.
TEST_F(RegistryTest, FileUsesTheEditorsExportFormat) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\Borland\\InterBase\\CurrentVersion", true));
  reg.WriteString("Version", "WI-V6.0.1.6");
  reg.WriteString("Quoted", "a\\b\"c");
  reg.WriteString("", "default");
  reg.WriteInteger("Mode", 10);
  const std::string text = ReadFile(RootFile("HKEY_LOCAL_MACHINE"));
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Borland\\InterBase\\CurrentVersion]\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Version\"=\"WI-V6.0.1.6\"\r\n"), std::string::npos) << text;
  // The value a\b"c must appear with its backslash doubled and its quote preceded by a backslash.
  EXPECT_NE(text.find("\"Quoted\"=\"a\\\\b\\\"c\"\r\n"), std::string::npos) << text;
  // A value with an empty name is written as @ instead of a quoted name.
  EXPECT_NE(text.find("@=\"default\"\r\n"), std::string::npos) << text;
  // Integers are written as eight lowercase hex digits: 10 becomes 0000000a.
  EXPECT_NE(text.find("\"Mode\"=dword:0000000a\r\n"), std::string::npos) << text;
  EXPECT_FALSE(testutil::Exists(RootFile("HKEY_CURRENT_USER")));
}

// A second TRegistry reads the key back, so the types and sizes it sees come from the stored data
// and not from the first object's memory.
TEST_F(RegistryTest, TypesAreKept) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Types", true));
  reg.WriteInteger("Count", 42);
  reg.WriteString("Text", "42");
  reg.WriteBool("Flag", true);
  TRegistry again;
  ASSERT_TRUE(again.OpenKey("Types", false));
  EXPECT_EQ(again.GetDataType("Count"), rdInteger);
  EXPECT_EQ(again.GetDataSize("Count"), 4);
  EXPECT_EQ(again.GetDataType("Text"), rdString);
  EXPECT_EQ(again.GetDataSize("Text"), 3);  // with its terminating zero
  EXPECT_EQ(again.GetDataSize("Missing"), -1);
  EXPECT_EQ(again.GetDataType("Missing"), rdUnknown);
  EXPECT_TRUE(again.ReadBool("Flag"));
  // A value that exists with the wrong type and a value that is missing produce different
  // messages.
  EXPECT_EQ(ExpectMessage([&] { again.ReadString("Count"); }), "Invalid data type for 'Count'");
  EXPECT_EQ(ExpectMessage([&] { again.ReadInteger("Text"); }), "Invalid data type for 'Text'");
  EXPECT_EQ(ExpectMessage([&] { again.ReadInteger("Missing"); }), "Failed to get data for 'Missing'");
  // Unlike ReadInteger just above, ReadString returns an empty string for a missing value instead
  // of throwing.
  EXPECT_EQ(again.ReadString("Missing"), "");
  uint8_t buf[8];
  EXPECT_EQ(ExpectMessage([&] { again.ReadBinaryData("Text", buf, sizeof buf); }),
            "Invalid data type for 'Text'");
  // The buffer form of ReadBinaryData returns 0 bytes for a missing value but throws for a value
  // of the wrong type.
  EXPECT_EQ(again.ReadBinaryData("Missing", buf, sizeof buf), 0);
}

// The key is created with one spelling and reopened with another in which every segment differs in
// case.
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.\\\xC3\x9A\xC4\x8Dty", true));
    reg.WriteString("Development", "1");
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\kelvara A.S.\\\xC3\xBA\xC4\x8D" "TY", false));
  EXPECT_EQ(reg.ReadString("DEVELOPMENT"), "1");
  // Writing under a name that differs only in case replaces the existing value instead of adding a
  // second one. The stored name keeps its first spelling, "Development", as the next checks show.
  reg.WriteString("development", "2");
  std::vector<std::string> values;
  reg.GetValueNames(values);
  EXPECT_EQ(values, std::vector<std::string>{"Development"});
  EXPECT_EQ(reg.ReadString("Development"), "2");
  // A leading backslash makes the path start at the root, whatever key is current. GetKeyNames
  // then reports the subkey with its stored spelling.
  ASSERT_TRUE(reg.OpenKey("\\software", false));
  TStringList keys;
  reg.GetKeyNames(keys);
  ASSERT_EQ(keys.Count(), 1);
  EXPECT_EQ(keys[0], "Kelvara a.s.");
}

TEST_F(RegistryTest, KeysRelativeToTheCurrentKey) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.", true));
  // Without a leading backslash the path is taken below the key opened on the line before.
  ASSERT_TRUE(reg.OpenKey("Repository\\Client", true));
  // CurrentPath is reported without a leading backslash.
  EXPECT_EQ(reg.CurrentPath(), "Software\\Kelvara a.s.\\Repository\\Client");
  EXPECT_TRUE(reg.KeyExists("\\Software\\Kelvara a.s.\\Repository"));
  EXPECT_FALSE(reg.KeyExists("Repository"));  // relative to ...\Client
  // A failed open without create leaves the current key where it was, as the next line checks.
  EXPECT_FALSE(reg.OpenKey("Missing", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Kelvara a.s.\\Repository\\Client");
  reg.WriteString("Port", "211");
  ASSERT_TRUE(reg.OpenKey("\\Software", false));
  EXPECT_TRUE(reg.HasSubKeys());
  // Deleting a key also removes its subkeys. A second delete of the same key returns false.
  EXPECT_TRUE(reg.DeleteKey("Kelvara a.s."));
  EXPECT_FALSE(reg.KeyExists("\\Software\\Kelvara a.s.\\Repository\\Client"));
  EXPECT_FALSE(reg.HasSubKeys());
  EXPECT_FALSE(reg.DeleteKey("Kelvara a.s."));
}

// DeleteValue matches names without case and returns false when nothing was removed. A fresh
// TRegistry then confirms what the file kept.
TEST_F(RegistryTest, DeleteValueAndDefaultValue) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", true));
  reg.WriteString("", "default");
  reg.WriteString("Other", "x");
  EXPECT_TRUE(reg.DeleteValue("OTHER"));
  EXPECT_FALSE(reg.DeleteValue("Other"));
  TRegistry again;
  ASSERT_TRUE(again.OpenKey("K", false));
  EXPECT_EQ(again.ReadString(""), "default");
  EXPECT_FALSE(again.ValueExists("Other"));
}

// The planted export is hand-made. It has a byte-order mark, a blank line and a comment line
// starting with ";". It holds a default value, an escaped path, a dword that reads back as the
// signed -1, and a hex value continued over two lines. It also has an expand string in hex(2) form
// stored as UTF-16LE, an hex(7) value of an unsupported type, and a section for another root that
// must be ignored.
TEST_F(RegistryTest, ExportFromTheRegistryEditorIsRead) {
  const std::string exported =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; exported for the setup tests\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\InterBase Corp\\InterBase\\CurrentVersion]\r\n"
      "\"Version\"=\"WI-V5.6.0.29\"\r\n"
      "@=\"def\"\r\n"
      "\"RootDirectory\"=\"C:\\\\Program Files\\\\InterBase Corp\\\\InterBase\\\\\"\r\n"
      "\"Mode\"=dword:ffffffff\r\n"
      "\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\r\n"
      "  18,19,1a\r\n"
      "\"Expand\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,5c,00,78,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
      "\"Foreign\"=\"not this root\"\r\n"
      "\r\n";
  WriteFile(RootFile("HKEY_LOCAL_MACHINE"), exported);
  // Opened with KEY_READ, since this part only reads.
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\InterBase Corp\\InterBase\\CurrentVersion", false));
  EXPECT_EQ(reg.ReadString("Version"), "WI-V5.6.0.29");
  EXPECT_EQ(reg.ReadString(""), "def");
  EXPECT_EQ(reg.ReadString("RootDirectory"), "C:\\Program Files\\InterBase Corp\\InterBase\\");
  EXPECT_EQ(reg.ReadInteger("Mode"), -1);
  std::vector<uint8_t> blob = reg.ReadBinaryData("Blob");
  // The hex line ends in a backslash and the next line starts with spaces. The first line holds 23
  // bytes (01 to 17) and the continuation holds 3, giving 26.
  ASSERT_EQ(blob.size(), 26u);
  EXPECT_EQ(blob[25], 0x1a);
  EXPECT_EQ(reg.GetDataType("Expand"), rdExpandString);
  EXPECT_EQ(reg.ReadString("Expand"), "%PATH%\\x");
  // A type the class does not model reads as rdUnknown, but its raw 6 bytes are still kept.
  EXPECT_EQ(reg.GetDataType("Multi"), rdUnknown);
  EXPECT_EQ(reg.ReadBinaryData("Multi").size(), 6u);
  EXPECT_FALSE(reg.KeyExists("\\Software\\Other"));

  // A change keeps every other value, types included.
  TRegistry writer;
  writer.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(writer.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true));
  writer.WriteString("ZEDAK7Setup", "\"/media/cd/setup\" /CONTINUE");
  TRegistry check;
  check.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(check.OpenKey("SOFTWARE\\InterBase Corp\\InterBase\\CurrentVersion", false));
  EXPECT_EQ(check.ReadInteger("Mode"), -1);
  EXPECT_EQ(check.ReadString("Expand"), "%PATH%\\x");
  EXPECT_EQ(check.ReadBinaryData("Blob"), blob);
  EXPECT_EQ(check.GetDataType("Multi"), rdUnknown);
  EXPECT_EQ(check.ReadString("RootDirectory"), "C:\\Program Files\\InterBase Corp\\InterBase\\");
}

// Converts the text to UTF-16LE with the FF FE mark and keeps bare LF line endings. The file then
// has to be recognized by its encoding, and the value read back by a name in another case.
TEST_F(RegistryTest, UnicodeExportWithLfEndsIsRead) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"N\"=\"\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\"\n";
  std::string utf16 = "\xFF\xFE";
  // ASCII and two-byte UTF-8 characters as UTF-16LE code units.
  for (size_t i = 0; i < text.size();) {
    unsigned cp = static_cast<unsigned char>(text[i]);
    if (cp >= 0xC0) {
      // The lead byte's low five bits become bits 6 to 10 and the continuation byte's low six bits
      // become bits 0 to 5. For example, 0xC2 then 0xA9 gives (0x02 << 6) | 0x29 = 0xA9.
      cp = ((cp & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      i += 2;
    } else {
      ++i;
    }
    // The low byte is written first, matching the little-endian order that the FF FE mark
    // announces.
    utf16 += static_cast<char>(cp & 0xFF);
    utf16 += static_cast<char>(cp >> 8);
  }
  WriteFile(RootFile("HKEY_CURRENT_USER"), utf16);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("A", false));
  EXPECT_EQ(reg.ReadString("n"), "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD");
}

// Each damaged line must be skipped without ending the parse. The header missing its "]" is
// ignored, and the value after it is lost. The "Long" value never ends within a sensible size and
// must be dropped. A line of raw bytes, including a NUL, must not stop the values that follow.
TEST_F(RegistryTest, DamagedLinesAreSkipped) {
  std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_CURRENT_USER\\K]\r\n"
      "\"Unclosed=\"x\r\n"
      "\"BadDword\"=dword:123456789\r\n"
      "\"BadHex\"=hex:0g,01\r\n"
      "\"OddHex\"=hex:0\r\n"
      "\"BadType\"=hex(zz):00\r\n"
      "garbage line without meaning\r\n"
      "[HKEY_CURRENT_USER\\K\r\n"
      "\"UnderBrokenKey\"=\"lost\"\r\n"
      "[HKEY_CURRENT_USER\\K]\r\n"
      "\"Long\"=hex:00,\\\r\n";
  // An endless continuation well beyond any sensible value.
  const std::string chunk = "  " + std::string(3000, '0') + ",\\\r\n";
  // Each chunk is 3006 bytes, so 2000 of them add about 6 MB to one value's continuation.
  for (int i = 0; i < 2000; ++i) text += chunk;
  text += "  00\r\n\"Good\"=\"yes\"\r\n";
  // The explicit length of 4 keeps the embedded NUL; a plain C-string constructor would stop
  // before it.
  text += std::string("\0\xFF\xFE\x01", 4) + "\r\n\"AfterBinary\"=dword:00000001\r\n";
  WriteFile(RootFile("HKEY_CURRENT_USER"), text);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("K", false));
  std::vector<std::string> names;
  reg.GetValueNames(names);
  // Only the two well-formed values remain, in file order; every damaged line and the oversized
  // value are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Good", "AfterBinary"}));
  EXPECT_EQ(reg.ReadString("Good"), "yes");
}

// The key is created first so the read-only open can succeed. A key opened read-only, and a
// TRegistry with no key open at all, both refuse writes with the same message.
TEST_F(RegistryTest, ReadOnlyKeyRefusesWrites) {
  {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("K", true));
  }
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("K"));
  EXPECT_EQ(ExpectMessage([&] { reg.WriteString("V", "x"); }), "Failed to set data for 'V'");
  TRegistry closed;
  EXPECT_EQ(ExpectMessage([&] { closed.WriteInteger("W", 1); }), "Failed to set data for 'W'");
}

// Every create and write fails, and writes and CreateKey report it by throwing. A reader still
// gets false for a missing key, and true for the empty path, which opens the root itself even
// though no file exists.
TEST_F(RegistryTest, RootThatCannotBeWritten) {
  // A folder below a plain file can never be created, whatever the user's rights.
  WriteFile(FDir / "plain", "x");
  testutil::ScopedEnv unwritable("QUORB_REGISTRY_DIR", FDir / "plain/reg");
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.OpenKey("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true));
  EXPECT_EQ(ExpectMessage([&] { reg.WriteString("ZEDAK7Setup", "x"); }), "Failed to set data for 'ZEDAK7Setup'");
  EXPECT_EQ(ExpectMessage([&] { reg.CreateKey("A"); }), "Failed to create key A");
  TRegistry reader(KEY_READ);
  reader.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reader.OpenKey("SOFTWARE\\Borland\\InterBase\\CurrentVersion", false));
  EXPECT_TRUE(reader.OpenKey("", false));  // the empty root itself
}

// Writes 40 integers named by the prefix in args[0] plus their index, for example A0 to A39, each
// one a separate write to the shared key.
QUORB_TEST_CHILD(RegistryWriter) {
  TRegistry reg;
  if (!reg.OpenKey("\\Shared", true)) return 20;
  for (int i = 0; i < 40; ++i) reg.WriteInteger(args.at(0) + std::to_string(i), i);
  return 0;
}

// Two children write to the same root file at once. Exactly 80 names means neither child's rewrite
// dropped the other's values. "b17" finds B17 because names compare without case.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  const int a = testutil::StartChild("RegistryWriter", {"A"});
  const int b = testutil::StartChild("RegistryWriter", {"B"});
  EXPECT_EQ(testutil::WaitChild(a), 0);
  EXPECT_EQ(testutil::WaitChild(b), 0);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Shared", false));
  std::vector<std::string> names;
  reg.GetValueNames(names);
  EXPECT_EQ(names.size(), 80u);
  EXPECT_EQ(reg.ReadInteger("A39"), 39);
  EXPECT_EQ(reg.ReadInteger("b17"), 17);
  // No temporary file is left beside the root.
  std::vector<std::string> leftovers;
  // Names beginning with "." mark leftover temporary files; only the root files should be in the
  // folder.
  for (const auto& e : std::filesystem::directory_iterator(FDir.Path()))
    if (e.path().filename().string()[0] == '.') leftovers.push_back(e.path().string());
  EXPECT_TRUE(leftovers.empty());
}
