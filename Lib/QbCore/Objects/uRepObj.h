// The descriptors the framework keeps in the configuration repository: the
// class registration that instance creation reads, the application-module
// and site descriptors, and the persistence descriptors of classes,
// connections and SQL classes; and where the installation lives.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>

#include "ComBase.h"
#include "uRepos.h"

QUORB_BEGIN_API

// The installation folder the repository records under root 0, key
// "\INSTALL", value "Path", with its trailing delimiter; empty when none is
// recorded.
std::string QbGetMasterPath();
// fileName made absolute against the installation folder (in the provider
// process, when the repository records one) or else the application folder,
// never the current folder; a bare name found in neither is looked for among
// the installed plugins (QbGetLibraryPath).
std::string QbGetFilePath(const std::string& fileName);

// Repository layout of a class registration: root 3, key "\" + packed class
// ID, values "Internal" and "Remote" (Booleans) and "Path" (text).
inline constexpr uint8_t QbClassRoot = 3;
std::string QbClassKey(const GUID& classID);

// The registration of one class: where its library is and whether the
// provider creates its instances.
class TQbClassDescriptor : public TQbCustomDescriptor {
public:
  const GUID& ClassID() const { return FClassID; }
  bool Internal() const { return FInternal; }
  bool Remote() const { return FRemote; }
  // The library's file name as stored; QbGetFilePath makes it a full path.
  const std::string& Path() const { return FPath; }

  // True when the class has a registration (in modes 2 and 3 the key is
  // created when missing).
  bool Open(const GUID& classID, uint8_t mode);
  // Reads Internal, Remote and Path; a class without a key is closed.
  void Refresh() override;
  void Close() override;

private:
  GUID FClassID = GUID_NULL;
  bool FInternal = false;
  bool FRemote = false;
  std::string FPath;
};

// A nested descriptor with two bitmap identifiers, stored whole as the key's
// "Data" image.
class TQbCustomBitmapsDescriptor : public TQbCustomNestedDescriptor {
public:
  GUID Bitmaps[2] = {GUID_NULL, GUID_NULL};

  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
  void Refresh() override;
  void Flush() override;
};

class TQbCustomBitmapsDetailedDescriptor : public TQbCustomBitmapsDescriptor {
public:
  std::string Caption;
  std::string Description;
  std::string Hint;

  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
};

// An application module; its identifier and its type byte are stored raw.
class TQbAppModulDescriptor : public TQbCustomBitmapsDetailedDescriptor {
  QB_PERSISTENT_CLASS(TQbAppModulDescriptor)
public:
  GUID ModuleID = GUID_NULL;
  std::string FileName;
  bool Visible = false;
  uint8_t ModuleType = 0;
  std::string Arguments;
  bool Shared = false;
  std::string Group;
  int32_t Order = 0;

  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
};

class TQbSiteDescriptor : public TQbCustomBitmapsDetailedDescriptor {
  QB_PERSISTENT_CLASS(TQbSiteDescriptor)
public:
  bool IsDefault = false;
  std::string ServerName;
  std::string DataPath;
  int32_t Port = 0;

  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
};

// A persistence descriptor: version-streamed, identified by a packed GUID;
// without an identifier it reads nothing.
class TQbPersistCustomDescriptor : public TQbVersionStreamedDescriptor {
public:
  GUID GetID() const;
  void Refresh() override;
};

class TQbPersistClassDescriptor : public TQbPersistCustomDescriptor {
  QB_PERSISTENT_CLASS(TQbPersistClassDescriptor)
public:
  std::string PersistClassName;
  GUID EngineID = GUID_NULL;

  std::string GetDescriptorKey() const override { return "\\PERSISTENCE\\CLASSES"; }
  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
};

// A database connection. Password is plain text in memory only: it is stored
// scrambled under the installation's scramble key and is never shown.
class TQbPersistConnectionDescriptor : public TQbPersistCustomDescriptor {
  QB_PERSISTENT_CLASS(TQbPersistConnectionDescriptor)
public:
  std::string ConnectionName;
  GUID EngineID = GUID_NULL;
  std::string Password;
  bool LoginPrompt = false;
  bool Pooled = false;
  std::string DatabaseName;

  std::string GetDescriptorKey() const override { return "\\PERSISTENCE\\CONNECTIONS"; }
  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;
};

// How one class is stored by one SQL engine; the engine's name picks the key
// and is not part of the image.
class TQbPersistSQLClassDescriptor : public TQbPersistCustomDescriptor {
  QB_PERSISTENT_CLASS(TQbPersistSQLClassDescriptor)
public:
  TQbPersistSQLClassDescriptor();

  std::string EngineName;
  std::string PersistClassName;
  std::string TableName;
  std::string SelectSQL;
  std::string UpdateSQL;
  std::string DeleteSQL;
  TQbParameters& Fields() const { return *FFields; }
  TQbParameters& KeyFields() const { return *FKeyFields; }

  // An engine name that is empty or holds "\" raises 1807.
  std::string GetDescriptorKey() const override;
  void ReadData(TQbReader& reader) override;
  void WriteData(TQbWriter& writer) override;
  void ClearData() override;

private:
  std::unique_ptr<TQbParameters> FFields;
  std::unique_ptr<TQbParameters> FKeyFields;
};

// Registers the five descriptor classes (24, 61, 75, 76, 77).
void uRepObj_Initialization();
void uRepObj_Finalization();

QUORB_END_API
