/*
 * Describes every manager setting in one table and drives reading, defaulting and printing from
 * it. Each entry holds an accessor that turns a TQbManagerSettings into a pointer variant to one
 * member, so Store and QbSettingValueText handle all settings through std::visit with no code per
 * setting. QbReadSettings picks one source: the folder's QUORB.CFG when it has both [Client] and
 * [Server], or else the current user's registry key. It then reads the entries in table order,
 * checks flags and numbers against each entry's range, and records in Origins, by table position,
 * where each value came from. Reading leaves alone any member its source lacks, so calling
 * QbApplySettingDefaults first gives those members the table's defaults.
 */
#include "uSettings.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "Files.h"
#include "IniFiles.h"
#include "Registry.h"
#include "SysUtils.h"
#include "uFunc.h"
#include "uObjects.h"

namespace {

// The path below HKEY_CURRENT_USER. Each section is a subkey of it, named by kClient, kServer or
// kSecurity, and is joined on with a backslash.
const char* const kRepositoryKey = "\\Software\\Kelvara a.s.\\Repository";
constexpr const char* kClient = "Client";
constexpr const char* kServer = "Server";
constexpr const char* kSecurity = "Security";
// The widest upper bound a number may have. Any value that passes the range check then fits the
// int32_t that TQbSettingRef can point to.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// The longest wait a setting may ask for, so that none makes a caller wait for ever.
constexpr int64_t kHourMs = 3600000;
// Connections a provider may be told to serve at once.
constexpr int64_t kConnectionsMax = 65536;

// Makes a captureless lambda that converts to the table's plain function pointer. The pointer it
// returns picks the variant alternative by the member's type, so a member of any type outside
// TQbSettingRef does not compile.
#define QB_MEMBER(member) [](TQbManagerSettings& s) -> TQbSettingRef { return &s.member; }
// A flag is a number whose range is fixed at 0 to 1, with no text default and no unit.
#define QB_FLAG(section, name, member, value, meaning) \
  {section, name, TQbSettingType::Flag, QB_MEMBER(member), value, 0, 1, "", "", meaning}
#define QB_NUMBER(section, name, member, value, min, max, unit, meaning) \
  {section, name, TQbSettingType::Number, QB_MEMBER(member), value, min, max, "", unit, meaning}
// A text has no numeric default or range; its only default is DefaultText.
#define QB_TEXT(section, name, member, value, meaning) \
  {section, name, TQbSettingType::Text, QB_MEMBER(member), 0, 0, 0, value, "", meaning}

// In reading order. Names, defaults and sections are those of the installed
// settings files and registries; a range only refuses values that never
// worked.
const TQbSetting kSettings[] = {
    QB_FLAG(kClient, "Local", Client.Local, 1, "1: this program creates the objects itself"),
    QB_TEXT(kClient, "ServerName", Client.ServerName, "", "the provider's computer; empty: this one"),
    QB_NUMBER(kClient, "ServerNotificationInterval", Client.ServerNotificationInterval, 60, 0, 86400, "s",
              "read and not used"),
    QB_NUMBER(kClient, "RecvBufferSize", Client.RecvBufferSize, 32768, 0, 1 << 30, "bytes",
              "receive buffer of the connection to the provider, when above the system's own"),
    QB_NUMBER(kClient, "SendBufferSize", Client.SendBufferSize, 32768, 0, 1 << 30, "bytes",
              "send buffer of the connection to the provider, when above the system's own"),
    QB_NUMBER(kClient, "CompressionLevel", Client.CompressionLevel, 0, 0, 3, "",
              "requests: 0 none, 1 fastest, 2 default, 3 maximum"),
    QB_NUMBER(kClient, "MinSizeForCompression", Client.MinSizeForCompression, 128, 0, kInt32Max, "bytes",
              "requests larger than this are compressed"),
    QB_NUMBER(kClient, "SocketBufferSize", Client.SocketBufferSize, 65536, -1, kInt32Max, "bytes",
              "requests leave in blocks of this size; -1: whole"),
    QB_NUMBER(kClient, "RecvTimeout", Client.RecvTimeout, -2, -2, kInt32Max, "ms",
              "wait for each part of a reply; -2 or -1: no limit"),
    QB_TEXT(kClient, "ProxyDLL", Client.ProxyDLL, "", "library of the proxy classes; empty: QbProxy10.dll"),
    QB_NUMBER(kServer, "ProviderType", Server.ProviderType, 0, 0, 3, "",
              "provider started by clients: 0 program, 1 service, 2 and 3 started by nobody"),
    QB_TEXT(kServer, "ProviderEXE", Server.ProviderEXE, "", "provider program; empty: the provider type's"),
    QB_TEXT(kServer, "StorageDLL", Server.StorageDLL, "", "library of the storage and lock classes; empty: QbStg10.dll"),
    QB_TEXT(kServer, "StorageFile", Server.StorageFile, "", "name of the single-instance guard; empty: Storage"),
    QB_FLAG(kServer, "CheckSingleInstance", Server.CheckSingleInstance, 1,
            "1: a second program on the same local storage is refused"),
    QB_NUMBER(kServer, "MaxOpenedUnusedConnections", Server.MaxOpenedUnusedConnections, -1, -1, kInt32Max, "",
              "read and not used"),
    QB_NUMBER(kServer, "UnusedConnectionLifeTime", Server.UnusedConnectionLifeTime, 360, 0, kInt32Max, "s",
              "read and not used"),
    QB_NUMBER(kServer, "SocketBufferSize", Server.SocketBufferSize, 65536, -1, kInt32Max, "bytes",
              "replies leave in blocks of this size; -1: whole"),
    QB_NUMBER(kServer, "ClientInactivityTime", Server.ClientInactivityTime, 360, 0, kInt32Max, "s",
              "a silent client's connection and objects go after this; 0: never"),
    QB_NUMBER(kServer, "Port", Server.Port, 8090, 1, 65535, "", "TCP port of the provider"),
    QB_NUMBER(kServer, "SerializeServerPersistence", Server.SerializeServerPersistence, 0, 0, 1, "",
              "read and not used"),
    QB_TEXT(kServer, "Locale", Server.Locale, "cs_CZ.cp1250", "read and not used"),
    QB_NUMBER(kServer, "CompressionLevel", Server.CompressionLevel, 0, 0, 3, "",
              "replies: 0 none, 1 fastest, 2 default, 3 maximum"),
    QB_NUMBER(kServer, "MinSizeForCompression", Server.MinSizeForCompression, 128, 0, kInt32Max, "bytes",
              "replies larger than this are compressed"),
    QB_TEXT(kServer, "ServiceNameSuffix", Server.ServiceNameSuffix, "",
            "ends the provider service's name ZEDAK7AppServer"),
    QB_NUMBER(kServer, "RecvTimeout", Server.RecvTimeout, 60000, -2, kInt32Max, "ms",
              "a whole request frame must arrive within this, once it begins; -2 or -1: no limit"),
    QB_TEXT(kServer, "ListenAddress", Server.ListenAddress, "127.0.0.1",
            "address to listen on; another than loopback needs AllowedClients"),
    QB_TEXT(kServer, "AllowedClients", Server.AllowedClients, "",
            "client addresses admitted, separated by ; or ,; empty: loopback clients only"),
    QB_TEXT(kServer, "AllowedUsers", Server.AllowedUsers, "",
            "user names admitted at the logon, separated by ; or ,; empty: every user"),
    QB_NUMBER(kServer, "MaxConnections", Server.MaxConnections, 256, 1, kConnectionsMax, "",
              "connections served at once; fewer when the descriptor limit less 32 is lower"),
    QB_NUMBER(kServer, "LockTimeout", Server.LockTimeout, 5000, 0, kHourMs, "ms",
              "wait for a named lock another party holds; 0: refused at once"),
    QB_FLAG(kServer, "AllowClassRegistration", Server.AllowClassRegistration, 0,
            "1: remote clients may write class registrations (root 3)"),
    QB_TEXT(kServer, "TrustedLibraryFolders", Server.TrustedLibraryFolders, "",
            "folders, separated by ; or ,, from which class libraries may be loaded besides the provider's "
            "own and the installed plugin folder"),
    QB_NUMBER(kServer, "LogonTimeout", Server.LogonTimeout, 5000, 0, kInt32Max, "ms",
              "a new connection has this long to log on; 0: no limit"),
    QB_NUMBER(kServer, "MaxSilentConnections", Server.MaxSilentConnections, 64, 1, kConnectionsMax, "",
              "connections not logged on yet"),
    QB_NUMBER(kServer, "MaxConnectionsPerPeer", Server.MaxConnectionsPerPeer, 128, 1, kConnectionsMax, "",
              "connections from one address"),
    QB_NUMBER(kServer, "SendTimeout", Server.SendTimeout, 30000, -1, kInt32Max, "ms",
              "a whole reply must leave within this; -1: no limit"),
    // The logon's frame may carry 64 KiB, and its decoding must fit.
    QB_NUMBER(kServer, "DecodeBudget", Server.DecodeBudget, 64 * 1024 * 1024, 64 * 1024, kInt32Max, "bytes",
              "memory the decoding of one request may take"),
    QB_NUMBER(kServer, "ShutdownGrace", Server.ShutdownGrace, 5000, 0, kHourMs, "ms",
              "the requests in hand get this long to finish when the provider ends"),
    QB_NUMBER(kSecurity, "ScrambleKeyStart", Security.ScrambleKey.Initial, QbBuiltInScrambleKey.Initial, 0, 0xFFFF,
              "", "part of the key that scrambles the repository's protected texts"),
    QB_NUMBER(kSecurity, "ScrambleKeyMultiplier", Security.ScrambleKey.Multiplier, QbBuiltInScrambleKey.Multiplier,
              0, 0xFFFF, "", "part of the key that scrambles the repository's protected texts"),
    QB_NUMBER(kSecurity, "ScrambleKeyAddend", Security.ScrambleKey.Addend, QbBuiltInScrambleKey.Addend, 0, 0xFFFF,
              "", "part of the key that scrambles the repository's protected texts"),
};

#undef QB_TEXT
#undef QB_NUMBER
#undef QB_FLAG
#undef QB_MEMBER

// Where the settings come from: the configuration file or the registry. Read
// gives false for a key the source lacks.
class TSettingsSource {
public:
  // Sources are owned through a unique_ptr to the base, so the destructor must be virtual.
  virtual ~TSettingsSource() = default;
  // Sets value and returns true only when the key exists. On false, value is left as it was.
  virtual bool Read(const char* section, const char* key, std::string& value) = 0;
  // Where the settings are read, for messages.
  virtual std::string Where() const = 0;
  // Where a section's values are read, for the settings' origins.
  virtual std::string Origin(const char* section) const = 0;
};

// Reads the settings from an ini-style file through TIniFile. Every section shares the one file,
// so Origin ignores its argument.
class TFileSource : public TSettingsSource {
public:
  explicit TFileSource(const std::string& fileName) : FFileName(fileName), FIni(fileName) {}
  // Only a file with both sections is a source of the settings.
  bool HasBothSections() {
    std::vector<std::string> sections;
    FIni.ReadSections(sections);
    auto has = [&](const char* name) {
      return std::any_of(sections.begin(), sections.end(), [&](const std::string& s) { return SameText(s, name); });
    };
    return has(kClient) && has(kServer);
  }
  // ValueExists is checked first so that a key present with an empty value still counts as read. A
  // text setting then stores "", and a number treats it as blank.
  bool Read(const char* section, const char* key, std::string& value) override {
    if (!FIni.ValueExists(section, key)) return false;
    value = FIni.ReadString(section, key, "");
    return true;
  }
  std::string Where() const override { return FFileName; }
  std::string Origin(const char*) const override { return "file " + FFileName; }

private:
  std::string FFileName;
  TIniFile FIni;
};

class TRegistrySource : public TSettingsSource {
public:
  // The first TRegistry asks for write access so it can create the repository key. Its result is
  // ignored, so a failed create still goes on to the read-only opens. A subkey that does not exist
  // leaves its TRegistry without a current key, and Read then returns false for every key in that
  // section.
  TRegistrySource() : FClient(KEY_READ), FServer(KEY_READ), FSecurity(KEY_READ) {
    // The key is made for whoever wants to fill it. A registry that cannot be
    // written is still read.
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    reg.OpenKey(kRepositoryKey, true);
    Open(FClient, kClient);
    Open(FServer, kServer);
    Open(FSecurity, kSecurity);
  }
  bool Read(const char* section, const char* key, std::string& value) override {
    const std::string name = section;
    // Any section other than Client or Server falls to FSecurity. The table uses only these three
    // section names.
    TRegistry& reg = name == kClient ? FClient : name == kServer ? FServer : FSecurity;
    if (!reg.HasCurrentKey() || !reg.ValueExists(key)) return false;
    // A person editing the registry may well store a number or a flag as a
    // DWORD: it reads as its decimal text.
    value = reg.GetDataType(key) == rdInteger ? IntToStr(reg.ReadInteger(key)) : reg.ReadString(key);
    return true;
  }
  // Names the hive's file as well as the key, so a message points at both.
  std::string Where() const override {
    return RegistryRootFile(HKEY_CURRENT_USER) + " [HKEY_CURRENT_USER" + kRepositoryKey + "]";
  }
  std::string Origin(const char* section) const override {
    return std::string("registry HKEY_CURRENT_USER") + kRepositoryKey + "\\" + section;
  }

private:
  // Sets the root on each TRegistry separately, because every section keeps its own open key.
  static void Open(TRegistry& reg, const char* section) {
    reg.SetRootKey(HKEY_CURRENT_USER);
    reg.OpenKeyReadOnly(std::string(kRepositoryKey) + "\\" + section);
  }

  TRegistry FClient;
  TRegistry FServer;
  TRegistry FSecurity;
};

// The setting's name as the messages give it: "Server\Port in <where>".
std::string Named(const TQbSetting& setting, const TSettingsSource& source) {
  return "The setting " + std::string(setting.Section) + "\\" + setting.Name + " in " + source.Where();
}

// The number a flag or number setting holds; raises when text is no whole
// number within the setting's range.
int64_t CheckedNumber(const TQbSetting& setting, const TSettingsSource& source, const std::string& text) {
  int64_t value = 0;
  if (TryStrToInt64(text, value) && value >= setting.Min && value <= setting.Max) return value;
  throw Exception(Named(setting, source) + " is \"" + text + "\"; it must be " +
                  (setting.Type == TQbSettingType::Flag ? "" : "a whole number from ") + QbSettingRangeText(setting));
}

// Puts text into a text member, number into any other.
void Store(const TQbSettingRef& member, int64_t number, const std::string& text) {
  std::visit(
      [&](auto* value) {
        using T = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>)
          *value = text;
        else
          *value = static_cast<T>(number);
      },
      member);
}

// Reads one key into settings; false when the source leaves it at its value.
bool ReadSetting(const TQbSetting& setting, TSettingsSource& source, TQbManagerSettings& settings) {
  std::string text;
  try {
    if (!source.Read(setting.Section, setting.Name, text)) return false;
  } catch (const ERegistryException& e) {
    throw ERegistryException(Named(setting, source) + " cannot be read: " + e.Message());
  } catch (const Exception& e) {
    throw Exception(Named(setting, source) + " cannot be read: " + e.Message());
  }
  // A text is stored exactly as read, even when empty, and counts as read, so Origins names its
  // source.
  if (setting.Type == TQbSettingType::Text) {
    Store(setting.Member(settings), 0, text);
    return true;
  }
  // A blank flag or number counts as absent: the member keeps its value and its origin stays
  // empty.
  if (QbIsBlank(text)) return false;
  Store(setting.Member(settings), CheckedNumber(setting, source, text), "");
  return true;
}

}  // namespace

// The whole table, in table order. Positions in this span are the indices of
// TQbManagerSettings::Origins.
std::span<const TQbSetting> QbSettings() { return kSettings; }

// A linear search on both section and name, since names such as SocketBufferSize and RecvTimeout
// occur in both Client and Server.
const TQbSetting* QbFindSetting(const std::string& section, const std::string& name) {
  for (const TQbSetting& setting : kSettings)
    if (SameText(section, setting.Section) && SameText(name, setting.Name)) return &setting;
  return nullptr;
}

std::string QbSettingDefaultText(const TQbSetting& setting) {
  return setting.Type == TQbSettingType::Text ? setting.DefaultText : std::to_string(setting.Default);
}

// Number ranges print as their int64 bounds, e.g. "-2 to 2147483647" for RecvTimeout.
std::string QbSettingRangeText(const TQbSetting& setting) {
  switch (setting.Type) {
    case TQbSettingType::Flag: return "0 or 1";
    case TQbSettingType::Number: return std::to_string(setting.Min) + " to " + std::to_string(setting.Max);
    default: return "";
  }
}

// Every non-text member is widened to int64_t before printing, so a bool prints as 0 or 1 and a
// uint16_t prints without sign.
std::string QbSettingValueText(const TQbSetting& setting, const TQbManagerSettings& settings) {
  return std::visit(
      [](auto* member) -> std::string {
        using T = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::string>)
          return *member;
        else
          return std::to_string(static_cast<int64_t>(*member));
      },
      // The accessor serves reading and writing alike; this only reads.
      setting.Member(const_cast<TQbManagerSettings&>(settings)));
}

// One empty origin per entry marks every setting as its default. Store receives both kinds of
// default, and the member's type picks which one is used.
void QbApplySettingDefaults(TQbManagerSettings& settings) {
  settings.Origins.assign(std::size(kSettings), std::string());
  for (const TQbSetting& setting : kSettings) Store(setting.Member(settings), setting.Default, setting.DefaultText);
}

// folder is joined directly to the file name, so it must already end in a path delimiter.
void QbReadSettings(const std::string& folder, TQbManagerSettings& settings) {
  const std::string cfg = folder + "QUORB.CFG";
  std::unique_ptr<TSettingsSource> source;
  if (FileExists(cfg)) {
    auto file = std::make_unique<TFileSource>(cfg);
    // A file without both sections is dropped here, and the registry is used in its place.
    if (file->HasBothSections()) source = std::move(file);
  }
  // Building the registry source also creates the repository key when it is missing.
  if (!source) source = std::make_unique<TRegistrySource>();
  // Origins is cleared before reading, so a setting the source lacks shows an empty origin even if
  // an earlier read set it. An exception partway through leaves earlier entries stored and later
  // ones untouched.
  settings.Origins.assign(std::size(kSettings), std::string());
  for (std::size_t i = 0; i < std::size(kSettings); ++i)
    if (ReadSetting(kSettings[i], *source, settings)) settings.Origins[i] = source->Origin(kSettings[i].Section);
}
