#include "ToolSupport.h"

#include <cstdio>
#include <exception>

#include "Exception.h"
#include "SysUtils.h"

namespace tool {

namespace {

const char* gName = "tool";

void AppendEscaped(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out += buf;
}

}  // namespace

void Report(const std::string& text) { std::fprintf(stderr, "%s: %s\n", gName, text.c_str()); }

int Run(const char* name, const std::function<int()>& work) {
  gName = name;
  try {
    return work();
  } catch (const TUsageError& e) {
    Report(e.Text);
    std::fprintf(stderr, "Try '%s --help'.\n", name);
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

bool IsFrameworkSwitch(const std::string& arg) {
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

}  // namespace tool
