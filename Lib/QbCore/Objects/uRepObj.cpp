/*
 * Finds the installation folder and the full paths of libraries, reads a class's registration, and
 * streams the images of the bitmap, module, site and persistence descriptors. Each descriptor's
 * ReadData and WriteData call the base class's version first, then handle their own fields in one
 * fixed order, so an image written by WriteData is read back field for field by ReadData, and
 * ClearData resets those same fields. A class registration is read as three named values through
 * ReadDataParams. The bitmap and version-streamed descriptors store their whole image in the key's
 * "Data" value. The unit's start registers the five concrete descriptor classes.
 */
#include "uRepObj.h"

#include "Files.h"
#include "Format.h"
#include "QbErrors.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"

namespace {

// A library path longer than this in the repository is damage, not a path.
constexpr std::size_t kMaxStoredPath = 4096;

// The identifier is written as its 16 bytes with no length and no text form, and ReadGuidRaw reads
// exactly 16 bytes back, so the two must stay paired at the same place in an image.
void WriteGuidRaw(TQbWriter& writer, const GUID& guid) {
  uint8_t bytes[16];
  GuidToBytes(guid, bytes);
  writer.Write(bytes, sizeof bytes);
}

GUID ReadGuidRaw(TQbReader& reader) {
  uint8_t bytes[16];
  reader.Read(bytes, sizeof bytes);
  return GuidFromBytes(bytes);
}

// The packed text form, written as a string. ReadPackedGuid starts from GUID_NULL and returns
// whatever QbUnPackGUID leaves in it.
void WritePackedGuid(TQbWriter& writer, const GUID& guid) { writer.WriteString(QbPackGUID(guid)); }

GUID ReadPackedGuid(TQbReader& reader) {
  GUID guid = GUID_NULL;
  QbUnPackGUID(reader.ReadString(), guid);
  return guid;
}

}  // namespace

// --- Path helpers ------------------------------------------------------------

std::string QbGetMasterPath() {
  // The installation record lives under root 0. When the repository object is destroyed, its
  // storage goes back to the pool.
  TQbRepository repository;
  repository.SetRootKey(0);
  // A missing key means no installation is recorded, so the result is empty and QbGetFilePath
  // falls back to the application folder.
  if (!repository.OpenKey("\\INSTALL", false)) return std::string();
  const std::string path = repository.ReadString("Path");
  // A stored value that holds a NUL or is longer than kMaxStoredPath raises instead of being used
  // as a folder.
  if (path.find('\0') != std::string::npos || path.size() > kMaxStoredPath)
    throw QbError::CreateFmt(QbErrRepositoryBadValue, 2, {"instalační složka v klíči \\INSTALL není cesta"});
  return QbAddSlash(path);
}

std::string QbGetFilePath(const std::string& fileName) {
  // Only the provider process asks the repository. A client always resolves names against its own
  // executable's folder.
  const std::string master = IsSelfProvider() ? QbGetMasterPath() : std::string();
  // Never the current folder: a library planted there would be loaded. A
  // bare name not beside the base is looked for among the installed plugins.
  return QbGetLibraryPath(fileName, master.empty() ? QbManagerSettings().ApplicationFolder : master);
}

// The key starts with the delimiter, so QbJoinKeyPath uses it as it is, whatever the current path
// under QbClassRoot.
std::string QbClassKey(const GUID& classID) { return "\\" + QbPackGUID(classID); }

// --- TQbClassDescriptor ----------------------------------------------------------

bool TQbClassDescriptor::Open(const GUID& classID, uint8_t mode) {
  // FClassID is set first because OpenParams runs Refresh (unless the mode is write-only), and
  // Refresh needs a non-null identifier. When the key cannot be read, Refresh closes the
  // descriptor and Close nulls FClassID, so the result tells whether the registration was found,
  // not whether OpenParams returned true.
  FClassID = classID;
  if (!OpenParams(mode, QbClassRoot, QbClassKey(classID))) FClassID = GUID_NULL;
  return !QbIsNullGUID(FClassID);
}

void TQbClassDescriptor::Refresh() {
  // A closed descriptor reads nothing.
  if (QbIsNullGUID(FClassID)) return;
  // canCreate is true only in the read-write and write-only modes, so a read-only open never
  // creates the class key.
  WithRepository([this] {
    // One storage call opens the key and reads all three values.
    if (!ReadDataParams({{"Internal", dtBoolean}, {"Remote", dtBoolean}, {"Path", dtString}},
                        FOpenMode == omReadWrite || FOpenMode == omWriteOnly)) {
      // The key was not there and was not created. Closing nulls FClassID, so Open returns false.
      Close();
      return;
    }
    // GetData finds the parameters that ReadDataParams has just cached, so none of these goes to
    // the storage again.
    FInternal = GetData("Internal", dtBoolean)->GetAsBoolean();
    FRemote = GetData("Remote", dtBoolean)->GetAsBoolean();
    const std::string path = GetData("Path", dtString)->GetAsString();
    // The same damage check as in QbGetMasterPath. When it raises, FPath keeps its former value.
    if (path.find('\0') != std::string::npos || path.size() > kMaxStoredPath)
      throw QbError::CreateFmt(QbErrRepositoryBadValue, 2, {"knihovna třídy v klíči " + FKeyPath + " není cesta"});
    FPath = path;
  });
}

void TQbClassDescriptor::Close() {
  // Cleared before the base Close, so ClassID already reads as null even when the base Close
  // raises from Unlock.
  FClassID = GUID_NULL;
  FPath.clear();
  TQbCustomDescriptor::Close();
}

// --- Bitmaps descriptors -----------------------------------------------------------

void TQbCustomBitmapsDescriptor::ReadData(TQbReader& reader) {
  // The image holds the nested base data first, then a list of packed identifiers.
  TQbCustomNestedDescriptor::ReadData(reader);
  reader.ReadListBegin();
  // The descriptor holds two identifiers; further entries are read past.
  for (std::size_t i = 0; !reader.EndOfList(); ++i) {
    const std::string packed = reader.ReadString();
    // Entries after the second are read only to reach the list's end and are dropped. A list with
    // fewer than two entries leaves the remaining Bitmaps as they were.
    if (i < 2) QbUnPackGUID(packed, Bitmaps[i]);
  }
  reader.ReadListEnd();
}

void TQbCustomBitmapsDescriptor::WriteData(TQbWriter& writer) {
  TQbCustomNestedDescriptor::WriteData(writer);
  writer.WriteListBegin();
  // Always exactly two entries are written, null identifiers included.
  WritePackedGuid(writer, Bitmaps[0]);
  WritePackedGuid(writer, Bitmaps[1]);
  writer.WriteListEnd();
}

void TQbCustomBitmapsDescriptor::ClearData() { Bitmaps[0] = Bitmaps[1] = GUID_NULL; }

void TQbCustomBitmapsDescriptor::Refresh() {
  // The base Refresh reads the time stamp again in the update modes and drops the cached values
  // before the image is loaded.
  TQbCustomDescriptor::Refresh();
  // A descriptor with no key path has nothing to load.
  if (FKeyPath.empty()) return;
  // A key that cannot be read leaves the content as it is.
  WithRepository([this] { LoadDataValue(); });
}

// The whole image is written as "Data". A write that fails closes the descriptor (SaveDataValue),
// and EndUpdate then skips the stamp.
void TQbCustomBitmapsDescriptor::Flush() {
  if (FKeyPath.empty()) return;
  WithRepository([this] { SaveDataValue(); });
}

void TQbCustomBitmapsDetailedDescriptor::ReadData(TQbReader& reader) {
  TQbCustomBitmapsDescriptor::ReadData(reader);
  // These three strings follow the bitmap list, in this order.
  Caption = reader.ReadString();
  Description = reader.ReadString();
  Hint = reader.ReadString();
}

void TQbCustomBitmapsDetailedDescriptor::WriteData(TQbWriter& writer) {
  TQbCustomBitmapsDescriptor::WriteData(writer);
  writer.WriteString(Caption);
  writer.WriteString(Description);
  writer.WriteString(Hint);
}

void TQbCustomBitmapsDetailedDescriptor::ClearData() {
  TQbCustomBitmapsDescriptor::ClearData();
  Caption.clear();
  Description.clear();
  Hint.clear();
}

QB_IMPLEMENT_PERSISTENT_CLASS(TQbAppModulDescriptor)

void TQbAppModulDescriptor::ReadData(TQbReader& reader) {
  TQbCustomBitmapsDetailedDescriptor::ReadData(reader);
  // Raw 16 bytes, unlike the packed text of the bitmap identifiers.
  ModuleID = ReadGuidRaw(reader);
  FileName = reader.ReadString();
  Visible = reader.ReadBoolean();
  // ModuleType takes a single raw byte in the image.
  reader.Read(&ModuleType, 1);
  Arguments = reader.ReadString();
  Shared = reader.ReadBoolean();
  Group = reader.ReadString();
  Order = reader.ReadInteger();
}

void TQbAppModulDescriptor::WriteData(TQbWriter& writer) {
  TQbCustomBitmapsDetailedDescriptor::WriteData(writer);
  WriteGuidRaw(writer, ModuleID);
  writer.WriteString(FileName);
  writer.WriteBoolean(Visible);
  writer.Write(&ModuleType, 1);
  writer.WriteString(Arguments);
  writer.WriteBoolean(Shared);
  writer.WriteString(Group);
  writer.WriteInteger(Order);
}

void TQbAppModulDescriptor::ClearData() {
  TQbCustomBitmapsDetailedDescriptor::ClearData();
  ModuleID = GUID_NULL;
  FileName.clear();
  Visible = false;
  ModuleType = 0;
  Arguments.clear();
  Shared = false;
  Group.clear();
  Order = 0;
}

QB_IMPLEMENT_PERSISTENT_CLASS(TQbSiteDescriptor)

void TQbSiteDescriptor::ReadData(TQbReader& reader) {
  TQbCustomBitmapsDetailedDescriptor::ReadData(reader);
  IsDefault = reader.ReadBoolean();
  ServerName = reader.ReadString();
  DataPath = reader.ReadString();
  Port = reader.ReadInteger();
}

void TQbSiteDescriptor::WriteData(TQbWriter& writer) {
  TQbCustomBitmapsDetailedDescriptor::WriteData(writer);
  writer.WriteBoolean(IsDefault);
  writer.WriteString(ServerName);
  writer.WriteString(DataPath);
  writer.WriteInteger(Port);
}

void TQbSiteDescriptor::ClearData() {
  TQbCustomBitmapsDetailedDescriptor::ClearData();
  IsDefault = false;
  ServerName.clear();
  DataPath.clear();
  Port = 0;
}

// --- Persistence descriptors ---------------------------------------------------------

GUID TQbPersistCustomDescriptor::GetID() const {
  // FID holds the identifier's packed text. The result starts as GUID_NULL and keeps whatever
  // QbUnPackGUID writes into it.
  GUID id = GUID_NULL;
  QbUnPackGUID(FID, id);
  return id;
}

void TQbPersistCustomDescriptor::Refresh() {
  // Without an identifier nothing is read and the fields stay as they are.
  if (!QbIsNullGUID(GetID())) TQbVersionStreamedDescriptor::Refresh();
}

QB_IMPLEMENT_PERSISTENT_CLASS(TQbPersistClassDescriptor)

void TQbPersistClassDescriptor::ReadData(TQbReader& reader) {
  TQbPersistCustomDescriptor::ReadData(reader);
  PersistClassName = reader.ReadString();
  // Packed text here, not raw bytes as in the module descriptor.
  EngineID = ReadPackedGuid(reader);
}

void TQbPersistClassDescriptor::WriteData(TQbWriter& writer) {
  TQbPersistCustomDescriptor::WriteData(writer);
  writer.WriteString(PersistClassName);
  WritePackedGuid(writer, EngineID);
}

void TQbPersistClassDescriptor::ClearData() {
  TQbPersistCustomDescriptor::ClearData();
  PersistClassName.clear();
  EngineID = GUID_NULL;
}

QB_IMPLEMENT_PERSISTENT_CLASS(TQbPersistConnectionDescriptor)

void TQbPersistConnectionDescriptor::ReadData(TQbReader& reader) {
  TQbPersistCustomDescriptor::ReadData(reader);
  ConnectionName = reader.ReadString();
  EngineID = ReadPackedGuid(reader);
  // The key is taken from the manager's settings on every read, so it must be the same key that
  // WriteData used when the image was written.
  Password = QbDecrypt(reader.ReadString(), QbManagerSettings().Security.ScrambleKey);
  LoginPrompt = reader.ReadBoolean();
  Pooled = reader.ReadBoolean();
  DatabaseName = reader.ReadString();
}

void TQbPersistConnectionDescriptor::WriteData(TQbWriter& writer) {
  TQbPersistCustomDescriptor::WriteData(writer);
  writer.WriteString(ConnectionName);
  WritePackedGuid(writer, EngineID);
  // Password is scrambled under the same settings key that ReadData decodes with.
  writer.WriteString(QbEncrypt(Password, QbManagerSettings().Security.ScrambleKey));
  writer.WriteBoolean(LoginPrompt);
  writer.WriteBoolean(Pooled);
  writer.WriteString(DatabaseName);
}

void TQbPersistConnectionDescriptor::ClearData() {
  TQbPersistCustomDescriptor::ClearData();
  ConnectionName.clear();
  EngineID = GUID_NULL;
  Password.clear();
  LoginPrompt = false;
  Pooled = false;
  DatabaseName.clear();
}

QB_IMPLEMENT_PERSISTENT_CLASS(TQbPersistSQLClassDescriptor)

TQbPersistSQLClassDescriptor::TQbPersistSQLClassDescriptor()
    : FFields(std::make_unique<TQbParameters>()), FKeyFields(std::make_unique<TQbParameters>()) {}

std::string TQbPersistSQLClassDescriptor::GetDescriptorKey() const {
  // The engine name becomes one component of the key path. An empty name or one holding a
  // backslash would change the key's depth, so it raises. For example, EngineName "X" gives
  // "\PERSISTENCE\ENGINES\X\CLASSES".
  if (EngineName.empty() || EngineName.find('\\') != std::string::npos)
    throw QbError::CreateFmt(QbErrRepositoryBadName, 2, {"název databázového stroje je prázdný nebo obsahuje \"\\\""});
  return Format("\\PERSISTENCE\\ENGINES\\%s\\CLASSES", {EngineName});
}

void TQbPersistSQLClassDescriptor::ReadData(TQbReader& reader) {
  TQbPersistCustomDescriptor::ReadData(reader);
  PersistClassName = reader.ReadString();
  TableName = reader.ReadString();
  SelectSQL = reader.ReadString();
  UpdateSQL = reader.ReadString();
  DeleteSQL = reader.ReadString();
  // The two parameter sets are read into the objects made by the constructor, which are never
  // null.
  reader.ReadObject(FFields.get());
  reader.ReadObject(FKeyFields.get());
}

void TQbPersistSQLClassDescriptor::WriteData(TQbWriter& writer) {
  TQbPersistCustomDescriptor::WriteData(writer);
  writer.WriteString(PersistClassName);
  writer.WriteString(TableName);
  writer.WriteString(SelectSQL);
  writer.WriteString(UpdateSQL);
  writer.WriteString(DeleteSQL);
  writer.WriteObject(FFields.get());
  writer.WriteObject(FKeyFields.get());
}

void TQbPersistSQLClassDescriptor::ClearData() {
  TQbPersistCustomDescriptor::ClearData();
  PersistClassName.clear();
  TableName.clear();
  SelectSQL.clear();
  UpdateSQL.clear();
  DeleteSQL.clear();
  // The sets are cleared in place, so the references returned by Fields() and KeyFields() stay
  // valid.
  FFields->Clear();
  FKeyFields->Clear();
}

// --- Unit ------------------------------------------------------------------------------

void uRepObj_Initialization() {
  // Only the five concrete descriptor classes are registered. The custom base classes are not.
  QbRegisterPersistentClass(24, &TQbAppModulDescriptor::ClassRec);
  QbRegisterPersistentClass(61, &TQbSiteDescriptor::ClassRec);
  QbRegisterPersistentClass(75, &TQbPersistClassDescriptor::ClassRec);
  QbRegisterPersistentClass(76, &TQbPersistConnectionDescriptor::ClassRec);
  QbRegisterPersistentClass(77, &TQbPersistSQLClassDescriptor::ClassRec);
}

// The class registry is released with the parameter unit, which ends later.
void uRepObj_Finalization() {}
