// The settings as the provider sees them: values outside their range stop
// it with one line, --print-settings shows each one with its origin, and the
// manual's table of settings says what the framework's table says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Registry.h"
#include "TestUtil.h"
#include "uObjects.h"
#include "uSettings.h"

namespace {

// The repository key under HKEY_CURRENT_USER. WriteRegistry adds one subkey per section below it,
// ClearRegistry deletes it with every section, and both the expected error text and the origin
// lines of --print-settings name it.
const std::string kRepositoryKey = "\\Software\\Kelvara a.s.\\Repository";

// One run of the copied provider: its exit code and the full text of its standard output and
// standard error files.
struct TRun {
  int Code;
  std::string Out;
  std::string Err;
};

// A copy of qbprovider in a scratch folder, so that a QUORB.CFG beside it is
// its own, with a registry of its own.
class ProviderSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The registry folder and the home both lie in the scratch folder, so a value written in one
    // test never reaches another test or the user's own settings. The environment object is built
    // here, after FDir has its path.
    FEnv.emplace(testutil::ScopedEnv::Values{{"QUORB_REGISTRY_DIR", FDir / "registry"}, {"HOME", FDir / "home"}});
    // The copy is run instead of the built binary, so the QUORB.CFG that WriteConfig writes lies
    // beside the program that reads it.
    std::filesystem::copy_file(testutil::BinPath("qbprovider"), Program());
  }
  std::string Program() const { return FDir / "qbprovider"; }
  std::string Config() const { return FDir / "QUORB.CFG"; }
  // A file with both sections, the line in section.
  void WriteConfig(const std::string& section, const std::string& line) {
    std::string text;
    // Each of the three section headers is written even when empty, and only the named section
    // gets the line. For ("Server", "Port=9001") the text is
    // "[Client]\r\n[Server]\r\nPort=9001\r\n[Security]\r\n".
    for (const std::string& name : {std::string("Client"), std::string("Server"), std::string("Security")})
      text += "[" + name + "]\r\n" + (name == section ? line + "\r\n" : "");
    testutil::WriteFile(Config(), text);
  }
  static void WriteRegistry(const std::string& section, const std::string& name, const std::string& value) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    // ASSERT_TRUE in a void helper returns only from this helper, so a failed open marks the test
    // failed while the caller goes on running.
    ASSERT_TRUE(reg.OpenKey(kRepositoryKey + "\\" + section, true));
    reg.WriteString(name, value);
  }
  static void ClearRegistry() {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    // The result is not checked, so clearing a registry that holds nothing does not fail the test.
    reg.DeleteKey(kRepositoryKey);
  }
  TRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child runs in the scratch folder with both streams sent to files, and the files are read
    // back only after the program has ended.
    const int code = testutil::RunProgram(argv, FDir.Path(), FDir / "out.txt", FDir / "err.txt");
    return {code, testutil::ReadFile(FDir / "out.txt"), testutil::ReadFile(FDir / "err.txt")};
  }

  testutil::ScratchDir FDir;
  std::optional<testutil::ScopedEnv> FEnv;
};

TEST_F(ProviderSettingsTest, ValueOutsideItsRangeStopsTheStartWithOneLine) {
  enum class TSource { File, Registry };
  struct Case {
    TSource Source;
    const char* Section;
    const char* Name;
    const char* Value;
    const char* Range;
  };
  const Case cases[] = {
      {TSource::File, "Server", "MaxConnections", "0", "a whole number from 1 to 65536"},
      {TSource::File, "Server", "Port", "70000", "a whole number from 1 to 65535"},
      {TSource::File, "Server", "Port", "99999999999999999999", "a whole number from 1 to 65535"},
      {TSource::File, "Server", "Port", "abc", "a whole number from 1 to 65535"},
      {TSource::File, "Server", "DecodeBudget", "-1", "a whole number from 65536 to 2147483647"},
      {TSource::File, "Client", "CompressionLevel", "6", "a whole number from 0 to 3"},
      {TSource::File, "Client", "Local", "2", "0 or 1"},
      {TSource::Registry, "Server", "LockTimeout", "3600001", "a whole number from 0 to 3600000"},
      {TSource::Registry, "Server", "ProviderType", "9", "a whole number from 0 to 3"},
      {TSource::Registry, "Security", "ScrambleKeyAddend", "-1", "a whole number from 0 to 65535"},
      {TSource::Registry, "Server", "ShutdownGrace", "-5", "a whole number from 0 to 3600000"},
  };
  // Each case starts with an empty registry and no file, so the value under test is the only one
  // that is out of range.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Section) + "\\" + c.Name + "=" + c.Value);
    ClearRegistry();
    std::filesystem::remove(Config());
    std::string where;
    if (c.Source == TSource::File) {
      WriteConfig(c.Section, std::string(c.Name) + "=" + c.Value);
      where = Config();
    } else {
      WriteRegistry(c.Section, c.Name, c.Value);
      where = RegistryRootFile(HKEY_CURRENT_USER) + " [HKEY_CURRENT_USER" + kRepositoryKey + "]";
    }
    const TRun run = Run({"--print-settings"});
    // The empty output shows that the range check stops the start before --print-settings prints
    // anything.
    EXPECT_EQ(run.Code, 1);
    EXPECT_EQ(run.Out, "");
    // The message is exactly one line. It gives the section and name, where the value was found,
    // the value quoted as it was written (even the twenty digits that fit no integer) and the
    // allowed range.
    EXPECT_EQ(run.Err, "qbprovider: the framework cannot start: The setting " + std::string(c.Section) + "\\" +
                           c.Name + " in " + where + " is \"" + c.Value + "\"; it must be " + c.Range + "\n");
  }
}

TEST_F(ProviderSettingsTest, PrintSettingsGivesEverySettingWithItsOrigin) {
  const std::string registry = "registry HKEY_CURRENT_USER" + kRepositoryKey;
  // These registry values are never cleared inside the loop, so every case sees them. In the first
  // case Port still comes out as 9001 from the file, which shows the file taking precedence over
  // the registry.
  WriteRegistry("Server", "Port", "9002");
  WriteRegistry("Client", "ServerNotificationInterval", "61");
  struct Case {
    bool File;
    std::vector<std::string> Args;
    std::vector<std::string> Lines;
  };
  const Case cases[] = {
      {true,
       {"--print-settings"},
       {"Server.Port = 9001 (from: file " + Config() + ")", "Server.MaxConnections = 256 (from: default)",
        "Client.ServerNotificationInterval = 60 (from: default)", "Server.Locale = cs_CZ.cp1250 (from: default)",
        "Client.Local = 1 (from: default)", "Security.ScrambleKeyStart = (hidden) (from: default)"}},
      {false,
       {"--print-settings"},
       {"Server.Port = 9002 (from: " + registry + "\\Server)",
        "Client.ServerNotificationInterval = 61 (from: " + registry + "\\Client)",
        "Server.MaxConnections = 256 (from: default)"}},
      {false, {"--print-settings", "-REMOTE"}, {"Client.Local = 0 (from: command line -REMOTE)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File ? "file" : "registry");
    std::filesystem::remove(Config());
    // Only the first case has a file. The other cases remove it, so their Port comes from the
    // registry.
    if (c.File) WriteConfig("Server", "Port=9001");
    const TRun run = Run(c.Args);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::istringstream out(run.Out);
    std::map<std::string, std::string> lines;
    std::size_t count = 0;
    // Each line is stored under the text before " = ", for example "Server.Port". count counts
    // every line, so a repeated name would still make the total differ.
    for (std::string line; std::getline(out, line); ++count) lines[line.substr(0, line.find(" = "))] = line;
    // There is exactly one output line for each entry of the framework's settings table.
    EXPECT_EQ(count, QbSettings().size());
    // Only the listed lines are compared. A name that was never printed maps to an empty string
    // through operator[], so the comparison fails.
    for (const std::string& expected : c.Lines) EXPECT_EQ(lines[expected.substr(0, expected.find(" = "))], expected);
  }
  // The help text must offer the option.
  EXPECT_NE(Run({"--help"}).Out.find("--print-settings"), std::string::npos);
}

// The cells of a Markdown table row, trimmed; empty for any other line.
std::vector<std::string> Cells(const std::string& line) {
  // For "| `A.B` | 1 |  |" the cells are "`A.B`", "1" and "": each cell is trimmed of blanks, a
  // cell of blanks becomes empty, and any text after the last bar is dropped.
  std::vector<std::string> cells;
  if (line.empty() || line[0] != '|') return cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    const std::size_t first = cell.find_first_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    cell.clear();
  }
  return cells;
}

TEST(ProviderManual, SettingsTableSaysWhatTheFrameworkReads) {
  std::ifstream manual(QBPROVIDER_MANUAL);
  ASSERT_TRUE(manual) << QBPROVIDER_MANUAL;
  // Setting -> default and range, as the manual's rows "| `Section.Name` | default | range | unit | meaning |" say.
  std::map<std::string, std::vector<std::string>> documented;
  for (std::string line; std::getline(manual, line);) {
    const std::vector<std::string> cells = Cells(line);
    // Header and separator rows fail this check. Only the first character is checked for a
    // backtick, but substr removes both the first and the last character of the cell.
    if (cells.size() == 5 && cells[0].size() > 2 && cells[0].front() == '`' && cells[0].find('.') != std::string::npos)
      documented[cells[0].substr(1, cells[0].size() - 2)] = cells;
  }
  std::size_t found = 0;
  // Every setting the framework reads must have a row in the manual. A missing row fails the test
  // and moves on to the next setting.
  for (const TQbSetting& setting : QbSettings()) {
    const std::string name = std::string(setting.Section) + "." + setting.Name;
    SCOPED_TRACE(name);
    const auto row = documented.find(name);
    if (row == documented.end()) {
      ADD_FAILURE() << "not in the manual";
      continue;
    }
    ++found;
    const std::string defaultText = QbSettingDefaultText(setting);
    const std::string range = QbSettingRangeText(setting);
    // The manual writes an empty default as "empty" and a setting without a range as an em dash.
    EXPECT_EQ(row->second[1], defaultText.empty() ? "empty" : defaultText);
    EXPECT_EQ(row->second[2], range.empty() ? "—" : range);
    EXPECT_EQ(row->second[3], setting.Unit);
  }
  // With the loop above, this makes the match one to one: a row no setting matched is counted in
  // documented but not in found. Repeated rows for one name collapse into one map entry.
  EXPECT_EQ(documented.size(), found) << "the manual has settings the framework does not read";
}

}  // namespace
