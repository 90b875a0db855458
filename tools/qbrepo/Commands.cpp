#include "Commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BatchLine.h"
#include "DOCall.h"
#include "DateTime.h"
#include "Dump.h"
#include "Files.h"
#include "Options.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "ValueText.h"
#include "iQuorbBase.h"
#include "uError.h"
#include "uFunc.h"
#include "uObjects.h"
#include "uRepObj.h"
#include "uRepos.h"
#include "uVers.h"

namespace qbrepo {

using namespace tool;

namespace {

const char* const kUsage =
    "Usage: qbrepo COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  list ROOT [KEY]           the subkeys (ending in \\) and values of a key\n"
    "  get ROOT KEY NAME         one value as TYPE VALUE\n"
    "  set ROOT KEY NAME VALUE   store a value (--type, default string)\n"
    "  set ROOT KEY NAME --from-file FILE\n"
    "                            store the text of FILE, or its bytes (--type bytes)\n"
    "  delete ROOT KEY [NAME]    delete a value, or a key with all below it\n"
    "  register-class CLSID LIBRARY [--internal] [--remote]\n"
    "                            register the library that serves a class\n"
    "  classes                   the registered classes\n"
    "  new CLSID [IID]           create one instance through the object manager\n"
    "  export [ROOT [KEY]]       write a text dump of keys and values\n"
    "  import FILE|-             read such a dump back into the repository\n"
    "  batch [FILE|-]            run the commands of FILE (standard input when\n"
    "                            left out), one a line, in one process and session\n"
    "\n"
    "ROOT is a number 0-255; KEY a path of names separated by \\ (the root\n"
    "key when left out). CLSID and IID are {8-4-4-4-12} or packed GUIDs.\n"
    "Values show as TYPE VALUE: string \"text\", int N, double X, bool true,\n"
    "currency 12.5, date 2024-05-01T12:30:00.000, bytes 0AFF, empty, ...\n"
    "Protected values (a stored connection with its password) show as ***.\n"
    "\n"
    "Options (anywhere; '--' ends them):\n"
    "  --type TYPE   for set: string, int, double, bool, currency, date, bytes\n"
    "  --internal    for register-class: the class is internal\n"
    "  --remote      for register-class: the provider creates its instances\n"
    "  --from-file FILE\n"
    "                for set: the value comes from FILE (- standard input)\n"
    "  --json        list, get and classes answer in JSON; batch answers each\n"
    "                line with {\"command\", \"exit\", \"result\", \"error\"}\n"
    "  -h, --help    show this text\n"
    "  --version     show the version\n"
    "\n"
    "The storage is the object manager's (setting StorageDLL); the storage\n"
    "library's own settings (QUORB_STORAGE for QbStg10) choose its file.\n"
    "\n"
    "A batch line is a command line without 'qbrepo': words split at blanks,\n"
    "\"double quotes\" around blanks (inside them \\\" and \\\\ are escapes; outside\n"
    "them a backslash is an ordinary character); empty lines and lines\n"
    "beginning with # are skipped. The batch goes on after a failed line.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (in a batch: every line)\n"
    "  1  refused or failed (missing key or value, storage error, bad input;\n"
    "     in a batch: any line)\n"
    "  2  wrong usage (a batch line of wrong usage answers 2, the batch 1)\n";

// A dump larger than this is refused rather than read into memory.
constexpr std::size_t kMaxInput = std::size_t{256} << 20;
// What one value may hold, locally and through a provider; the storage
// refuses a stored form longer than this with a message naming the limit.
constexpr std::size_t kMaxValueBytes = static_cast<std::size_t>(QbMaxValueBytes);
// Where an import through a provider keeps the marks that tell whether its
// commit went through (TImportMark); whole dumps leave the key out.
constexpr int32_t kImportMarkRoot = 0;
constexpr const char* kImportMarkKey = "\\QbrepoImports";


// What a command answers: the text for standard output, and the failures it
// reports while it goes on with the rest.
struct TAnswer {
  std::string Out;
  std::vector<std::string> Reports;
};

// --- Storage access ----------------------------------------------------------

std::vector<std::string> Texts(const Variant& names) {
  std::vector<std::string> list;
  if (!names.IsArray()) return list;
  for (int32_t i = names.LowBound(1); i <= names.HighBound(1); ++i) list.push_back(names.Get(i).AsString());
  return list;
}

// The names below a key, each checked: what the storage hands out must be
// usable as a name again.
std::vector<std::string> SubkeyNames(TQbRepository& repository, const std::string& key) {
  Variant names;
  QbStorageCheck(repository.Storage(), repository.Storage()->GetKeyNames(key, &names), "GetKeyNames");
  std::vector<std::string> list = Texts(names);
  for (const auto& name : list) {
    if (name.empty() || name.find('\\') != std::string::npos)
      throw TInputError{"the storage lists a bad subkey name " + JsonString(name) + " below " + key};
    ParseKey(QbJoinKeyPath(key, name));
  }
  return list;
}

std::vector<std::string> ValueNames(TQbCustomRepository& repository, const std::string& key) {
  Variant names;
  QbStorageCheck(repository.Storage(), repository.Storage()->GetValueNames(key, &names), "GetValueNames");
  std::vector<std::string> list = Texts(names);
  for (const auto& name : list) ParseValueName(name);
  return list;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) joined += n + ";";
  return joined;
}

// The values of those names of a key, in order.
std::vector<Variant> ReadValues(TQbRepository& repository, const std::string& key,
                                const std::vector<std::string>& names) {
  std::vector<Variant> values;
  if (names.empty()) return values;
  Variant answer;
  if (!repository.ReadValuesEx(key, false, false, JoinNames(names), answer))
    throw TInputError{"no key " + key};
  if (answer.ElementCount() < static_cast<int32_t>(names.size()))
    throw TInputError{"the storage answered too few values for key " + key};
  for (std::size_t i = 0; i < names.size(); ++i) values.push_back(answer.Get(answer.LowBound(1) + static_cast<int32_t>(i)));
  return values;
}

bool KeyExists(TQbCustomRepository& repository, const std::string& key) { return repository.OpenKey(key, false); }

// Sets the root and refuses a key that does not exist.
void NeedKey(TQbRepository& repository, int32_t root, const std::string& key) {
  repository.SetRootKey(root);
  if (!KeyExists(repository, key)) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
}

// Holds keys' locks, as a descriptor updating a key would, while the tool
// changes them. The lock service waits for a key that someone else is
// changing, up to its time-out, before it refuses it.
class TKeyLocks {
public:
  TKeyLocks() : FLocks(1) {}
  ~TKeyLocks() {
    for (const std::string& key : FKeys) {
      try {
        FLocks.Unlock(key);
      } catch (...) {
        // The lock ends with the lock service's connection.
      }
    }
  }
  TKeyLocks(const TKeyLocks&) = delete;
  TKeyLocks& operator=(const TKeyLocks&) = delete;

  void Lock(const std::string& key) {
    if (std::find(FKeys.begin(), FKeys.end(), key) != FKeys.end()) return;
    const auto start = std::chrono::steady_clock::now();
    if (!FLocks.Lock(key)) throw QbLockRefused(key, std::chrono::steady_clock::now() - start);
    FKeys.push_back(key);
  }

private:
  TQbLocks FLocks;
  std::vector<std::string> FKeys;
};

// The storage's transaction: rolled back unless committed.
class TTransaction {
public:
  explicit TTransaction(IQbComStorage* storage) : FStorage(storage) {
    QbStorageCheck(FStorage, FStorage->StartTransaction(), "StartTransaction");
  }
  ~TTransaction() {
    if (FStorage) FStorage->RollbackTransaction();
  }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;
  // True once committed. False when the session with the provider ended
  // while the commit was asked for: the provider may have committed before
  // the connection broke, or never have seen the commit, so only a new
  // session can tell. Any other failure raises.
  bool Commit() {
    IQbComStorage* storage = FStorage;
    FStorage = nullptr;
    const HRESULT hr = storage->CommitTransaction();
    if (hr == DO_E_DISCONNECTED) return false;
    QbStorageCheck(storage, hr, "CommitTransaction");
    return true;
  }

private:
  IQbComStorage* FStorage;
};

// A repository object on a storage of its own, never one from the pool,
// whose storages may belong to a provider session that has ended.
class TNewStorageRepository : public TQbCustomRepository {
public:
  TNewStorageRepository() { Connect(); }

protected:
  ComPtr<IQbComStorage> GetStorage() override {
    ComPtr<IQbComStorage> storage;
    QbNewObject(storage, CLSID_QbComStorage);
    return storage;
  }
};

// Writes the values under the key; the caller holds the key's lock.
void WriteValues(TQbCustomRepository& repository, const std::string& key, const std::vector<std::string>& names,
                 const std::vector<Variant>& values) {
  if (names.empty()) {
    if (!repository.OpenKey(key, true)) throw TInputError{"key " + key + " cannot be made"};
    return;
  }
  Variant array = Variant::ArrayCreate(0, static_cast<int32_t>(names.size()) - 1, varVariant);
  for (std::size_t i = 0; i < values.size(); ++i) array.Put(static_cast<int32_t>(i), values[i]);
  if (!repository.WriteValuesEx(key, true, false, JoinNames(names), array))
    throw TInputError{"the values of key " + key + " were not stored"};
}

// --- Commands ------------------------------------------------------------------

int List(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 2);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args.size() > 1 ? o.Args[1] : "\\");
  TQbRepository repository;
  NeedKey(repository, root, key);
  const std::vector<std::string> keys = SubkeyNames(repository, key);
  const std::vector<std::string> names = ValueNames(repository, key);
  const std::vector<Variant> values = ReadValues(repository, key, names);
  if (o.Json) {
    std::string out = "{\"root\": " + std::to_string(root) + ", \"key\": " + JsonString(key) + ", \"keys\": [";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + JsonString(keys[i]);
    out += "], \"values\": [";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + ValueJson(names[i], values[i]);
    a.Out += out + "]}\n";
    return kExitOk;
  }
  for (const auto& k : keys) a.Out += k + "\\\n";
  for (std::size_t i = 0; i < names.size(); ++i)
    a.Out += JsonString(names[i]) + "\t" + ValueText(values[i], false) + "\n";
  return kExitOk;
}

int Get(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 3, 3);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  const std::string name = ParseValueName(o.Args[2]);
  TQbRepository repository;
  NeedKey(repository, root, key);
  const std::vector<std::string> names = ValueNames(repository, key);
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return AnsiSameText(n, name); }))
    throw TInputError{"no value " + name + " in key " + key};
  const Variant value = ReadValues(repository, key, {name})[0];
  a.Out += (o.Json ? ValueJson(name, value) : ValueText(value, false)) + "\n";
  return kExitOk;
}

// The content of a value's file ("-" standard input), refused when it is
// more than a value may hold.
std::string ValueFile(const TOptions& o) {
  const std::string& file = *o.FromFile;
  if (file == "-" && o.InputTaken) throw TUsageError{"standard input holds the batch: --from-file needs a file here"};
  const TInputError tooLarge{file + ": larger than a value may hold (" + std::to_string(kMaxValueBytes >> 20) + " MiB)"};
  // A file's size tells before anything is read; standard input while it is.
  if (file != "-" && FileSize(file) > static_cast<int64_t>(kMaxValueBytes)) throw tooLarge;
  try {
    return ReadInput(file, kMaxValueBytes);
  } catch (const TInputError&) {
    throw tooLarge;
  }
}

int Set(const TOptions& o, TAnswer&) {
  if (o.FromFile && o.Args.size() > 3) throw TUsageError{"set: a VALUE and --from-file both given"};
  NeedArgs(o, o.FromFile ? 3 : 4, o.FromFile ? 3 : 4);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  const std::string name = ParseValueName(o.Args[2]);
  TVarType code = varEmpty;
  static const char* const kSettable[] = {"string", "int", "double", "bool", "currency", "date"};
  if (o.Type != "bytes" &&
      (std::find_if(std::begin(kSettable), std::end(kSettable), [&](const char* t) { return o.Type == t; }) ==
           std::end(kSettable) ||
       !TypeByName(o.Type, code)))
    throw TUsageError{"--type must be string, int, double, bool, currency, date or bytes"};
  Variant value;
  if (o.FromFile) {
    std::string data = ValueFile(o);
    if (o.Type == "bytes") {
      value = Variant::ByteArray(data.data(), static_cast<int32_t>(data.size()));
    } else if (code == varString) {
      value = Variant(std::move(data));
    } else {
      // A number or a date in a file usually ends its line.
      if (!data.empty() && data.back() == '\n') data.pop_back();
      if (!data.empty() && data.back() == '\r') data.pop_back();
      value = TValueParser(data, *o.FromFile).Scalar(code, data);
    }
  } else {
    TValueParser parser(o.Args[3], "VALUE");
    value = o.Type == "bytes" ? parser.Bytes(o.Args[3]) : parser.Scalar(code, o.Args[3]);
  }
  TQbRepository repository;
  repository.SetRootKey(root);
  TKeyLocks locks;
  locks.Lock(key);
  WriteValues(repository, key, {name}, {value});
  return kExitOk;
}

int Delete(const TOptions& o, TAnswer&) {
  NeedArgs(o, 2, 3);
  const int32_t root = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args[1]);
  TQbRepository repository;
  // A missing store or key is refused before anything is locked.
  NeedKey(repository, root, key);
  IQbComStorage* storage = repository.Storage();
  bool deleted = false;
  TKeyLocks locks;
  locks.Lock(key);
  if (o.Args.size() == 3) {
    const std::string name = ParseValueName(o.Args[2]);
    QbStorageCheck(storage, storage->DeleteValue(key, name, &deleted), "DeleteValue");
    if (!deleted) throw TInputError{"no value " + name + " in key " + key};
  } else {
    QbStorageCheck(storage, storage->DeleteKey(key, &deleted), "DeleteKey");
    if (!deleted) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
  }
  return kExitOk;
}

// The manager reads a class's registration at its first creation and keeps
// it while the process lives; a batch that registers the class anew has it
// forget that, so that a later creation reads the new registration, as a
// process of its own would.
void ForgetClass(const GUID& clsid) {
  TQbThreadCollection* cache = QbClassCache();
  if (!cache) return;
  TQbCollection* classes = cache->Lock();
  const std::unique_ptr<TQbThreadCollection, void (*)(TQbThreadCollection*)> unlock(
      cache, [](TQbThreadCollection* locked) { locked->Unlock(); });
  if (TQbBucket* bucket = classes->ItemByKey(QbPackGUID(clsid))) classes->Remove(bucket);
}

int RegisterClass(const TOptions& o, TAnswer&) {
  NeedArgs(o, 2, 2);
  const GUID clsid = ParseGuid(o.Args[0], "CLSID");
  const std::string& library = o.Args[1];
  if (library.empty()) throw TUsageError{"LIBRARY must not be empty"};
  // The manager creates neither: a registration would only mislead.
  if (QbIsNullGUID(clsid)) throw TInputError{"the null class identifier cannot be registered"};
  if (clsid == CLSID_QbComStorage || clsid == CLSID_QbComLocks)
    throw TInputError{"the class " + GUIDToString(clsid) + " is the storage's own; its library is the setting StorageDLL"};
  TQbClassDescriptor descriptor;
  descriptor.Open(clsid, omWriteOnly);
  descriptor.BeginUpdate();
  descriptor.AddParam("Internal", Variant(o.Internal), dtBoolean);
  descriptor.AddParam("Remote", Variant(o.Remote), dtBoolean);
  descriptor.AddParam("Path", Variant(library), dtString);
  descriptor.EndUpdate();
  ForgetClass(clsid);
  return kExitOk;
}

int Classes(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 0, 0);
  std::vector<std::string> keys;
  {
    TQbRepository repository;
    repository.SetRootKey(QbClassRoot);
    keys = SubkeyNames(repository, "\\");
  }
  std::string json;
  bool failed = false;
  for (const auto& key : keys) {
    GUID clsid;
    QbUnPackGUID(key, clsid);
    if (key.size() != 26 || !SameText(QbPackGUID(clsid), key)) continue;
    TQbClassDescriptor descriptor;
    // A registration that cannot be read is reported; the others are listed.
    try {
      if (!descriptor.Open(clsid, omRead)) continue;
    } catch (const Exception& e) {
      a.Reports.push_back("class " + GUIDToString(clsid) + ": " + e.Message());
      failed = true;
      continue;
    }
    if (o.Json) {
      json += std::string(json.empty() ? "" : ", ") + "{\"clsid\": " + JsonString(GUIDToString(clsid)) +
              ", \"internal\": " + (descriptor.Internal() ? "true" : "false") +
              ", \"remote\": " + (descriptor.Remote() ? "true" : "false") +
              ", \"path\": " + JsonString(descriptor.Path()) + "}";
    } else {
      a.Out += GUIDToString(clsid) + "\t" + (descriptor.Internal() ? "internal" : "-") + "\t" +
               (descriptor.Remote() ? "remote" : "-") + "\t" + JsonString(descriptor.Path()) + "\n";
    }
  }
  if (o.Json) a.Out += "[" + json + "]\n";
  return failed ? kExitFailure : kExitOk;
}

int New(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 2);
  const GUID clsid = ParseGuid(o.Args[0], "CLSID");
  const GUID iid = o.Args.size() > 1 ? ParseGuid(o.Args[1], "IID") : IID_IUnknown;
  ComPtr<IUnknown> object;
  QbNewObject(object.ReleaseAndGetVoidAddress(), clsid, iid);
  a.Out += GUIDToString(clsid) + ": an object with the interface " + GUIDToString(iid) + "\n";
  const struct {
    const char* Name;
    GUID Iid;
  } known[] = {{"IQbComStorage", IID_IQbComStorage},
               {"IQbComLocks", IID_IQbComLocks},
               {"IQbClassFactory", IID_IQbClassFactory}};
  for (const auto& k : known) {
    void* p = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(k.Iid, &p)) && p) {
      a.Out += std::string("  also ") + k.Name + "\n";
      static_cast<IUnknown*>(p)->Release();
    }
  }
  return kExitOk;
}

// The subkeys a dump walks into: all but the remote imports' marks, which
// belong to the repository they were written in (a dump of the key itself
// shows them).
std::vector<std::string> DumpedSubkeys(TQbRepository& repository, int32_t root, const std::string& key) {
  std::vector<std::string> names = SubkeyNames(repository, key);
  if (root == kImportMarkRoot)
    std::erase_if(names, [&](const std::string& name) { return AnsiSameText(QbJoinKeyPath(key, name), kImportMarkKey); });
  return names;
}

// Writes the key and everything below it, depth first in byte order. A value
// that cannot be read or written is reported and left out, so that one
// damaged value does not keep the rest from the dump.
void ExportKey(TQbRepository& repository, int32_t root, const std::string& top, std::string& out,
               std::vector<std::string>& reports) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string key = pending.back();
    pending.pop_back();
    const std::vector<std::string> names = ValueNames(repository, key);
    out += DumpKeyLine(root, key);
    // All the key's values in one call; only when that fails one by one,
    // to find the one at fault.
    std::string lines;
    try {
      const std::vector<Variant> values = ReadValues(repository, key, names);
      for (std::size_t i = 0; i < names.size(); ++i)
        lines += DumpValueLine(names[i], values[i]);
    } catch (...) {
      lines.clear();
      for (const std::string& name : names) {
        const std::string where = "value " + name + " of key " + key + " (root " + std::to_string(root) + "): ";
        try {
          lines += DumpValueLine(name, ReadValues(repository, key, {name})[0]);
        } catch (const TInputError& e) {
          reports.push_back(where + e.Text);
        } catch (const Exception& e) {
          reports.push_back(where + e.Message());
        }
      }
    }
    out += lines;
    const std::vector<std::string> subkeys = DumpedSubkeys(repository, root, key);
    for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) pending.push_back(QbJoinKeyPath(key, *it));
  }
}

int Export(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 0, 2);
  int32_t first = 0, last = 255;
  if (!o.Args.empty()) first = last = ParseRoot(o.Args[0]);
  const std::string key = ParseKey(o.Args.size() > 1 ? o.Args[1] : "\\");
  TQbRepository repository;
  a.Out += std::string(kExportHeader) + "\n";
  for (int32_t root = first; root <= last; ++root) {
    repository.SetRootKey(root);
    if (!KeyExists(repository, key)) {
      if (first == last) throw TInputError{"no key " + key + " under root " + std::to_string(root)};
      continue;
    }
    // Roots that hold nothing are left out of a whole dump.
    if (first != last && DumpedSubkeys(repository, root, key).empty() && ValueNames(repository, key).empty()) continue;
    ExportKey(repository, root, key, a.Out, a.Reports);
  }
  return a.Reports.empty() ? kExitOk : kExitFailure;
}


// A value that a remote import writes in its own transaction, named by a
// fresh GUID: after the connection broke with the commit asked for, the
// import was stored exactly when its mark is there. Locally the commit's
// answer cannot be lost (a program killed on its way has no one to answer),
// so only an import through a provider writes one.
class TImportMark {
public:
  TImportMark() {
    GUID guid;
    QbOleCheck(QbCreateGuid(guid));
    FName = GUIDToString(guid);
  }
  const std::string& Name() const { return FName; }
  // The mark's own lock, held with the keys: a new session is granted it
  // only once the provider has ended the session that held it, and with
  // that session its transaction, committed or rolled back.
  std::string LockName() const { return std::string(kImportMarkKey) + "\\" + FName; }

  void Write(TQbCustomRepository& repository) const {
    repository.SetRootKey(kImportMarkRoot);
    WriteValues(repository, kImportMarkKey, {FName}, {Variant::FromDate(Now())});
  }
  bool Stored(TQbCustomRepository& repository) const {
    repository.SetRootKey(kImportMarkRoot);
    if (!KeyExists(repository, kImportMarkKey)) return false;
    const std::vector<std::string> names = ValueNames(repository, kImportMarkKey);
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return AnsiSameText(n, FName); });
  }
  // A separate small write once the mark has told what it had to. One left
  // behind (the program killed first, the connection lost again) only takes
  // room: no other import has its name.
  void Remove(TQbCustomRepository& repository) const noexcept {
    try {
      repository.SetRootKey(kImportMarkRoot);
      bool deleted = false;
      repository.Storage()->DeleteValue(kImportMarkKey, FName, &deleted);
    } catch (...) {
      // Left behind, as above.
    }
  }

private:
  std::string FName;
};

// The import's session ended while its commit was asked for: a new session
// waits for the mark's lock, then looks for the mark.
int ImportAfterLostCommit(const TImportMark& mark, TAnswer& a) {
  const std::string broke = "the connection to the provider broke while the import's commit was asked for; ";
  const auto unknown = [&](const std::string& why) {
    return TInputError{broke + "whether the dump was stored could not be found out (" + why + "): it was stored if key " +
                       kImportMarkKey + " of root " + std::to_string(kImportMarkRoot) + " holds the value " +
                       mark.Name()};
  };
  bool stored = false;
  try {
    TNewStorageRepository repository;
    TKeyLocks locks;
    locks.Lock(mark.LockName());
    stored = mark.Stored(repository);
    if (stored) mark.Remove(repository);
  } catch (const TInputError& e) {
    throw unknown(e.Text);
  } catch (const Exception& e) {
    throw unknown(e.Message());
  }
  if (!stored) throw TInputError{broke + "the dump was not stored, the repository is unchanged"};
  a.Reports.push_back(broke + "the dump was stored");
  return kExitOk;
}

int Import(const TOptions& o, TAnswer& a) {
  NeedArgs(o, 1, 1);
  if (o.Args[0] == "-" && o.InputTaken) throw TUsageError{"standard input holds the batch: import needs a FILE here"};
  const std::vector<TImportKey> keys = ParseDump(o.Args[0], ReadInput(o.Args[0], kMaxInput));
  // A program that is not its own provider has the provider's storage.
  std::optional<TImportMark> mark;
  if (!IsSelfProvider()) mark.emplace();
  TQbRepository repository;
  // Every key's lock first, in one order, so that two imports never wait
  // for each other in a circle; then one transaction: the dump goes in
  // whole or not at all, also when the program is killed on its way.
  std::vector<std::string> paths;
  for (const auto& key : keys) paths.push_back(key.Key);
  if (mark) paths.push_back(mark->LockName());
  std::sort(paths.begin(), paths.end());
  TKeyLocks locks;
  for (const auto& path : paths) locks.Lock(path);
  TTransaction transaction(repository.Storage());
  for (const auto& key : keys) {
    repository.SetRootKey(key.Root);
    WriteValues(repository, key.Key, key.Names, key.Values);
  }
  if (mark) mark->Write(repository);
  // Only a provider's proxy loses the commit's answer, and through one there
  // is a mark.
  if (!transaction.Commit()) return ImportAfterLostCommit(mark.value(), a);
  if (mark) mark->Remove(repository);
  return kExitOk;
}

// Runs one command; json tells whether its answer's text is JSON.
int RunCommand(const TOptions& o, TAnswer& a, bool& json) {
  if (o.Help) {
    a.Out = kUsage;
    return kExitOk;
  }
  if (o.Version) {
    a.Out = "qbrepo " + QbGetVersionString() + "\n";
    return kExitOk;
  }
  const struct {
    const char* Name;
    int (*Run)(const TOptions&, TAnswer&);
    bool Json;
  } commands[] = {{"list", List, true},       {"get", Get, true},
                  {"set", Set, false},        {"delete", Delete, false},
                  {"register-class", RegisterClass, false},
                  {"classes", Classes, true}, {"new", New, false},
                  {"export", Export, false},  {"import", Import, false}};
  if (o.Command.empty()) throw TUsageError{"no command given"};
  if (o.FromFile && o.Command != "set") throw TUsageError{"--from-file is for set only"};
  for (const auto& c : commands)
    if (o.Command == c.Name) {
      json = c.Json && o.Json;
      return c.Run(o, a);
    }
  throw TUsageError{"unknown command " + o.Command};
}

// --- Batches -------------------------------------------------------------------


// Runs one line of a batch as the command would run alone; what it raises
// becomes its exit code and the last of its reports.
int RunBatchLine(const std::string& line, bool overlong, const TOptions& batch, bool inputTaken, TAnswer& a,
                 bool& json) {
  try {
    if (overlong) throw TUsageError{"the line is longer than " + std::to_string(kMaxBatchLine >> 20) + " MiB"};
    TOptions o = ParseBatchLine(SplitBatchLine(line));
    o.Json = o.Json || batch.Json;
    o.InputTaken = inputTaken;
    return RunCommand(o, a, json);
  } catch (const TUsageError& e) {
    a.Reports.push_back(e.Text);
    a.Out.clear();
    return kExitUsage;
  } catch (const TInputError& e) {
    a.Reports.push_back(e.Text);
  } catch (const Exception& e) {
    a.Reports.push_back(e.Message());
  } catch (const std::exception& e) {
    a.Reports.push_back(e.what());
  }
  a.Out.clear();
  return kExitFailure;
}

// Writes text to standard output at once. An answer that cannot be written
// ends the batch: false, with the reason reported.
bool Emit(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  const int error = errno;
  // Reported once, here, with its reason rather than again at the end.
  std::clearerr(stdout);
  Report("the standard output cannot be written: " + SysErrorMessage(error));
  return false;
}

// Many commands in one process, one unit start and one session: one line
// each, each answered as it would be alone, or with --json as one line of
// JSON. The batch goes on after a failed command.
int Batch(const TOptions& b) {
  NeedArgs(b, 0, 1);
  if (!b.CommandOption.empty()) throw TUsageError{"batch: the option " + b.CommandOption + " belongs to a batch line"};
  const std::string name = b.Args.empty() ? "-" : b.Args[0];
  const bool fromInput = name == "-";
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fromInput ? nullptr : std::fopen(name.c_str(), "rb"),
                                                              std::fclose);
  if (!fromInput && !file) throw EFOpenError("Cannot open file " + name);
  std::FILE* in = fromInput ? stdin : file.get();
  int code = kExitOk;
  std::string line;
  bool overlong = false;
  for (int number = 1; ReadBatchLine(in, name, line, overlong); ++number) {
    if (!overlong && IsBatchLineSkipped(line)) continue;
    TAnswer a;
    bool json = false;
    const int exit = RunBatchLine(line, overlong, b, fromInput, a, json);
    if (exit != kExitOk) code = kExitFailure;
    if (b.Json) {
      std::string errors;
      for (const std::string& report : a.Reports) errors += (errors.empty() ? "" : "\n") + report;
      // A JSON answer is one line; a text answer stays as it would be alone.
      if (json && !a.Out.empty() && a.Out.back() == '\n') a.Out.pop_back();
      const std::string result = a.Out.empty() ? "null" : json ? a.Out : JsonString(a.Out);
      if (!Emit("{\"command\": " + (overlong ? std::string("null") : JsonString(line)) +
                ", \"exit\": " + std::to_string(exit) + ", \"result\": " + result +
                ", \"error\": " + (a.Reports.empty() ? std::string("null") : JsonString(errors)) + "}\n"))
        return kExitFailure;
    } else {
      if (!Emit(a.Out)) return kExitFailure;
      for (const std::string& report : a.Reports) Report(name + ":" + std::to_string(number) + ": " + report);
    }
  }
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  const TOptions o = ParseArgs(argc, argv);
  if (o.Command == "batch" && !o.Help && !o.Version) return Batch(o);
  TAnswer a;
  bool json = false;
  int code;
  try {
    code = RunCommand(o, a, json);
  } catch (...) {
    for (const std::string& report : a.Reports) Report(report);
    throw;
  }
  // A failure to write shows when Run flushes the output.
  std::fwrite(a.Out.data(), 1, a.Out.size(), stdout);
  for (const std::string& report : a.Reports) Report(report);
  return code;
}

}  // namespace qbrepo
