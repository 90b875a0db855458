// The system registry: two roots, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE,
// each kept in one text file in the registry editor's export format
// ("Windows Registry Editor Version 5.00"). QUORB_REGISTRY_DIR moves both
// files into one folder; otherwise HKEY_CURRENT_USER lives in
// ${XDG_CONFIG_HOME:-~/.config}/quorb and HKEY_LOCAL_MACHINE in /etc/quorb.
// A missing file is an empty root. Every change rewrites the root's file
// atomically under an exclusive lock of "<file>.lock"; readers take the lock
// shared, so other processes always see a whole root.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"
#include "Object.h"

QUORB_BEGIN_API
namespace platform {

class TStringList;

using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;

// Access rights of an opened key.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Stored value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  int DataSize = 0;
};

struct TRegKeyInfo {
  int NumSubKeys = 0;
  int MaxSubKeyLen = 0;
  int NumValues = 0;
  int MaxValueLen = 0;
  int MaxDataLen = 0;
};

// Key paths use "\" between names. A key given to OpenKey and the others is
// relative to the current key unless it begins with "\" (then relative to the
// root). Names of keys and values keep their case but are compared without it.
class TRegistry : public TObject {
public:
  TRegistry();
  explicit TRegistry(uint32_t access);
  ~TRegistry() override;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  // Closes the current key first.
  void SetRootKey(HKEY rootKey);
  uint32_t Access() const { return FAccess; }
  void SetAccess(uint32_t access) { FAccess = access; }
  // The current key's path from the root, without a leading "\"; empty when
  // no key is open.
  const std::string& CurrentPath() const { return FCurrentPath; }
  // True while a key is open.
  bool HasCurrentKey() const { return FKeyOpen; }

  // Makes Key current. With canCreate a missing key (and its missing parents)
  // is created, which needs write access to the root's folder. Opening with
  // an access that includes write rights fails on a root that cannot be
  // written, as it does for a user without rights on the platform.
  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  // Creates Key (relative as for OpenKey) without making it current; raises
  // ERegistryException "Failed to create key %s" when it cannot.
  bool CreateKey(const std::string& key);
  // Deletes Key with everything below it.
  bool DeleteKey(const std::string& key);
  bool KeyExists(const std::string& key);
  bool HasSubKeys();
  // Both lists are cleared first; names come in stored order.
  void GetKeyNames(std::vector<std::string>& names);
  void GetKeyNames(TStringList& names);
  void GetValueNames(std::vector<std::string>& names);
  void GetValueNames(TStringList& names);
  bool GetKeyInfo(TRegKeyInfo& info);

  bool ValueExists(const std::string& name);
  // An empty name is the key's default value.
  bool GetDataInfo(const std::string& name, TRegDataInfo& info);
  // rdUnknown for a missing value or a type without a mapping (REG_MULTI_SZ...).
  TRegDataType GetDataType(const std::string& name);
  // Size in bytes of the stored data, strings with their terminating zero;
  // -1 when the value does not exist.
  int GetDataSize(const std::string& name);
  bool DeleteValue(const std::string& name);
  bool RenameValue(const std::string& oldName, const std::string& newName);

  // "" for a missing value; a value of another type raises
  // ERegistryException "Invalid data type for '%s'".
  std::string ReadString(const std::string& name);
  // A missing value raises "Failed to get data for '%s'", another type
  // "Invalid data type for '%s'".
  int32_t ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name);
  // Copies a binary value into buffer and returns its size; 0 for a missing
  // value; "Invalid data type for '%s'" for another type or a value longer
  // than bufSize.
  int ReadBinaryData(const std::string& name, void* buffer, int bufSize);
  // The whole binary value; empty for a missing value.
  std::vector<uint8_t> ReadBinaryData(const std::string& name);

  // Writes raise ERegistryException "Failed to set data for '%s'" when no key
  // is open, the key was opened read-only or the root cannot be written.
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  void WriteBool(const std::string& name, bool value);
  void WriteBinaryData(const std::string& name, const void* buffer, int bufSize);

private:
  struct ValueData {
    bool Found = false;
    uint32_t Type = REG_NONE;
    std::string Data;
  };
  bool OpenPath(const std::string& key, bool canCreate, bool writeAccess, bool makeCurrent,
                std::string* fullPath);
  std::string ResolveKey(const std::string& key) const;
  ValueData Query(const std::string& name) const;
  void Store(const std::string& name, uint32_t type, std::string data);

  HKEY FRootKey;
  uint32_t FAccess;
  bool FKeyOpen = false;
  bool FKeyWritable = false;
  std::string FCurrentPath;
};

// The file that holds a root ("" for a root without one).
std::string RegistryRootFile(HKEY root);

// A root file's text read as the registry reads it and written back as a
// change writes it, without touching a file: the reader and the writer
// alone, for tests and fuzzing. "" for a root without a file.
std::string RegistryTextRewrittenForTesting(const std::string& text, HKEY root);

}  // namespace platform
QUORB_END_API
