// The manager's settings, every one once: its section and name in QUORB.CFG
// and in the registry, its built-in default, the values it allows, its unit
// and what it means. Reading, printing and the manual all go through this
// table, so a setting cannot be read in one place and checked in another.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

QUORB_BEGIN_API

struct TQbManagerSettings;

enum class TQbSettingType { Flag, Number, Text };

// Where a setting's value lives in the settings struct.
using TQbSettingRef = std::variant<bool*, int32_t*, uint16_t*, std::string*>;

struct TQbSetting {
  const char* Section;
  const char* Name;
  TQbSettingType Type;
  TQbSettingRef (*Member)(TQbManagerSettings& settings);
  // Flags and numbers; a flag is 0 or 1.
  int64_t Default;
  int64_t Min;
  int64_t Max;
  // Texts. Empty for the ones whose default the manager derives (the
  // computer's name, the provider program, the libraries' paths).
  const char* DefaultText;
  // "ms", "s", "bytes", or "" for counts, flags and texts.
  const char* Unit;
  const char* Meaning;
};

// Every setting, [Client] first, then [Server] and [Security].
std::span<const TQbSetting> QbSettings();
// The setting of that section and name (case-insensitive); null for none.
const TQbSetting* QbFindSetting(const std::string& section, const std::string& name);

// The built-in default as the settings files write it ("" for a derived text).
std::string QbSettingDefaultText(const TQbSetting& setting);
// The values allowed, as the messages and the manual say them: "0 or 1",
// "1 to 65535", "" for a text.
std::string QbSettingRangeText(const TQbSetting& setting);
// The setting's value in settings, as the settings files write it.
std::string QbSettingValueText(const TQbSetting& setting, const TQbManagerSettings& settings);

// Puts every setting's built-in default into settings.
void QbApplySettingDefaults(TQbManagerSettings& settings);

// Reads every setting for a program in folder (with its trailing
// delimiter): from folder's QUORB.CFG when it has both a [Client] and a
// [Server] section, else from the registry key
// HKEY_CURRENT_USER\Software\Kelvara a.s.\Repository (created when missing)
// with its subkeys Client, Server and Security. A key that is missing, or a flag or number left blank,
// keeps the value settings has. A flag or number that is not a whole number
// in its range, or a registry value that is neither a string nor a DWORD,
// raises one line naming the setting, the value, where it was read and the
// range. settings.Origins gets where each setting was read.
void QbReadSettings(const std::string& folder, TQbManagerSettings& settings);

// Where a setting's value came from, by its place in QbSettings(); empty:
// its default.
using TQbSettingOrigins = std::vector<std::string>;

QUORB_END_API
