/*
 * Tests each helper from uMixFunc.h on its own: folder and temporary-file creation, path
 * resolution, reversible text scrambling, service start through whatever systemctl is first on
 * PATH, command-line switch lookup, float text that ignores the locale, program launching, and
 * host and user names. Tests build what they need in a testutil::ScratchDir. They also put back
 * any global state they change, such as the parameters, the decimal separator and PATH, before
 * they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "CmdLine.h"
#include "FormatSettings.h"
#include "TestUtil.h"
#include "uMixFunc.h"

namespace {

TEST(uMixFunc, CreateDirBuildsTheWholeChain) {
  testutil::ScratchDir dir;
  // The empty path and the root both count as already present, so neither call fails.
  EXPECT_TRUE(QbCreateDir(""));
  EXPECT_TRUE(QbCreateDir("/"));
  // Three missing levels and a trailing slash: one call must create a, a/b and a/b/c.
  const std::string deep = dir / "a/b/c/";
  EXPECT_TRUE(QbCreateDir(deep));
  struct stat st{};
  EXPECT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(QbCreateDir(deep));  // an existing folder is fine

  // A file in the way makes the chain fail and nothing is created below it.
  testutil::WriteFile(dir / "file", "x");
  // Here "file" is a regular file, so making "sub" under it fails and the whole call returns
  // false.
  EXPECT_FALSE(QbCreateDir(dir / "file/sub/deeper"));
  EXPECT_FALSE(testutil::Exists(dir / "file/sub"));
}

TEST(uMixFunc, TempFilesAreUniqueAndEmpty) {
  testutil::ScratchDir dir;
  std::string first, second;
  // Two calls in one folder must give two different names, each an existing empty file.
  ASSERT_TRUE(QbCreateTempFileEx(dir.Path(), first));
  ASSERT_TRUE(QbCreateTempFileEx(dir.Path(), second));
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    SCOPED_TRACE(name);
    // When the name has no slash, rfind gives npos and adding one wraps to zero, so base is then
    // the whole name.
    const std::string base = name.substr(name.rfind('/') + 1);
    // rfind with start position 0 can only match at the beginning, so a result of 0 means base
    // begins with ~QB.
    EXPECT_EQ(base.rfind("~QB", 0), 0u);
    EXPECT_EQ(base.substr(base.size() - 4), ".TMP");
    EXPECT_EQ(testutil::ReadFile(name), "");
  }
  std::string kept = "former";
  EXPECT_TRUE(QbCreateTempFileEx(dir / "missing-folder", kept));
  EXPECT_EQ(kept, "former");  // failure keeps the old value
  std::string none;
  EXPECT_FALSE(QbCreateTempFileEx(dir / "missing-folder", none));
}

TEST(uMixFunc, TempDirFollowsTmpdir) {
  // This needs TMPDIR set when the tests run: with /tmp, for example, the expected result is
  // /tmp/.
  const std::string dir = QbGetTempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir, std::string(getenv("TMPDIR")) + "/");
}

// A relative name is joined to base whether or not base ends in a slash. "." parts are dropped and
// ".." removes the part before it, so ../x.txt under /App/ gives /x.txt. An absolute name ignores
// base.
TEST(uMixFunc, FullPath) {
  const struct {
    const char* name;
    const char* base;
    const char* expected;
  } cases[] = {
      {"x.txt", "/App", "/App/x.txt"},
      {"../x.txt", "/App/", "/x.txt"},
      {"./sub/./x.txt", "/App", "/App/sub/x.txt"},
      {"/etc/x.txt", "/App", "/etc/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QbGetFullPath(c.name, c.base), c.expected);
  }
}

TEST(uMixFunc, EncryptRoundTrips) {
  // Empty text survives the round trip, and decrypting an empty string gives empty text rather
  // than an error.
  EXPECT_EQ(QbDecrypt(QbEncrypt("")), "");
  EXPECT_EQ(QbDecrypt(""), "");
  // Scrambled output is one byte longer than its input: ten characters give eleven.
  EXPECT_EQ(QbEncrypt("0123456789").size(), 11u);
  // The length-3 constructor keeps the embedded NUL. The other cases are multibyte UTF-8 text and
  // a 300-byte run of one character.
  const std::string texts[] = {"heslo", std::string("a\0b", 3), "Příliš žluťoučký kůň", std::string(300, 'x')};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const std::string scrambled = QbEncrypt(t);
    // Skipping the first output byte checks that the scrambled body itself differs from the plain
    // text.
    EXPECT_NE(scrambled.substr(1), t);
    EXPECT_EQ(QbDecrypt(scrambled), t);
  }
}

// An installation may choose its own key; texts then read back only under it.
TEST(uMixFunc, ScrambledTextsReadBackOnlyUnderTheirKey) {
  // The two-argument overloads scramble under this key; the one-argument ones use their built-in
  // key.
  const TQbScrambleKey own{0x1234, 40503, 12345};
  const std::string scrambled = QbEncrypt("heslo", own);
  EXPECT_EQ(QbDecrypt(scrambled, own), "heslo");
  // Both mismatches are checked: own-key text read under the built-in key, and built-in-key text
  // read under own.
  EXPECT_NE(QbDecrypt(scrambled), "heslo");
  EXPECT_NE(QbDecrypt(QbEncrypt("heslo"), own), "heslo");
}

// Texts scrambled by earlier versions, stored in registries and files, must
// still read back; the key schedule wraps at 16 bits.
TEST(uMixFunc, StoredScrambledTextsReadBack) {
  using namespace std::string_literals;
  // Fixed byte strings must decode under the built-in key. The s suffix keeps every byte in the
  // std::string, including the embedded zero.
  const struct {
    std::string Scrambled;
    std::string Plain;
  } cases[] = {
      {"\x54\x2D\xF3\x69\x19\xFE"s, "heslo"},
      {"\x5E\x05\x98\x61\x5A\x26\x35\x0B\x00\xFE\x70\x87\xEC\x4D\x5B\xFE\x7E\x04\x3F\xC5\x0C\xF8\x69\x65"
       "\x07\xC5\xCF\x1A\x1D\xFE"s,
       "Příliš žluťoučký kůň"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Plain);
    EXPECT_EQ(QbDecrypt(c.Scrambled), c.Plain);
  }
}

// A service manager that runs "quorb-running" and records start requests.
TEST(uMixFunc, StartServiceRefusesARunningService) {
  testutil::ScratchDir dir;
  const std::string log = dir / "starts.log";
  // The script takes its last argument as the service name. is-active succeeds only for
  // quorb-running, and start appends the name to the log, so the log shows exactly which starts
  // were requested.
  testutil::WriteFile(dir / "systemctl",
                      "#!/bin/sh\n"
                      "for a; do last=$a; done\n"
                      "case $1 in\n"
                      "  is-active) [ \"$last\" = quorb-running ] ;;\n"
                      "  start) echo \"$last\" >> '" + log + "' ;;\n"
                      "  *) exit 1 ;;\n"
                      "esac\n");
  // The script must be executable to run by name. PATH then puts the scratch folder first, so this
  // script is found before any system systemctl.
  ASSERT_EQ(chmod((dir / "systemctl").c_str(), 0700), 0);
  testutil::ScopedEnv path("PATH", dir.Path() + ":/usr/bin:/bin");
  const struct {
    const char* Name;
    bool Started;
  } cases[] = {{"quorb-running", false}, {"quorb-stopped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removing the log before each case means a case sees only its own start request.
    std::remove(log.c_str());
    EXPECT_EQ(QbIsNTServiceRunning(c.Name), !c.Started);
    EXPECT_EQ(QbStartNTService(c.Name), c.Started);
    // A missing log means no start was made; a started service leaves its name and a newline.
    EXPECT_EQ(testutil::Exists(log) ? testutil::ReadFile(log) : "", c.Started ? std::string(c.Name) + "\n" : "");
  }
}

TEST(uMixFunc, CommandLineSwitches) {
  // Switches may begin with / or -, match without regard to case, and an empty parameter does no
  // harm.
  SetParams({"/continue", "-NoHelpUpdate", "CONTINUE2", "", "/X=1"});
  EXPECT_TRUE(QbFindCmdLineSwitch("CONTINUE"));
  EXPECT_TRUE(QbFindCmdLineSwitch("nohelpupdate"));
  EXPECT_FALSE(QbFindCmdLineSwitch("CONTINUE2"));  // no prefix
  EXPECT_FALSE(QbFindCmdLineSwitch("X"));          // value in the same parameter
  // With no parameters at all, every lookup fails.
  SetParams({});
  EXPECT_FALSE(QbFindCmdLineSwitch("CONTINUE"));
  // After "--" a word is data, even one that looks like a switch.
  SetParams({"-local", "--", "/REMOTE"});
  EXPECT_TRUE(QbFindCmdLineSwitch("LOCAL"));
  EXPECT_FALSE(QbFindCmdLineSwitch("REMOTE"));
  // Clears the parameters so later tests start without them.
  SetParams({});
}

TEST(uMixFunc, FloatTextIgnoresRegionalSettings) {
  const char saved = FormatSettings().DecimalSeparator;
  // Using a comma as the separator proves that formatting and parsing use a dot regardless.
  FormatSettings().DecimalSeparator = ',';
  // Up to 15 significant digits are written plainly. Below 1E-5, or from 1E15 up, exponent form is
  // used with no plus sign or leading zeros: 0.000001 gives 1E-6, while 0.00001 stays plain. One
  // third is cut to 15 digits.
  const struct {
    long double value;
    const char* text;
  } cases[] = {
      {1234.5L, "1234.5"}, {0, "0"}, {-2.25L, "-2.25"}, {0.00001L, "0.00001"},
      {0.000001L, "1E-6"}, {1e15L, "1E15"}, {123456789012345.0L, "123456789012345"},
      {0.1L, "0.1"}, {1.0L / 3, "0.333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QbFloatToIBStr(c.value), c.text);
  }
  // Parsing accepts surrounding spaces, a sign and an exponent. It gives 0 for a comma, empty
  // text, letters or trailing characters.
  EXPECT_EQ(QbIBStrToFloat("1,5"), 0);
  EXPECT_EQ(QbIBStrToFloat(""), 0);
  EXPECT_EQ(QbIBStrToFloat("abc"), 0);
  EXPECT_EQ(QbIBStrToFloat(" 1.5 "), 1.5L);
  EXPECT_EQ(QbIBStrToFloat("-2.5E3"), -2500.0L);
  EXPECT_EQ(QbIBStrToFloat("+7"), 7.0L);
  EXPECT_EQ(QbIBStrToFloat("1.5x"), 0);
  FormatSettings().DecimalSeparator = saved;
}

TEST(uMixFunc, ExecFileWaitsAndPassesQuotedArguments) {
  testutil::ScratchDir dir;
  const std::string out = dir / "args.txt";
  const std::string script = dir / "show args.sh";
  // The script sleeps before writing, so the file is complete only if the call waited. It writes
  // each argument in brackets to the file named by its first argument.
  testutil::WriteFile(script, "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$1\"\n");
  chmod(script.c_str(), 0700);
  // The quoted program path keeps its space, "two words" stays one argument, and the
  // backslash-escaped quote becomes a literal quote, giving three arguments in all.
  ASSERT_TRUE(QbExecFile("\"" + script + "\" " + out + " \"two words\" a\\\"b", false, true));
  // Waiting means the output is complete when the call returns.
  EXPECT_EQ(testutil::ReadFile(out), "[" + out + "][two words][a\"b]");
  // A program that does not exist makes the call return false instead of raising.
  EXPECT_FALSE(QbExecFile(dir / "no-such-program", false, true));
}

TEST(uMixFunc, NamesAndServices) {
  EXPECT_FALSE(QbGetComputerName().empty());
  // The computer name is the short host name, with no domain part after a dot.
  EXPECT_EQ(QbGetComputerName().find('.'), std::string::npos);
  EXPECT_FALSE(QbGetUserName().empty());
  EXPECT_EQ(QbGetDLLName(0), ParamStr(0));
  EXPECT_TRUE(QbRunningOnNT());
  EXPECT_FALSE(QbIsNTServiceRunning("quorb-no-such-service-xyz"));
}

}  // namespace
