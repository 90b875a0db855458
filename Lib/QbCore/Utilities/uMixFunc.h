// Wrappers of the operating-system services the framework and the launcher
// need. Failures come back as false or the empty text, never as exceptions.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <string>

QUORB_BEGIN_API

bool QbCreateDir(const std::string& path);
// The temporary folder with its trailing delimiter; empty when unusable.
std::string QbGetTempDir();
// Creates an empty ~QB<hex>.TMP in folder; fileName keeps its value on failure.
bool QbCreateTempFileEx(const std::string& folder, std::string& fileName);
bool QbCreateTempFile(std::string& fileName);
std::string QbGetComputerName();
std::string QbGetUserName();
// Module handle 0 is the executable itself.
std::string QbGetDLLName(uintptr_t module);
// The scrambler's running key: its start and the multiplier and addend of
// its update. Texts scrambled under one key read back only under the same.
struct TQbScrambleKey {
  uint16_t Initial;
  uint16_t Multiplier;
  uint16_t Addend;
};
// The key every installation shares unless its settings name another.
inline constexpr TQbScrambleKey QbBuiltInScrambleKey{0x1F5D, 52845, 22719};
// Hides a text from a casual look; anyone holding the key reads it back.
std::string QbEncrypt(const std::string& plain, const TQbScrambleKey& key = QbBuiltInScrambleKey);
std::string QbDecrypt(const std::string& scrambled, const TQbScrambleKey& key = QbBuiltInScrambleKey);
std::string QbGetFullPath(const std::string& fileName, const std::string& basePath);
bool QbExecFile(const std::string& commandLine, bool hidden, bool wait);
bool QbFindCmdLineSwitch(const std::string& switchName);
std::string QbFloatToIBStr(long double value);
long double QbIBStrToFloat(const std::string& text);
bool QbRunningOnNT();
bool QbStartNTService(const std::string& name);
bool QbIsNTServiceRunning(const std::string& name);

QUORB_END_API
