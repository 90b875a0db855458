// qbrepo batch: many commands in one process, each answered as it would be
// alone or as one line of JSON; and set's value taken from a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Messages.h"
#include "Socket.h"
#include "QbrepoFixture.h"
#include "TestUtil.h"
#include "uObjects.h"

namespace {

using qbrepotest::TResult;

// A batch file in the test's scratch folder.
class QbrepoBatchTest : public qbrepotest::TQbrepoFixture {
protected:
  // Runs the lines as a batch file.
  TResult Batch(const std::string& lines, std::vector<std::string> options = {}) {
    // Batch(text, {"--json"}) runs "qbrepo batch --json batch.txt". The options go between the
    // command word and the file name.
    testutil::WriteFile(FDir / "batch.txt", lines);
    options.insert(options.begin(), "batch");
    options.push_back("batch.txt");
    return Run(options);
  }
};

// "a\nb\n" gives "a" and "b". A final newline adds no empty line, a blank line in the middle gives
// an empty entry, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Two upper-case digits per byte, high half first, as qbrepo prints bytes: "\x00\xff" gives
// "00FF".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : bytes) hex += std::string{kDigits[b >> 4], kDigits[b & 15]};
  return hex;
}

// The answer a successful command without output gives in a JSON batch.
std::string Done(const std::string& command) {
  // The command is inserted as given, so a caller must pass it already escaped for JSON, with each
  // backslash doubled.
  return "{\"command\": \"" + command + "\", \"exit\": 0, \"result\": null, \"error\": null}";
}

TEST_F(QbrepoBatchTest, LinesSplitAtBlanksWithQuotesAndBackslashes) {
  // The word as a batch line gives it, and the value it stores as JSON.
  const struct {
    const char* Word;
    const char* Json;
  } cases[] = {
      {R"(plain)", R"("plain")"},
      {R"("two  words")", R"("two  words")"},
      {R"("say \"hi\"")", R"("say \"hi\"")"},
      {R"("back\\slash")", R"("back\\slash")"},
      // Inside quotes only \" and \\ are escapes; outside, no backslash is.
      {R"("\INSTALL \n")", R"("\\INSTALL \\n")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {R"(a\"b c")", R"("a\\b c")"},
      {R"("")", R"("")"},
      {R"(ab"c d"e)", R"("abc de")"},
      {R"(#not-a-comment)", R"("#not-a-comment")"},
  };
  // Comments, empty lines, lines of blanks and a CRLF-ended indented comment all give no answer.
  // That is why the count below is exactly two answers per case plus two.
  std::string lines = "# a comment\n\n   \n\t# an indented comment\r\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "V" + std::to_string(i);
    // Each word is stored under its own value name V0, V1 and so on, then read back with get
    // --json, so the answer shows the word as the batch split it.
    lines += "set 2 \\Split " + name + " " + cases[i].Word + "\nget --json 2 \\Split " + name + "\n";
  }
  // Tabs and runs of blanks separate words, the CR of the line end is dropped, trailing blanks are
  // ignored, and the key has two levels.
  lines += "set\t2 \\Split\\Deeper \tTabs  x  \r\n";
  // The unclosed quote comes last, so every earlier line has already been answered.
  lines += "set 2 \\Split Open \"no end\n";
  const TResult r = Batch(lines, {"--json"});
  // The batch exits 1 because a line failed, even though that line's own exit is 2. In JSON mode
  // the errors go into the answers, so standard error stays empty.
  EXPECT_EQ(r.Code, 1) << r.Err;
  EXPECT_EQ(r.Err, "");
  const std::vector<std::string> answers = Lines(r.Out);
  ASSERT_EQ(answers.size(), 2 * std::size(cases) + 2) << r.Out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Word);
    const std::string name = "V" + std::to_string(i);
    // Only the end of a set answer is checked, because its command field repeats the word in
    // escaped form.
    EXPECT_NE(answers[2 * i].find("\"exit\": 0, \"result\": null, \"error\": null}"), std::string::npos)
        << answers[2 * i];
    EXPECT_EQ(answers[2 * i + 1], "{\"command\": \"get --json 2 \\\\Split " + name + "\", \"exit\": 0, \"result\": " +
                                      "{\"name\": \"" + name + "\", \"type\": \"string\", \"value\": " +
                                      cases[i].Json + "}, \"error\": null}");
  }
  EXPECT_EQ(answers[answers.size() - 2], Done("set\\u00092 \\\\Split\\\\Deeper \\u0009Tabs  x  "));
  EXPECT_EQ(Ok({"get", "2", "\\Split\\Deeper", "Tabs"}), "string \"x\"\n");
  // The quote is column 19, counted from 1: "set 2 \Split Open " has 18 characters.
  EXPECT_EQ(answers.back(), "{\"command\": \"set 2 \\\\Split Open \\\"no end\", \"exit\": 2, \"result\": null, "
                            "\"error\": \"the quote in column 19 is not closed\"}");
  // The line that was refused stored nothing.
  EXPECT_EQ(Run({"get", "2", "\\Split", "Open"}).Code, 1);
}

TEST_F(QbrepoBatchTest, AFailedLineIsReportedAndTheBatchGoesOn) {
  const TResult r = Batch(
      "set 2 \\M A 1\n"
      "get 2 \\M Missing\n"
      "set 2 \\M\n"
      "frobnicate\n"
      "batch other.txt\n"
      "-SELFREMOTE list 2\n"
      "import missing.txt\n"
      "set 2 \\M B 2\n"
      "list 2 \\M\n");
  EXPECT_EQ(r.Code, 1);
  // Only the list at the end writes to standard output, and the set commands print nothing. Each
  // failed line is reported as "qbrepo: batch.txt:N: ..." with N its line number in the file.
  EXPECT_EQ(r.Out, "\"A\"\tstring \"1\"\n\"B\"\tstring \"2\"\n");
  for (const char* says : {"batch.txt:2: no value Missing in key \\M\n", "batch.txt:3: set: too few arguments\n",
                           "batch.txt:4: unknown command frobnicate\n",
                           "batch.txt:5: a batch line cannot start another batch\n",
                           "batch.txt:6: the switch -SELFREMOTE holds for the whole batch",
                           "batch.txt:7: Cannot open file missing.txt"})
    EXPECT_NE(r.Err.find(std::string("qbrepo: ") + says), std::string::npos) << says << "\n" << r.Err;

  // A batch in which no line fails exits 0. Only get writes to standard output.
  const TResult good = Batch("set 2 \\M C 3\nget 2 \\M C\n");
  EXPECT_EQ(good.Code, 0) << good.Err;
  EXPECT_EQ(good.Out, "string \"3\"\n");

  // The batch's own usage, and a batch file that is not there.
  const struct {
    std::vector<std::string> Args;
    int Code;
    const char* Says;
  } cases[] = {
      {{"batch", "a.txt", "b.txt"}, 2, "batch: too many arguments"},
      {{"batch", "--type", "int", "batch.txt"}, 2, "the option --type belongs to a batch line"},
      {{"batch", "missing.txt"}, 1, "missing.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Says);
    const TResult bad = Run(c.Args);
    EXPECT_EQ(bad.Code, c.Code);
    EXPECT_NE(bad.Err.find(c.Says), std::string::npos) << bad.Err;
    EXPECT_EQ(bad.Out, "");
  }
}

TEST_F(QbrepoBatchTest, JsonAnswersAreOneLineEachWithExitAndError) {
  // << binds tighter than |, so this is (1 << 20) | 1 = 1048577 characters, one more than 1 MiB.
  const std::string overlong(std::size_t{1} << 20 | 1, 'x');
  const TResult r = Batch(
      "set 2 \\J N 1\n"
      "get 2 \\J N\n"
      "get 2 \\J Missing\n"
      "set 2 \\J\n" +
          overlong +
          "\n"
          "export 2 \\J\n"
          "--version\n",
      {"--json"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "");
  const std::vector<std::string> answers = Lines(r.Out);
  // One answer per line of the file, including the line that was too long.
  ASSERT_EQ(answers.size(), 7u) << r.Out;
  EXPECT_EQ(answers[0], Done("set 2 \\\\J N 1"));
  EXPECT_EQ(answers[1], "{\"command\": \"get 2 \\\\J N\", \"exit\": 0, \"result\": "
                        "{\"name\": \"N\", \"type\": \"string\", \"value\": \"1\"}, \"error\": null}");
  EXPECT_EQ(answers[2], "{\"command\": \"get 2 \\\\J Missing\", \"exit\": 1, \"result\": null, "
                        "\"error\": \"no value Missing in key \\\\J\"}");
  EXPECT_EQ(answers[3], "{\"command\": \"set 2 \\\\J\", \"exit\": 2, \"result\": null, "
                        "\"error\": \"set: too few arguments\"}");
  // The command field is null because the overlong line is not kept.
  EXPECT_EQ(answers[4], "{\"command\": null, \"exit\": 2, \"result\": null, "
                        "\"error\": \"the line is longer than 1 MiB\"}");
  // A command without a JSON form answers with its text.
  EXPECT_EQ(answers[5], "{\"command\": \"export 2 \\\\J\", \"exit\": 0, \"result\": \"qbrepo-export 1\\u000a"
                        "key 2 \\\"\\\\\\\\J\\\"\\u000avalue \\\"N\\\" string \\\"1\\\"\\u000a\", \"error\": null}");
  // Only the start is checked, because the version number is not fixed here.
  EXPECT_EQ(answers[6].rfind("{\"command\": \"--version\", \"exit\": 0, \"result\": \"qbrepo ", 0), 0u) << answers[6];
}

// The manager keeps a class's registration once it created the class; a
// batch that registers the class anew creates it from the new one.
TEST_F(QbrepoBatchTest, ACreationAfterANewRegistrationReadsIt) {
  const std::string clsid = "{11223344-5566-7788-99AA-BBCCDDEEFF01}";
  // Both registrations point at libraries that do not exist, so both creations fail and the batch
  // exits 1. Each error names the path that was tried.
  const TResult r = Batch("register-class " + clsid + " /missing/First.so\nnew " + clsid + "\nregister-class " + clsid +
                              " /missing/Second.so\nnew " + clsid + "\n",
                          {"--json"});
  EXPECT_EQ(r.Code, 1);
  const std::vector<std::string> answers = Lines(r.Out);
  ASSERT_EQ(answers.size(), 4u) << r.Out;
  EXPECT_NE(answers[1].find("/missing/First.so"), std::string::npos) << answers[1];
  EXPECT_NE(answers[3].find("/missing/Second.so"), std::string::npos) << answers[3];
  // No trace of the first registration is left in the second creation's error.
  EXPECT_EQ(answers[3].find("First"), std::string::npos) << answers[3];
}

TEST_F(QbrepoBatchTest, AnAnswerThatCannotBeWrittenEndsTheBatch) {
  testutil::WriteFile(FDir / "batch.txt", "set 2 \\W A 1\nlist 2 \\W\nset 2 \\W B 2\n");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> argv{testutil::BinPath("qbrepo"), "batch", "batch.txt"};
    if (json) argv.push_back("--json");
    // Writes to /dev/full fail. The batch still exits 1 with exactly one line of error, so it
    // stops at the first answer it cannot write instead of reporting every later line.
    EXPECT_EQ(testutil::RunProgram(argv, FDir.Path(), "/dev/full", FDir / "err.txt"), 1);
    const std::string err = testutil::ReadFile(FDir / "err.txt");
    EXPECT_NE(err.find("qbrepo: the standard output cannot be written: "), std::string::npos) << err;
    EXPECT_EQ(Lines(err).size(), 1u) << err;
  }
}

// qbrepo batch --json - driven through a pipe each way, as a program would:
// each answer arrives before the next line is written.
class TBatchPipe {
public:
  explicit TBatchPipe(const std::string& cwd) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the program started by execl. dup2 clears that
    // flag on descriptors 0 and 1, so only those two survive the exec. Without it the child would
    // hold the write end of its own input and never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = testutil::BinPath("qbrepo");
    FPid = fork();
    if (FPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // _exit(127) ends the child without running the parent's atexit handlers or flushing its
      // copied stdio buffers. The same applies when execl returns because it failed.
      if (chdir(cwd.c_str()) != 0) _exit(127);
      // The file name "-" makes the batch read its lines from standard input.
      execl(program.c_str(), program.c_str(), "batch", "--json", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes the child's ends, so FIn is the only write end of the input (closing it
    // gives the child end of file) and FOut reports end of file once the child exits.
    close(in[0]);
    close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  // Without a Finish call FPid is still positive, so the child is killed and then waited for,
  // leaving no zombie. After Finish, FIn is -1 and FPid is 0, so only FOut is closed here.
  ~TBatchPipe() {
    if (FIn >= 0) close(FIn);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      testutil::WaitChild(FPid);
    }
    close(FOut);
  }
  TBatchPipe(const TBatchPipe&) = delete;
  TBatchPipe& operator=(const TBatchPipe&) = delete;

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    // A short or failed write fails the test. The ASSERT returns only from Send.
    ASSERT_EQ(write(FIn, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next answer line, waited for at most 30 s; "" when none came.
  std::string Answer() {
    // A line already in FBuffer is returned first. Otherwise the function polls with whatever time
    // remains and appends what it reads, which may hold several lines or part of one; what is left
    // stays for the next call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::size_t end = FBuffer.find('\n');
      if (end != std::string::npos) {
        const std::string line = FBuffer.substr(0, end);
        FBuffer.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{FOut, POLLIN, 0};
      // The time left is computed again on each round, so the waits add up to at most 30 s. A
      // timeout, a poll error or end of file gives "", and a partial last line is then never
      // returned.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = read(FOut, buf, sizeof buf);
      if (n <= 0) return "";
      FBuffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Ends the input; the batch's exit code.
  int Finish() {
    // Closing the only write end gives the child end of input, so the batch ends and its exit code
    // can be collected.
    close(FIn);
    FIn = -1;
    const int code = testutil::WaitChild(FPid);
    // Zero keeps the destructor from killing a process that has already been waited for.
    FPid = 0;
    return code;
  }

private:
  int FPid = 0;
  int FIn = -1;
  int FOut = -1;
  std::string FBuffer;
};

TEST_F(QbrepoBatchTest, AProgramDrivesABatchThroughAPipe) {
  TBatchPipe batch(FDir.Path());
  batch.Send("set 2 \\P V 1");
  EXPECT_EQ(batch.Answer(), Done("set 2 \\\\P V 1"));
  batch.Send("get 2 \\P V");
  EXPECT_EQ(batch.Answer(), "{\"command\": \"get 2 \\\\P V\", \"exit\": 0, \"result\": "
                            "{\"name\": \"V\", \"type\": \"string\", \"value\": \"1\"}, \"error\": null}");
  // Standard input holds the batch: no value or dump comes from it.
  batch.Send("set --from-file - 2 \\P W");
  EXPECT_EQ(batch.Answer(), "{\"command\": \"set --from-file - 2 \\\\P W\", \"exit\": 2, \"result\": null, "
                            "\"error\": \"standard input holds the batch: --from-file needs a file here\"}");
  // A comment gets no answer. The next Answer call therefore belongs to the set below.
  batch.Send("# no answer for a comment");
  batch.Send("set 2 \\P V 2");
  EXPECT_EQ(batch.Answer(), Done("set 2 \\\\P V 2"));
  // The batch exits 1 because the --from-file line failed.
  EXPECT_EQ(batch.Finish(), 1);
  // A separate run reads the last value, so the batch had stored it before it ended.
  EXPECT_EQ(Ok({"get", "2", "\\P", "V"}), "string \"2\"\n");
}

TEST_F(QbrepoBatchTest, SetTakesTextOrBytesFromAFile) {
  std::string bytes;
  // Every byte value 0 to 255, followed by embedded NULs, so the round trip must keep every byte.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string("\0\0end\0", 6);
  testutil::WriteFile(FDir / "data file.bin", bytes);
  // sizeof minus one drops the array's closing NUL and keeps the NUL inside the text, so the file
  // holds a NUL and a final newline.
  static const char kText[] = "Příliš\0žluťoučký\n";
  testutil::WriteFile(FDir / "text.txt", std::string(kText, sizeof kText - 1));
  // The CRLF after the number is trimmed when the text is read as an int.
  testutil::WriteFile(FDir / "number.txt", "-42\r\n");

  Ok({"set", "--type", "bytes", "--from-file", "data file.bin", "2", "\\F", "Bytes"});
  EXPECT_EQ(Ok({"get", "2", "\\F", "Bytes"}), "bytes " + Hex(bytes) + "\n");
  // The option with "=" works too. Without --type the value is a string, and the JSON shows that
  // the NUL and the newline were kept.
  Ok({"set", "--from-file=text.txt", "2", "\\F", "Text"});
  EXPECT_EQ(Ok({"get", "--json", "2", "\\F", "Text"}),
            "{\"name\": \"Text\", \"type\": \"string\", \"value\": \"Příliš\\u0000žluťoučký\\u000a\"}\n");
  Ok({"set", "--type", "int", "--from-file", "number.txt", "2", "\\F", "Number"});
  EXPECT_EQ(Ok({"get", "2", "\\F", "Number"}), "int -42\n");

  // In a batch line, a quoted file name may contain a blank.
  const TResult batch = Batch("set --type bytes --from-file \"data file.bin\" 2 \\F InBatch\nget 2 \\F InBatch\n");
  EXPECT_EQ(batch.Code, 0) << batch.Err;
  EXPECT_EQ(batch.Out, "bytes " + Hex(bytes) + "\n");

  // More than a value may hold is refused before it is read.
  testutil::WriteFile(FDir / "empty.bin", "");
  // A sparse file of 16 MiB plus one byte: its size alone exceeds the limit, and it is refused
  // before any byte is read.
  std::filesystem::resize_file(FDir / "empty.bin", (std::uintmax_t{16} << 20) + 1);
  const struct {
    std::vector<std::string> Args;
    int Code;
    const char* Says;
  } cases[] = {
      {{"set", "--type", "bytes", "--from-file", "empty.bin", "2", "\\F", "Big"}, 1,
       "empty.bin: larger than a value may hold (16 MiB)"},
      {{"set", "--from-file", "missing.bin", "2", "\\F", "Big"}, 1, "missing.bin"},
      {{"set", "--from-file", "text.txt", "2", "\\F", "Big", "value"}, 2, "a VALUE and --from-file both given"},
      {{"get", "--from-file", "text.txt", "2", "\\F", "Text"}, 2, "--from-file is for set only"},
      {{"set", "--type", "int", "--from-file", "text.txt", "2", "\\F", "Big"}, 1, "text.txt: 'Příliš"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Says);
    const TResult r = Run(c.Args);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
  }
  // No case above stored the value Big.
  EXPECT_EQ(Run({"get", "2", "\\F", "Big"}).Code, 1);
}

// With SELFREMOTE every command reaches the provider; a batch logs on once.
TEST_F(QbrepoBatchTest, ABatchThroughTheProviderLogsOnOnce) {
  const int32_t port = testutil::FreePort();
  // The provider reads its port from the Server key in the scratch registry, and a free port keeps
  // it clear of anything else listening.
  Settings("\"Port\"=\"" + std::to_string(port) + "\"\r\n");
  const int provider = testutil::StartProgram({testutil::BinPath("qbprovider")}, FDir.Path(), FDir / "provider.log");
  // Waits at most 100 × 100 ms = 10 s for the provider's window class to appear.
  for (int i = 0; i < 100 && FindWindow(QbProviderWindowClass) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(FindWindow(QbProviderWindowClass), 0u) << testutil::ReadFile(FDir / "provider.log");
  // Counts every "logged on as" in the provider's log, each search starting one character after
  // the last match.
  const auto logons = [&] {
    const std::string log = testutil::ReadFile(FDir / "provider.log");
    int count = 0;
    for (std::size_t at = log.find("logged on as"); at != std::string::npos; at = log.find("logged on as", at + 1))
      ++count;
    return count;
  };

  testutil::WriteFile(FDir / "data.bin", std::string("\0\x01\xff", 3));
  const TResult r = Batch(
      "set 0 \\Remote A \"one value\"\n"
      "set --type int -- 0 \\Remote B -5\n"
      "set --type bytes --from-file data.bin 0 \\Remote C\n"
      "get 0 \\Remote Missing\n"
      "list 0 \\Remote\n",
      {"-SELFREMOTE"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "\"A\"\tstring \"one value\"\n\"B\"\tint -5\n\"C\"\tbytes 0001FF\n");
  EXPECT_NE(r.Err.find("batch.txt:4: no value Missing"), std::string::npos) << r.Err;
  // Five commands in one batch gave a single logon.
  EXPECT_EQ(logons(), 1) << testutil::ReadFile(FDir / "provider.log");
  Ok({"-SELFREMOTE", "get", "0", "\\Remote", "B"});
  // A single command logs on by itself, which brings the total to two.
  EXPECT_EQ(logons(), 2) << testutil::ReadFile(FDir / "provider.log");

  // The provider is stopped and waited for, so the local get afterwards reads the store on its
  // own.
  kill(provider, SIGTERM);
  testutil::WaitChild(provider);
  // The provider's storage holds what the batch wrote.
  EXPECT_EQ(Ok({"get", "0", "\\Remote", "A"}), "string \"one value\"\n");
}

}  // namespace
