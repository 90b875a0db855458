/*
 * Checks how QbError finds and formats its message texts. Each test writes a message file into a
 * scratch folder and points the current user's registry at it. It then inspects the "(number)
 * text" strings that QbError, QbOleError and CreateFmt build. SetUp and TearDown bracket every
 * test so registry settings never carry over, and some tests call TearDown first to fall back to
 * the message file beside the test binary. Further tests compare that shipped file with the named
 * error numbers and check that raising an error leaves the registry untouched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "Classes.h"
#include "CmdLine.h"
#include "Files.h"
#include "Registry.h"
#include "SysUtils.h"
#include "QbErrors.h"
#include "TestUtil.h"
#include "uError.h"

using namespace platform;

namespace {

// Registry key under HKEY_CURRENT_USER that holds the message-file setting and the Development
// value; TearDown deletes it whole.
constexpr const char* kQuorbKey = "\\Software\\Kelvara a.s.\\Quorb";

class uErrorTest : public ::testing::Test {
protected:
  void SetUp() override { UseMessageFile(FDir / "Error.TXT"); }
  void TearDown() override {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    reg.DeleteKey(kQuorbKey);
  }

  void UseMessageFile(const std::string& name) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    // Creates the Errors subkey when absent; ASSERT_TRUE returns only from this helper, so the
    // calling test carries on after a failure.
    ASSERT_TRUE(reg.OpenKey(std::string(kQuorbKey) + "\\Errors", true));
    reg.WriteString("MessageFile", name);
  }
  void SetDeveloper(const char* value) {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kQuorbKey, true));
    // A null value writes a DWORD instead of a string, which DeveloperInformation expects to make
    // reading the message file fail.
    if (value) reg.WriteString("Development", value);
    else reg.WriteInteger("Development", 1);
  }
  void Messages(const std::string& lines) { testutil::WriteFile(FDir / "Error.TXT", lines); }

  testutil::ScratchDir FDir;
};

TEST_F(uErrorTest, MessageFileLines) {
  // Lines are number, colon, text. The expectations show the rules: comment lines and a space
  // before the colon do not count, and the first matching 5000 line wins over the later one.
  // Numbers may be decimal, $hex or 0x hex ($1389 = 5001, 0x138A = 5002) or negative. #13#10
  // becomes CR LF, only the first colon splits, and a number absent from the file gives its prefix
  // with empty text.
  Messages(
      "; comment\r\n"
      "5000 :no\r\n"
      " 5000:Soubor %s nenalezen\r\n"
      "5000:second\r\n"
      "$1389:hex\r\n"
      "0x138A:hex0x\r\n"
      "5003:První řádek#13#10Druhý řádek\n"
      "-5:negative\r\n"
      "5004:a:b\r\n");
  EXPECT_STREQ(QbError::CreateFmt(5000, 1, {"a.txt"}).what(), "(5000) Soubor a.txt nenalezen");
  const struct {
    int32_t number;
    const char* message;
  } cases[] = {
      {5001, "(5001) hex"},  {5002, "(5002) hex0x"},
      {5003, "(5003) První řádek\r\nDruhý řádek"},
      {-5, "(-5) negative"}, {5004, "(5004) a:b"}, {4999, "(4999) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    QbError error(c.number, 2);
    EXPECT_EQ(error.Message(), c.message);
    EXPECT_EQ(error.ErrorCode(), c.number);
    // The help context is expected to equal the error number, while the level passes through
    // unchanged.
    EXPECT_EQ(error.HelpContext(), c.number);
    EXPECT_EQ(error.Level(), 2);
  }
}

TEST_F(uErrorTest, FailedFormatKeepsTheText) {
  // The text asks for a string and a number; one argument, or two of the wrong type, leave the
  // unformatted text instead of raising.
  Messages("5000:Soubor %s nenalezen %d\r\n");
  EXPECT_STREQ(QbError::CreateFmt(5000, 1, {"a"}).what(), "(5000) Soubor %s nenalezen %d");
  EXPECT_STREQ(QbError::CreateFmt(5000, 1, {1, 2}).what(), "(5000) Soubor %s nenalezen %d");
}

TEST_F(uErrorTest, DeveloperInformation) {
  // Bracketed parts are developer information, removed unless Development is the string "1"; an
  // unclosed bracket drops everything after it.
  Messages("5000:Soubor nenalezen [kód 5]. Konec.[nezavřeno\r\n");
  const struct {
    const char* development;  // nullptr: a DWORD value instead of a string
    bool write;
    std::string expected;
  } cases[] = {
      {"", false, "(5000) Soubor nenalezen . Konec."},
      {"0", true, "(5000) Soubor nenalezen . Konec."},
      {"1", true, "(5000) Soubor nenalezen [kód 5]. Konec.[nezavřeno"},
      {nullptr, true, "(5000) BEZ POPISU (Chyba při čtení souboru \"" + FDir / "Error.TXT" + "\")"},
  };
  // Cases run in order and each written value stays for the next; the first writes nothing, so
  // Development is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.development ? c.development : "dword");
    if (c.write) SetDeveloper(c.development);
    EXPECT_EQ(QbError(5000, 0).Message(), c.expected);
  }
}

TEST_F(uErrorTest, MissingMessageFile) {
  const std::string missing = FDir / "none/Error.TXT";
  UseMessageFile(missing);
  // A missing file yields the fallback text naming the path rather than an exception.
  EXPECT_EQ(QbError::CreateFmt(5000, 1, {"x"}).Message(),
            "(5000) BEZ POPISU (Nenalezen soubor \"" + missing + "\")");
}

TEST_F(uErrorTest, DefaultMessageFileLiesBesideTheExecutable) {
  // Deletes the key early so no MessageFile value exists; the fixture calls TearDown again after
  // the test.
  TearDown();  // no registry value: the file beside the program answers
  const std::string message = QbError::CreateFmt(7701, 1, {"IBSetup.exe"}).Message();
  EXPECT_EQ(message.rfind("(7701) ", 0), 0u) << message;
  EXPECT_NE(message.find("IBSetup.exe"), std::string::npos) << message;
  EXPECT_EQ(message.find("BEZ POPISU"), std::string::npos) << message;
}

TEST_F(uErrorTest, ShippedMessageFileCoversEveryRaisedNumber) {
  TearDown();
  const int numbers[] = {9,    1300, 1301, 1302, 1701, 1702, 1703, 1704, 1705, 1707, 1708,
                         1709, 1750, 1751, 1752, 1753, 1754, 1801, 1802, 1803, 1804, 7700,
                         7701, 7702, 7703, 7704, 7705, 7706, 7707, 7708, 7709, 7710, 9800,
                         10001, 10002};
  for (int n : numbers) {
    SCOPED_TRACE(n);
    const std::string message = QbError(n, 1).Message();
    const std::string prefix = "(" + std::to_string(n) + ") ";
    // ASSERT stops the test at the first number lacking its prefix, so later numbers go unchecked.
    ASSERT_EQ(message.rfind(prefix, 0), 0u);
    // More than ten characters after the prefix and no '[' mean a real description without
    // developer-only parts.
    EXPECT_GT(message.size(), prefix.size() + 10) << message;
    EXPECT_EQ(message.find('['), std::string::npos) << message;
  }
}

TEST_F(uErrorTest, OleErrorAndTraceList) {
  Messages("0:Objekt nelze vytvořit.\r\n");
  // The trace list is shared and keeps earlier entries, so only its growth from this count is
  // checked.
  TStringList* trace = QbError::GetTraceList();
  ASSERT_NE(trace, nullptr);
  const int before = trace->Count();
  const QbOleError ole(0, 2, static_cast<HRESULT>(0x80004005u));
  // An OLE error appends its HRESULT as $ and eight hex digits to the ordinary message.
  EXPECT_EQ(ole.Message(), "(0) Objekt nelze vytvořit. (OLE=$80004005)");
  EXPECT_EQ(ole.OleCode(), static_cast<HRESULT>(0x80004005u));
  try {
    throw QbError(1, 0);
  } catch (const QbError&) {
  }
  ASSERT_EQ(trace->Count(), before + 2);  // raised or not, one entry each
  // Entries follow construction order: the OLE error first, then the thrown one.
  EXPECT_EQ(trace->Strings(before), ole.Message());
  EXPECT_EQ(trace->Strings(before + 1), "(1) ");
}

}  // namespace

TEST_F(uErrorTest, ShippedMessageFileHoldsExactlyTheNamedNumbers) {
  std::set<int32_t> inFile;
  TStringList lines;
  // Reads the file beside the test binary; a line counts when the text before its first colon
  // converts to an integer, so comments and other lines are skipped.
  lines.LoadFromFile(testutil::BinPath("Error.TXT"));
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    int32_t number;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && TryStrToInt(line.substr(0, colon), number)) inFile.insert(number);
  }
  const std::set<int32_t> named(std::begin(QbErrorNumbers), std::end(QbErrorNumbers));
  // Comparing sets ignores order and duplicates and fails on a number present on only one side.
  EXPECT_EQ(named, inFile);
}

TEST_F(uErrorTest, RaisingAnErrorLeavesTheRegistryAlone) {
  TearDown();
  // The registry is kept in files under the folder named by QUORB_REGISTRY_DIR; the current user's
  // root file is compared byte for byte before and after building an error.
  const std::string userRoot = std::string(std::getenv("QUORB_REGISTRY_DIR")) + "/HKEY_CURRENT_USER.reg";
  const std::string before = FileExists(userRoot) ? testutil::ReadFile(userRoot) : "";
  EXPECT_EQ(QbError(QbErrArchiveDamaged, 1).ErrorCode(), QbErrArchiveDamaged);
  EXPECT_EQ(FileExists(userRoot) ? testutil::ReadFile(userRoot) : "", before);
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  // Looking up the message file must not recreate the key that TearDown removed.
  EXPECT_FALSE(reg.KeyExists(kQuorbKey));
}
