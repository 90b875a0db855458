/*
 * Wraps platform file, process, system-information, command-line, number-format and service calls,
 * most as one call passed through, plus a byte scrambler. QbCreateDir makes missing parents by
 * recursion. QbEncrypt and QbDecrypt both run the file-local Scramble, which reads a text back
 * only under the key it was written with.
 */
#include "uMixFunc.h"

#include "CmdLine.h"
#include "Files.h"
#include "Process.h"
#include "SysInfo.h"
#include "SysUtils.h"
#include "uFunc.h"

namespace {

// Each byte is XORed with the key's high byte, and the key then advances by the scrambled byte.
// The encrypting side has just made that byte and the decrypting side has just read it, so both
// keys move alike. E.g. Initial 0x1F5D turns 'A' (0x41) into 0x5E.
std::string Scramble(const std::string& input, bool encrypting, const TQbScrambleKey& schedule) {
  std::string output(input.size(), '\0');
  uint16_t key = schedule.Initial;
  for (size_t i = 0; i < input.size(); ++i) {
    const auto in = static_cast<uint8_t>(input[i]);
    const auto out = static_cast<uint8_t>(in ^ (key >> 8));
    output[i] = static_cast<char>(out);
    const uint8_t fed = encrypting ? out : in;
    // Unsigned 32-bit arithmetic: the product overflows int, and only the low
    // 16 bits are kept anyway.
    key = static_cast<uint16_t>((uint32_t{key} + fed) * schedule.Multiplier + schedule.Addend);
  }
  return output;
}

}  // namespace

// Parents come first, by recursion on everything up to the last delimiter: "/a/b/" trims to
// "/a/b", recurses on "/a/", then on "/", which trims to the root and stops.
bool QbCreateDir(const std::string& path) {
  if (path.empty()) return true;
  std::string dir = path;
  if (dir.back() == PathDelim) dir.pop_back();
  // What is left of "/" is the root, which always exists.
  if (dir.empty() || DirectoryExists(dir)) return true;
  const size_t slash = dir.rfind(PathDelim);
  if (slash != std::string::npos) {
    const std::string parent = dir.substr(0, slash + 1);
    // A path still ending in a delimiter after one trim, such as "a//", gives parent == dir and
    // would otherwise recurse forever.
    if (parent == dir || !QbCreateDir(parent)) return false;
  }
  return CreateDir(dir) || DirectoryExists(dir);
}

std::string QbGetTempDir() { return GetTempPath(); }

bool QbCreateTempFileEx(const std::string& folder, std::string& fileName) {
  const std::string created = GetTempFileName(folder, "~QBT");
  if (!created.empty()) fileName = created;
  return !fileName.empty();
}

bool QbCreateTempFile(std::string& fileName) {
  return QbCreateTempFileEx(QbGetTempDir(), fileName);
}

std::string QbGetComputerName() { return GetComputerName(); }

std::string QbGetUserName() { return GetUserName(); }

std::string QbGetDLLName(uintptr_t module) {
  return GetModuleFileName(reinterpret_cast<const void*>(module));
}

std::string QbEncrypt(const std::string& plain, const TQbScrambleKey& key) {
  // The random leading character changes the running key for every later byte, so one text
  // scrambles differently each time.
  return Scramble(QbUniqueID(1) + plain, true, key);
}

std::string QbDecrypt(const std::string& scrambled, const TQbScrambleKey& key) {
  if (scrambled.empty()) return std::string();
  // Drops the first character, where QbEncrypt's random prefix sits.
  return Scramble(scrambled, false, key).substr(1);
}

std::string QbGetFullPath(const std::string& fileName, const std::string& basePath) {
  std::string result = fileName;
  if (!basePath.empty() && (fileName.empty() || fileName[0] != PathDelim))
    result = QbAddPathDelimiter(basePath) + fileName;
  return ExpandFileName(result);
}

bool QbExecFile(const std::string& commandLine, bool /*hidden: no window system to hide from*/,
                bool wait) {
  TProcessInfo info{};
  if (!CreateProcess(commandLine, std::string(), info)) return false;
  if (wait) {
    WaitForInputIdle(info);
    WaitForProcess(info);
  } else {
    CloseProcess(info);
  }
  return true;
}

bool QbFindCmdLineSwitch(const std::string& switchName) {
  // Index 0 is the program. "/Debug" matches "debug" without case, but "--debug" leaves "-debug"
  // and does not match.
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string param = ParamStr(i);
    // Switches end at "--", like every program's options: what follows is
    // data, such as a value that begins with "/".
    if (param == "--") break;
    if (param.empty() || (param[0] != '-' && param[0] != '/')) continue;
    if (AnsiSameText(param.substr(1), switchName)) return true;
  }
  return false;
}

// The database server reads and writes its numbers in the invariant form,
// whatever the user's regional settings say.
std::string QbFloatToIBStr(long double value) {
  return FloatToStr(value, TFormatSettings::Invariant());
}

long double QbIBStrToFloat(const std::string& text) {
  long double value = 0;
  return TryStrToFloat(text, value, TFormatSettings::Invariant()) ? value : 0;
}

bool QbRunningOnNT() { return true; }

bool QbStartNTService(const std::string& name) { return StartService(name); }

bool QbIsNTServiceRunning(const std::string& name) { return IsServiceRunning(name); }
