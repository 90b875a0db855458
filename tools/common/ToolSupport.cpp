#include "ToolSupport.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "Exception.h"
#include "SysUtils.h"

namespace tool {

namespace {

// Every Report uses this name until Run replaces it.
const char* gName = "tool";

}  // namespace

void Report(const std::string& text) { std::fprintf(stderr, "%s: %s\n", gName, text.c_str()); }

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out += buf;
}

// Runs the tool's work and maps what it raises to the exit codes.
int Work(const std::function<int()>& work) {
  try {
    return work();
  } catch (const TUsageError& e) {
    Report(e.Text);
    std::fprintf(stderr, "Try '%s --help'.\n", gName);
    return kExitUsage;
  } catch (const TInputError& e) {
    Report(e.Text);
    return kExitFailure;
  } catch (const platform::Exception& e) {
    Report(e.Message());
    return kExitFailure;
  } catch (const std::exception& e) {
    Report(e.what());
    return kExitFailure;
  }
}

// A full disk or a broken file shows only when the buffered output is
// written out and the file closed: an answer that did not arrive is a failure.
int FinishOutput(int code) {
  // errno is cleared before each call, so the reason reported belongs to that call; the flush's
  // reason is saved because fclose may overwrite it.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int flushError = errno;
  errno = 0;
  const bool closed = std::fclose(stdout) == 0;
  if (flushed && closed) return code;
  // When the flush succeeded, only the close can have failed, so its errno is reported; otherwise
  // the flush's errno is reported.
  Report("the standard output cannot be written: " + platform::SysErrorMessage(flushed ? errno : flushError));
  return kExitFailure;
}

}  // namespace

int Run(const char* name, const std::function<int()>& work) {
  gName = name;
  return FinishOutput(Work(work));
}

TCommandLine ParseCommandLine(int argc, char** argv, const TOptionHandler& option) {
  TCommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Framework switches are skipped only before "--"; after it they count as ordinary words.
    if (!optionsEnded && IsFrameworkSwitch(a)) continue;
    // The first word that is not an option becomes the command and every later one an argument;
    // "-" alone counts as a word.
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      if (line.Command.empty()) line.Command = a;
      else line.Args.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      line.Help = true;
    } else if (a == "--version") {
      line.Version = true;
    } else {
      // The next word is consumed only when the handler calls value(): for "--mask *.txt", i moves
      // past "*.txt".
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw TUsageError{"option " + a + " needs a value"};
        return argv[++i];
      };
      if (!option(a, value)) throw TUsageError{"unknown option " + a};
    }
  }
  return line;
}

std::string ReadInput(const std::string& name, std::size_t maxBytes) {
  std::FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) throw platform::EFOpenError("Cannot open file " + name);
  std::string data;
  char buf[65536];
  std::size_t n;
  while (data.size() <= maxBytes && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) throw platform::EReadError("Cannot read " + name);
  // The shift gives whole MiB, rounded down.
  if (data.size() > maxBytes) throw TInputError{name + ": larger than " + std::to_string(maxBytes >> 20) + " MiB"};
  return data;
}

bool IsFrameworkSwitch(const std::string& arg) {
  // An argument counts only when "-" or "/" is followed by at least one character.
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  const std::string name = arg.substr(1);
  for (const char* known : {"LOCAL", "REMOTE", "SELFREMOTE"})
    if (platform::AnsiSameText(name, known)) return true;
  return false;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t length;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscaped(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((length = platform::DecodeUtf8(s, i, cp)) > 0) {
      out.append(s, i, length);
      i += length;
    } else {
      AppendEscaped(out, c);
      ++i;
    }
  }
  return out + "\"";
}

std::string ReadJsonString(const std::string& text, std::size_t& pos, const TJsonFail& fail) {
  // fail raises; the input error stands in for one that does not.
  const auto bad = [&](std::size_t at, const std::string& what) {
    // The throw is reached only if fail returns.
    fail(at, what);
    throw TInputError{what};
  };
  const auto hex4 = [&] {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Running off the end yields '\0', which is then rejected as a bad digit.
      const char c = pos < text.size() ? text[pos] : '\0';
      int d = 0;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else bad(pos, "bad \\u escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++pos;
    }
    return v;
  };
  if (pos >= text.size() || text[pos] != '"') bad(pos, "'\"' expected");
  ++pos;
  std::string out;
  for (;;) {
    if (pos >= text.size()) bad(pos, "unterminated string");
    const char c = text[pos++];
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) bad(pos - 1, "control character in a string");
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = pos < text.size() ? text[pos++] : '\0';
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp = hex4();
        if (cp < 0x100) {
          // The form JsonString gives a byte that is no UTF-8.
          out += static_cast<char>(cp);
          break;
        }
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (text.compare(pos, 2, "\\u") != 0) bad(pos, "lone surrogate");
          pos += 2;
          const unsigned low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) bad(pos, "lone surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          bad(pos, "lone surrogate");
        }
        platform::AppendUtf8(out, cp);
        break;
      }
      default:
        bad(pos, "bad escape");
    }
  }
}

}  // namespace tool
