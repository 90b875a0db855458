/*
 * Checks the INI reader and writer against files built in a scratch folder. Each test writes raw
 * text, opens a TIniFile on it, and then compares what it reads, the listings it gets, or the
 * rewritten file byte for byte. The shared config text feeds both the string test and the listing
 * test, so its key order, duplicate names and stray lines are part of what they prove. Writes go
 * through an object that is destroyed before the file is read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes.h"
#include "IniFiles.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// Each line here feeds a case below: CRLF endings, a key before any section, a commented key,
// padded and duplicate keys, a value holding '=', a quoted value, a line with no '=', and the
// client section given twice in different case with an empty Server section between.
const char* const kConfig =
    "stray=before any section\r\n"
    "[DebuggerLog]\r\n"
    "; Enabled=0 is only a comment\r\n"
    "  Enabled = 0x1F  \r\n"
    "Sections=General,uObjects\r\n"
    "enabled=5\r\n"
    "Applications = SETUP.EXE ; K7.EXE\r\n"
    "Empty=\r\n"
    "Equation=a=b\r\n"
    "Quoted=\"  padded  \"\r\n"
    "no equals sign here\r\n"
    "\r\n"
    "[client]\r\n"
    "Host=first\r\n"
    "[Server]\r\n"
    "[CLIENT]\r\n"
    "Host=second\r\n"
    "Port=211\r\n";

}  // namespace

// Every read uses the default "(default)", so expecting it means the key was not found, while
// Empty shows that a found empty value returns "".
TEST(IniFileTest, ReadStringRules) {
  ScratchDir dir;
  WriteFile(dir / "QUORB.CFG", kConfig);
  TIniFile ini(dir / "QUORB.CFG");
  struct Case {
    const char* Section;
    const char* Ident;
    const char* Expected;
  } cases[] = {
      {"DebuggerLog", "Enabled", "0x1F"},            // blanks removed, first key wins
      {"debuggerlog", "ENABLED", "0x1F"},            // names without case
      {"DebuggerLog", "Sections", "General,uObjects"},
      {"DebuggerLog", "Applications", "SETUP.EXE ; K7.EXE"},
      {"DebuggerLog", "Empty", ""},
      {"DebuggerLog", "Equation", "a=b"},            // after the first '='
      {"DebuggerLog", "Quoted", "  padded  "},
      {"DebuggerLog", "; Enabled", "(default)"},     // comments are no keys
      {"DebuggerLog", "stray", "(default)"},         // keys before a section belong to none
      {"Client", "Host", "first"},                   // the first section wins
      {"Client", "Port", "(default)"},
      {"Missing", "Host", "(default)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Section) + "/" + c.Ident);
    EXPECT_EQ(ini.ReadString(c.Section, c.Ident, "(default)"), c.Expected);
  }
}

// Each text becomes key K<i> of section S in one shared file, and 77 means the text was refused as
// an integer: "2147483648" is one past INT32_MAX and "$100000000" needs 33 bits, while "$FFFFFFFF"
// fits in 32 bits and reads as -1. With the default true, only "0" reads as false.
TEST(IniFileTest, ReadIntegerAndBool) {
  struct Case {
    const char* Text;
    int32_t Integer;  // with the default 77
    bool Bool;        // with the default true
  } cases[] = {
      {"10", 10, true},          {"0", 0, false},          {"-5", -5, true},
      {" 0x1F ", 31, true},      {"0X1f", 31, true},       {"$ff", 255, true},
      {"$FFFFFFFF", -1, true},   {"2147483647", 2147483647, true},
      {"2147483648", 77, true},  {"-2147483648", INT32_MIN, true},
      {"abc", 77, true},         {"12abc", 77, true},      {"", 77, true},
      {"0x", 77, true},          {"1.5", 77, true},        {"$100000000", 77, true},
  };
  ScratchDir dir;
  std::string text = "[S]\n";
  for (size_t i = 0; i < std::size(cases); ++i) text += "K" + std::to_string(i) + "=" + cases[i].Text + "\n";
  WriteFile(dir / "a.ini", text);
  TIniFile ini(dir / "a.ini");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Text);
    EXPECT_EQ(ini.ReadInteger("S", "K" + std::to_string(i), 77), cases[i].Integer);
    EXPECT_EQ(ini.ReadBool("S", "K" + std::to_string(i), true), cases[i].Bool);
  }
  EXPECT_FALSE(ini.ReadBool("S", "Missing", false));
  EXPECT_EQ(ini.ReadInteger("S", "Missing", -3), -3);
}

TEST(IniFileTest, SectionListings) {
  ScratchDir dir;
  WriteFile(dir / "QUORB.CFG", kConfig);
  TIniFile ini(dir / "QUORB.CFG");
  std::vector<std::string> sections;
  ini.ReadSections(sections);
  EXPECT_EQ(sections, (std::vector<std::string>{"DebuggerLog", "client", "Server"}));
  TStringList idents;
  // The later "enabled" is folded into Enabled, and neither the comment nor the line without '='
  // is a key, so six distinct keys remain in file order with Quoted at index 5.
  ini.ReadSection("DEBUGGERLOG", idents);
  ASSERT_EQ(idents.Count(), 6);
  EXPECT_EQ(idents[0], "Enabled");
  EXPECT_EQ(idents[5], "Quoted");
  std::vector<std::string> values;
  // Only the first client section is searched, so Port from the later [CLIENT] is absent.
  ini.ReadSectionValues("Client", values);
  EXPECT_EQ(values, std::vector<std::string>{"Host=first"});
  EXPECT_TRUE(ini.SectionExists("client"));
  EXPECT_FALSE(ini.SectionExists("Server"));  // listed, but holds no key
  EXPECT_TRUE(ini.ValueExists("DebuggerLog", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("DebuggerLog", "no equals sign here"));
}

// Reading a missing file gives defaults and empties the caller's list. The first write creates the
// file with CRLF endings, sections in the order first written, and true stored as 1.
TEST(IniFileTest, MissingFileReadsEmptyAndWritingCreatesIt) {
  ScratchDir dir;
  {
    TIniFile ini(dir / "new.ini");
    EXPECT_EQ(ini.ReadString("A", "B", "def"), "def");
    std::vector<std::string> sections{"stale"};
    ini.ReadSections(sections);
    EXPECT_TRUE(sections.empty());
    ini.WriteInteger("Client", "Port", 211);
    ini.WriteBool("Client", "Local", true);
    ini.WriteString("Server", "Name", "k7");
  }
  TIniFile ini(dir / "new.ini");
  EXPECT_EQ(ini.ReadInteger("client", "port", 0), 211);
  EXPECT_TRUE(ini.ReadBool("Client", "Local", false));
  EXPECT_EQ(ini.ReadString("Server", "Name", ""), "k7");
  EXPECT_EQ(ReadFile(dir / "new.ini"), "[Client]\r\nPort=211\r\nLocal=1\r\n[Server]\r\nName=k7\r\n");
}

// Edits change only the lines they must. The first x, matched without case, takes the new spelling
// and value, while the comment and the second x stay. The new key z goes after the section's last
// key and before its blank line. Erasing A later drops everything up to [B].
TEST(IniFileTest, ChangesKeepTheRestOfTheFile) {
  ScratchDir dir;
  WriteFile(dir / "c.ini", "; head\n[A]\nx=1\n; keep me\nx=2\n\n[B]\ny=3\n");
  {
    TIniFile ini(dir / "c.ini");
    ini.WriteString("a", "X", "9");
    ini.WriteString("A", "z", "new");
    ini.DeleteKey("B", "y");
  }
  EXPECT_EQ(ReadFile(dir / "c.ini"), "; head\n[A]\nX=9\n; keep me\nx=2\nz=new\n\n[B]\n");
  {
    TIniFile ini(dir / "c.ini");
    ini.EraseSection("A");
  }
  EXPECT_EQ(ReadFile(dir / "c.ini"), "; head\n[B]\n");
  // The object keeps what it read; a new object sees the file as it is now.
  TIniFile before(dir / "c.ini");
  WriteFile(dir / "c.ini", "[B]\ny=4\n");
  // before parsed the file when [B] had no key, so the later write is invisible to it.
  EXPECT_EQ(before.ReadString("B", "y", "-"), "-");
  EXPECT_EQ(TIniFile(dir / "c.ini").ReadString("B", "y", "-"), "4");
}

// Only the lower-case file exists, so reads and the write both use it, its LF endings are kept,
// and no upper-case twin appears.
TEST(IniFileTest, FileNameWithoutRegardToCase) {
  ScratchDir dir;
  WriteFile(dir / "quorb.cfg", "[Client]\nHost=h\n");
  {
    TIniFile ini(dir / "QUORB.CFG");
    EXPECT_EQ(ini.ReadString("Client", "Host", ""), "h");
    ini.WriteString("Client", "Port", "1");
  }
  EXPECT_FALSE(testutil::Exists(dir / "QUORB.CFG"));
  EXPECT_EQ(ReadFile(dir / "quorb.cfg"), "[Client]\nHost=h\nPort=1\n");
}

// A line break or an '=' in a name would add lines or keys once read back; all such writes throw,
// and the file is never created.
TEST(IniFileTest, LineBreaksCannotBeInjected) {
  ScratchDir dir;
  TIniFile ini(dir / "x.ini");
  EXPECT_THROW(ini.WriteString("S", "K", "v\r\n[Other]\r\nEvil=1"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S\n", "K", "v"), EIniFileException);
  EXPECT_THROW(ini.WriteString("S", "K=1", "v"), EIniFileException);
  EXPECT_FALSE(testutil::Exists(dir / "x.ini"));
}
