/*
 * Tests the repository objects against a fake storage. The tests open class descriptors from class
 * registrations, check the byte images of the persistent descriptor classes, load descriptors from
 * stored keys and flush them back, and restart the object manager for a program in a scratch
 * folder. ScopedFakeStorage replaces the storage for as long as it lives and records the calls and
 * writes made to it, which several tests inspect. The managed tests write QUORB.CFG, restart the
 * manager under a new program name and only then install the fake storage. TearDown undoes this in
 * reverse, so the test program's own manager is active again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FakeStorage.h"
#include "QbErrors.h"
#include "Registry.h"
#include "TestUtil.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"
#include "uRepObj.h"

namespace {

using testutil::ScopedFakeStorage;

// Two fixed GUIDs: kClass is the registered class in most tests, and kOther is a second class or
// one left unregistered.
const GUID kClass = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
const GUID kOther = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

// Copies ElementCount bytes from the locked array data, and releases the lock before returning the
// copy.
std::string Bytes(const Variant& image) {
  const int32_t count = image.ElementCount();
  const auto* data = static_cast<const char*>(image.Lock());
  std::string bytes(data, static_cast<std::size_t>(count));
  image.Unlock();
  return bytes;
}

std::string Image(TQbPersistent& object) {
  Variant image;
  object.SaveToVariant(image);
  return Bytes(image);
}

void LoadImage(TQbPersistent& object, const std::string& bytes) {
  object.LoadFromVariant(Variant::ByteArray(bytes.data(), static_cast<int32_t>(bytes.size())));
}

// A string value as the filer writes a short text: tag, length, bytes.
std::string Str(const std::string& s) { return std::string{6, static_cast<char>(s.size())} + s; }
// A single zero byte of an expected image.
std::string Nul() { return std::string(1, '\0'); }

class ClassDescriptorTest : public ::testing::Test {
protected:
  ScopedFakeStorage FStorage;
};

TEST_F(ClassDescriptorTest, OpenAnswersWhetherTheClassIsRegistered) {
  auto& values = FStorage->Key(QbClassRoot, QbClassKey(kClass));
  values["Internal"] = Variant(true);
  values["Remote"] = Variant(false);
  values["Path"] = Variant("lib/libFoo.so");
  FStorage->Key(QbClassRoot, QbClassKey(kOther));  // a key without values

  // A registered class opens and exposes its values; its key path is a backslash followed by the
  // packed GUID.
  TQbClassDescriptor registered;
  EXPECT_TRUE(registered.Open(kClass, omRead));
  EXPECT_EQ(FStorage->Count("ReadValuesEx"), 1) << "one storage call reads the registration";
  EXPECT_EQ(FStorage->Count("OpenKey"), 0);
  EXPECT_TRUE(registered.ClassID() == kClass);
  EXPECT_TRUE(registered.Internal());
  EXPECT_FALSE(registered.Remote());
  EXPECT_EQ(registered.Path(), "lib/libFoo.so");
  EXPECT_EQ(registered.KeyPath(), "\\" + QbPackGUID(kClass));

  TQbClassDescriptor bare;
  // A key with no values still opens; the missing values read as empty and false.
  EXPECT_TRUE(bare.Open(kOther, omRead));
  EXPECT_EQ(bare.Path(), "");
  EXPECT_FALSE(bare.Internal());

  GUID missing;
  ASSERT_EQ(QbCreateGuid(missing), S_OK);
  TQbClassDescriptor unknown;
  // For an unregistered class, Open opens nothing, leaves ClassID null and creates no key.
  EXPECT_FALSE(unknown.Open(missing, omRead));
  EXPECT_TRUE(QbIsNullGUID(unknown.ClassID()));
  EXPECT_EQ(unknown.Path(), "");
  EXPECT_FALSE(unknown.Opened());
  EXPECT_FALSE(FStorage->HasKey(QbClassRoot, QbClassKey(missing))) << "reading creates no key";
}

TEST_F(ClassDescriptorTest, ALibraryPathThatIsNoPathIsRefused) {
  // The path holds an embedded NUL character, so it cannot name a file; Open raises
  // QbErrRepositoryBadValue instead of returning.
  FStorage->Key(QbClassRoot, QbClassKey(kClass))["Path"] = Variant(std::string("lib\0evil", 8));
  TQbClassDescriptor d;
  EXPECT_EQ(testutil::QbErrorCode([&] { d.Open(kClass, omRead); }), QbErrRepositoryBadValue);
}

TEST(DescriptorImages, PersistClassDescriptorIsIDVersionTextAndPackedGuid) {
  TQbPersistClassDescriptor d;
  d.PersistClassName = "TInvoice";
  d.EngineID = kClass;
  // The expected bytes are the class ID and version 1, then the class name and the engine GUID as
  // short texts.
  const std::string expected = std::string{2, 75, 2, 1} + Str("TInvoice") + Str(QbPackGUID(kClass));
  EXPECT_EQ(Image(d), expected);
}

TEST(DescriptorImages, AppModuleStoresItsGuidAndByteRaw) {
  TQbAppModulDescriptor d;
  d.Bitmaps[0] = kClass;
  d.ModuleID = kOther;
  d.ModuleType = 0xAB;
  // 300 is 0x012C, so the image ends with 2C 01.
  d.Order = 300;
  uint8_t guid[16];
  // The module ID is also stored as its 16 raw bytes, obtained here from GuidToBytes.
  GuidToBytes(kOther, guid);
  const std::string expected = std::string{2, 24} +                                  // class ID
                               "\x01" + Str(QbPackGUID(kClass)) + Str(QbPackGUID(GUID_NULL)) + Nul() +
                               Str("") + Str("") + Str("") +                         // bitmaps, three texts
                               std::string(reinterpret_cast<char*>(guid), 16) +      // raw GUID
                               Str("") + "\x08" + "\xAB" + Str("") + "\x08" + Str("") +  // ..., raw byte, ...
                               std::string{3, 0x2C, 0x01};                           // 300 as a 16-bit integer
  EXPECT_EQ(Image(d), expected);
}

TEST(DescriptorImages, EveryDescriptorReadsBackWhatItWrote) {
  TQbAppModulDescriptor module;
  module.Bitmaps[1] = kOther;
  module.Caption = "Účetnictví";
  module.ModuleID = kClass;
  module.FileName = "ucto.so";
  module.Visible = true;
  module.ModuleType = 7;
  module.Shared = true;
  module.Order = -5;
  // Writing the loaded copy must give the same bytes as the original.
  TQbAppModulDescriptor moduleCopy;
  LoadImage(moduleCopy, Image(module));
  EXPECT_EQ(Image(moduleCopy), Image(module));
  EXPECT_EQ(moduleCopy.Caption, "Účetnictví");
  EXPECT_TRUE(moduleCopy.ModuleID == kClass);

  TQbSiteDescriptor site;
  site.IsDefault = true;
  site.ServerName = "db1";
  site.Port = 3050;
  TQbSiteDescriptor siteCopy;
  LoadImage(siteCopy, Image(site));
  EXPECT_EQ(siteCopy.ServerName, "db1");
  EXPECT_EQ(siteCopy.Port, 3050);
  EXPECT_TRUE(siteCopy.IsDefault);

  TQbPersistSQLClassDescriptor sql;
  sql.TableName = "FAKTURY";
  sql.Fields().NewFromDataType(dtString, "CISLO", ptInput)->SetAsString("x");
  sql.KeyFields().NewFromDataType(dtInteger, "ID", ptUnknown)->SetAsInteger(1);
  TQbPersistSQLClassDescriptor sqlCopy;
  sqlCopy.Fields().NewFromDataType(dtString, "OLD", ptUnknown);
  LoadImage(sqlCopy, Image(sql));
  EXPECT_EQ(sqlCopy.TableName, "FAKTURY");
  EXPECT_EQ(sqlCopy.Version(), 1);
  ASSERT_EQ(sqlCopy.Fields().GetLocalMemberCount(), 1) << "the list is read into, replacing its members";
  EXPECT_EQ(sqlCopy.Fields().GetParam(0)->GetName(), "CISLO");
  EXPECT_EQ(sqlCopy.KeyFields().ParamAsInteger("ID", 0), 1);
}

TEST(DescriptorImages, TheConnectionPasswordIsStoredScrambledOnly) {
  TQbPersistConnectionDescriptor d;
  d.ConnectionName = "main";
  d.Password = "correct horse battery";
  d.LoginPrompt = true;
  const std::string image = Image(d);
  // The plain password must not appear in the image, yet loading the image restores it.
  EXPECT_EQ(image.find("correct horse"), std::string::npos);
  TQbPersistConnectionDescriptor copy;
  LoadImage(copy, image);
  EXPECT_EQ(copy.Password, "correct horse battery");
  EXPECT_EQ(copy.ConnectionName, "main");
  EXPECT_TRUE(copy.LoginPrompt);
  // A random character leads the scrambled text, so writings differ.
  std::set<std::string> images;
  // Eight writings are compared. With a random leading character it is unlikely that all eight are
  // identical, so at least two must differ.
  for (int i = 0; i < 8; ++i) images.insert(Image(d));
  EXPECT_GT(images.size(), 1u);
}

TEST(DescriptorImages, BitmapsBeyondTheSecondAreReadPast) {
  TQbSiteDescriptor d;
  // The image holds three bitmap GUIDs. The third is skipped, and the fields after it, caption and
  // server name, are still read from their right places.
  const std::string image = std::string{2, 61} + "\x01" + Str(QbPackGUID(kClass)) + Str(QbPackGUID(kOther)) +
                            Str(QbPackGUID(kClass)) + Nul() + Str("c") + Str("") + Str("") + "\x09" + Str("srv") +
                            Str("") + std::string{2, 1};
  LoadImage(d, image);
  EXPECT_TRUE(d.Bitmaps[0] == kClass);
  EXPECT_TRUE(d.Bitmaps[1] == kOther);
  EXPECT_EQ(d.Caption, "c");
  EXPECT_EQ(d.ServerName, "srv");
}

// Images read from the store pass the same bounds as any object image.
TEST(DescriptorImages, DamagedImagesAreRefused) {
  TQbPersistSQLClassDescriptor good;
  good.Fields().NewFromDataType(dtString, "A", ptUnknown);
  const std::string image = Image(good);
  // The final bytes give a member count far beyond the data that follows.
  std::string hugeCount = std::string{2, 77, 2, 1} + Str("") + Str("") + Str("") + Str("") + Str("") +
                          std::string{2, 1} + Str("") + Nul() + std::string{4, 0x00, 0x00, 0x00, 0x7F};
  const struct {
    const char* What;
    std::string Bytes;
  } cases[] = {
      {"cut short", image.substr(0, image.size() - 3)},
      {"another class", std::string{2, 75, 2, 1} + Str("") + Str("")},
      {"a member count beyond the data", hugeCount},
      {"a text longer than the data", std::string{2, 76, 2, 1, 12, 0x00, 0x00, 0x00, 0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TQbPersistSQLClassDescriptor d;
    // Each case must raise an Exception during loading; an image of another class is refused just
    // like cut or overlong data.
    EXPECT_THROW(LoadImage(d, c.Bytes), Exception);
  }
}

TEST(DescriptorImages, RegisteredUnderTheirClassIDs) {
  const struct {
    int32_t ID;
    TQbPersistentClass Class;
  } classes[] = {{24, &TQbAppModulDescriptor::ClassRec},
                 {61, &TQbSiteDescriptor::ClassRec},
                 {75, &TQbPersistClassDescriptor::ClassRec},
                 {76, &TQbPersistConnectionDescriptor::ClassRec},
                 {77, &TQbPersistSQLClassDescriptor::ClassRec}};
  for (const auto& c : classes) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(QbGetPersistentClass(c.ID), c.Class);
    EXPECT_EQ(QbGetPersistentID(c.Class), c.ID);
  }
}

class StoredDescriptorTest : public ::testing::Test {
protected:
  ScopedFakeStorage FStorage;
};

TEST_F(StoredDescriptorTest, APersistenceDescriptorLoadsItsDataImage) {
  TQbPersistClassDescriptor written;
  written.PersistClassName = "TOrder";
  Variant image;
  written.SaveToVariant(image);
  // Persistence class descriptors live under this key, named by the packed GUID, with their image
  // in the Data value.
  const std::string key = "\\PERSISTENCE\\CLASSES\\" + QbPackGUID(kClass);
  FStorage->Key(0, key)["Data"] = image;

  TQbPersistClassDescriptor d;
  d.SetID(QbPackGUID(kClass));
  EXPECT_TRUE(d.Open(omRead));
  EXPECT_EQ(d.KeyPath(), key);
  EXPECT_EQ(d.PersistClassName, "TOrder");

  TQbPersistClassDescriptor noID;
  FStorage->Calls.clear();
  // A descriptor without an identifier opens successfully without touching the storage.
  EXPECT_TRUE(noID.Open(omRead));
  EXPECT_TRUE(FStorage->Calls.empty()) << "without an identifier nothing is read";
}

TEST_F(StoredDescriptorTest, DataThatIsNoArrayClearsAndAMissingKeyCloses) {
  const std::string key = "\\PERSISTENCE\\CLASSES\\" + QbPackGUID(kClass);
  // A Data value holding an integer instead of a byte array clears the descriptor's fields, while
  // Open still succeeds.
  FStorage->Key(0, key)["Data"] = Variant(17);
  TQbPersistClassDescriptor d;
  d.SetID(QbPackGUID(kClass));
  d.PersistClassName = "stale";
  EXPECT_TRUE(d.Open(omRead));
  EXPECT_TRUE(d.Opened());
  EXPECT_EQ(d.PersistClassName, "");

  TQbPersistClassDescriptor missing;
  missing.SetID(QbPackGUID(kOther));
  // A missing key makes Open fail and leaves the key path empty.
  EXPECT_FALSE(missing.Open(omRead));
  EXPECT_EQ(missing.KeyPath(), "");
}

TEST_F(StoredDescriptorTest, ADamagedStoredImageRaises) {
  const std::string key = "\\PERSISTENCE\\CONNECTIONS\\" + QbPackGUID(kClass);
  // The text length in this image exceeds the bytes present.
  const std::string bytes{2, 76, 2, 1, 12, 0x00, 0x00, 0x00, 0x40};
  FStorage->Key(0, key)["Data"] = Variant::ByteArray(bytes.data(), static_cast<int32_t>(bytes.size()));
  TQbPersistConnectionDescriptor d;
  d.SetID(QbPackGUID(kClass));
  EXPECT_THROW(d.Open(omRead), Exception);
  // After the failure no repository key remains open.
  EXPECT_EQ(d.RepositoryCount(), 0);
}

TEST_F(StoredDescriptorTest, FlushWritesTheImageAsData) {
  TQbSiteDescriptor d;
  // Opens the key for writing. Flush then writes a single value, Data, holding the descriptor's
  // image, and loading that value into a new descriptor brings the server name back.
  ASSERT_TRUE(d.OpenParams(omWriteOnly, 0, "\\SITES\\A"));
  d.ServerName = "db";
  d.Flush();
  ASSERT_EQ(FStorage->Writes.size(), 1u);
  EXPECT_EQ(FStorage->Writes[0].Names, "Data");
  TQbSiteDescriptor copy;
  copy.LoadFromVariant(FStorage->Writes[0].Values.Get(0));
  EXPECT_EQ(copy.ServerName, "db");
}

TEST_F(StoredDescriptorTest, SQLClassKeysNameTheirEngine) {
  TQbPersistSQLClassDescriptor d;
  d.EngineName = "FIREBIRD";
  EXPECT_EQ(d.GetDescriptorKey(), "\\PERSISTENCE\\ENGINES\\FIREBIRD\\CLASSES");
  // An empty engine name and one containing a backslash both raise QbErrRepositoryBadName.
  for (const char* bad : {"", "A\\B"}) {
    SCOPED_TRACE(bad);
    d.EngineName = bad;
    EXPECT_EQ(testutil::QbErrorCode([&] { d.GetDescriptorKey(); }), QbErrRepositoryBadName);
  }
}

TEST_F(StoredDescriptorTest, MasterPathComesFromTheInstallKey) {
  // Without an INSTALL key the master path is empty; otherwise a trailing slash is added when none
  // is there.
  EXPECT_EQ(QbGetMasterPath(), "");
  FStorage->Key(0, "\\INSTALL")["Path"] = Variant("/opt/zeda");
  EXPECT_EQ(QbGetMasterPath(), "/opt/zeda/");
  FStorage->Key(0, "\\INSTALL")["Path"] = Variant("/opt/zeda/");
  EXPECT_EQ(QbGetMasterPath(), "/opt/zeda/");
}

// Served by the test program itself through the in-process hook.
class TLocalObject : public TInterfacedImpl<> {};

// Factory handed out by the hook. CreateInstance ignores the outer object, makes a new
// TLocalObject and queries it for the interface asked for. LockServer does nothing.
class TLocalFactory : public TInterfacedImpl<IQbClassFactory> {
public:
  HRESULT CreateInstance(IUnknown*, const GUID& iid, void** obj) override {
    ComPtr<TLocalObject> object(new TLocalObject);
    return object->QueryInterface(iid, obj);
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

// Records the class the hook was last asked for.
GUID gServedClass = GUID_NULL;

HRESULT LocalClassObject(const GUID& clsid, const GUID& iid, void** obj) {
  gServedClass = clsid;
  ComPtr<TLocalFactory> factory(new TLocalFactory);
  return factory->QueryInterface(iid, obj);
}

// The object manager of a program App.exe in a scratch folder, configured
// by the test; the end puts the test program's own manager back.
class ManagedRepositoryTest : public ::testing::Test {
protected:
  // Reverse of Start: the hook is removed and the fake storage dropped before the manager restarts
  // with an empty program name.
  void TearDown() override {
    QbSetInProcessClassObjectHook(nullptr);
    FStorage.reset();
    Restart("");
  }
  // The configuration is written before the restart so that initialization reads it; the fake
  // storage is installed only afterwards.
  void Start(const std::string& client) {
    testutil::WriteFile(FDir / "QUORB.CFG", "[Client]\r\n" + client + "[Server]\r\n");
    Restart(FDir / "App.exe");
    FStorage.emplace();
  }
  // The manager is finalized, given the new program name and initialized again, in that order.
  static void Restart(const std::string& exe) {
    uObjects_Finalization();
    QbSetManagerExeNameForTesting(exe);
    uObjects_Initialization();
  }

  testutil::ScratchDir FDir;
  // Points the registry directory at the scratch folder, so registry writes made by a test stay
  // inside it.
  testutil::ScopedEnv FEnv{"QUORB_REGISTRY_DIR", FDir.Path()};
  std::optional<ScopedFakeStorage> FStorage;
};

TEST_F(ManagedRepositoryTest, FilePathsCountFromTheInstallationInTheProviderElseFromTheProgram) {
  const std::filesystem::path before = std::filesystem::current_path();
  const struct {
    const char* Client;
    const char* Master;
    const char* Name;
    std::string Expected;
  } cases[] = {
      {"Local=1\r\n", "/opt/zeda", "lib/x.so", "/opt/zeda/lib/x.so"},
      {"Local=1\r\n", "/opt/zeda/", "../y.so", "/opt/y.so"},
      {"Local=1\r\n", "/opt/zeda", "/usr/lib/z.so", "/usr/lib/z.so"},
      // Without a recorded installation the program's folder, never the current one.
      {"Local=1\r\n", nullptr, "x.so", FDir / "x.so"},
      {"Local=0\r\n", "/opt/zeda", "lib/x.so", FDir / "lib/x.so"},
  };
  // Each case restarts from its own configuration. With Local=1, relative names count from the
  // recorded installation path, '..' is resolved and absolute names stay as they are. With
  // Local=0, or with no installation recorded, names count from the program's folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Client) + c.Name);
    Start(c.Client);
    if (c.Master) (*FStorage)->Key(0, "\\INSTALL")["Path"] = Variant(c.Master);
    EXPECT_EQ(QbGetFilePath(c.Name), c.Expected);
    // Resolving a path must not change the process's current directory.
    EXPECT_EQ(std::filesystem::current_path(), before);
  }
}

TEST_F(ManagedRepositoryTest, ClassesAreCreatedFromTheirRegistration) {
  Start("Local=1\r\n");
  auto& values = (*FStorage)->Key(QbClassRoot, QbClassKey(kClass));
  values["Internal"] = Variant(true);
  values["Remote"] = Variant(true);
  // The registration points at the program itself, so the object is served through the in-process
  // hook set next.
  values["Path"] = Variant(FDir / "App.exe");
  QbSetInProcessClassObjectHook(LocalClassObject);
  ComPtr<IUnknown> object;
  QbNewObject(object, kClass);
  EXPECT_TRUE(object);
  EXPECT_TRUE(gServedClass == kClass);
  // A bucket built for the class carries the same registration values.
  TQbClassBucket* bucket = TQbClassBucket::CreateBucket(kClass);
  EXPECT_TRUE(bucket->Internal);
  EXPECT_TRUE(bucket->Remote);
  EXPECT_EQ(bucket->Library, FDir / "App.exe");

  EXPECT_EQ(testutil::QbErrorCode([&] { QbNewObject(object, kOther); }), QbErrClassNotRegistered);
}

TEST_F(ManagedRepositoryTest, TheScrambleKeyComesFromTheSecuritySettings) {
  const std::string exe = FDir / "App.exe";
  // Without any settings the scramble key is the built-in one.
  EXPECT_EQ(QbReadManagerSettings(exe).Security.ScrambleKey.Initial, QbBuiltInScrambleKey.Initial);
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kelvara a.s.\\Repository\\Security", true));
    // 4660 is 0x1234 written in decimal, and only the start value is set here.
    reg.WriteString("ScrambleKeyStart", "4660");
  }
  TQbScrambleKey key = QbReadManagerSettings(exe).Security.ScrambleKey;
  EXPECT_EQ(key.Initial, 0x1234);
  EXPECT_EQ(key.Multiplier, QbBuiltInScrambleKey.Multiplier);
  EXPECT_EQ(key.Addend, QbBuiltInScrambleKey.Addend) << "a part not set keeps the built-in one";

  // The $ prefix marks a hexadecimal value, so $4321 is 0x4321, while 40503 is decimal.
  const std::string security = "[Security]\r\nScrambleKeyStart=$4321\r\nScrambleKeyMultiplier=40503\r\n";
  Start("Local=1\r\n[Server]\r\n" + security);
  key = QbManagerSettings().Security.ScrambleKey;
  EXPECT_EQ(key.Initial, 0x4321) << "a file with both sections wins over the registry";
  EXPECT_EQ(key.Multiplier, 40503);

  // A password stored under the installation's key reads back only under it.
  TQbPersistConnectionDescriptor written;
  written.Password = "tajne";
  const std::string image = Image(written);
  TQbPersistConnectionDescriptor same;
  LoadImage(same, image);
  EXPECT_EQ(same.Password, "tajne");
  // The restart drops the Security section and so changes the scramble key; the same image then
  // decodes to a different password.
  Start("Local=1\r\n");
  TQbPersistConnectionDescriptor other;
  LoadImage(other, image);
  EXPECT_NE(other.Password, "tajne");
}

TEST_F(ManagedRepositoryTest, WithoutAPooledStorageTheStorageLibraryServesOne) {
  // The storage library is told where to keep its data, and no fake storage is installed in this
  // test.
  testutil::ScopedEnv storage("QUORB_STORAGE", FDir / "storage.db");
  // The real library from the test program's folder.
  testutil::WriteFile(FDir / "QUORB.CFG", "[Client]\r\n[Server]\r\nStorageDLL=" + testutil::BinPath("QbStg10.dll") +
                                              "\r\nCheckSingleInstance=0\r\n");
  Restart(FDir / "App.exe");
  {
    // The repository is closed at the end of this block, before the master path is read back
    // through a separate access.
    TQbRepository repository;
    ASSERT_NE(repository.Storage(), nullptr);
    repository.SetRootKey(0);
    Variant values = Variant::ArrayCreate(0, 0, varVariant);
    values.Put(0, Variant("/opt/zeda"));
    EXPECT_TRUE(repository.WriteValuesEx("\\INSTALL", true, false, "Path", values));
  }
  EXPECT_EQ(QbGetMasterPath(), "/opt/zeda/");
  EXPECT_TRUE(testutil::Exists(FDir / "storage.db"));
}

}  // namespace
