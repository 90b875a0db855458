// Writes the fuzz targets' seed inputs, each made by the framework's own
// writers as the tests make them: parameter trees of every class and the
// five descriptor images (persistent), items, arrays, variants and objects
// of the object stream (objstream), requests of every kind (provider),
// frames carrying every kind of reply (frame), qbrepo dumps of every value
// type (dump), batch lines of every command (batchline), registry root
// files as the registry writes them (regtext), framed requests on a
// logged-on session's storage and locks (session); and the regression inputs of
// the persistent target, which are too large to keep by hand.
//
//   fuzz_seeds ROOT     writes ROOT/corpus/<target>/seed-<name> and
//                       ROOT/regressions/<target>/<defect>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BatchLine.h"
#include "Connection.h"
#include "DOCall.h"
#include "DOProtocol.h"
#include "DOWire.h"
#include "Dump.h"
#include "FuzzUnits.h"
#include "Registry.h"
#include "iQuorbBase.h"
#include "Streams.h"
#include "SuperStream.h"
#include "SysUtils.h"
#include "uIndy.h"
#include "uParams.h"
#include "uRepObj.h"

namespace {

// Root folder from the command line; it must be set before the first Save, since every path is
// built from it.
std::string gRoot;

// Writes bytes to ROOT/folder/name, replacing any file there. fopen does not create folders, so
// corpus/<target> and regressions/persistent must already exist. A failed open, a short write or a
// failed close all end the program with status 1, so a partial corpus is never taken as complete.
void Save(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string path = gRoot + "/" + folder + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The object's stored image, made by the writer the persistent target reads with, at the same
// buffer size of 4096.
std::string Image(TQbPersistent& object) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(&object);
  }
  return stream.DataString();
}

// One fixed GUID reused across the seeds, so repeated runs produce the same bytes.
const GUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// One member of every parameter class, with a value where it holds one.
void FillEveryClass(TQbParameter& root) {
  // The name has non-ASCII letters, and the value holds a quote and a backslash, so escaping is
  // part of the seed.
  root.NewFromDataType(dtString, "Jméno", ptInput)->SetAsString("K7 \"a\"\\");
  root.NewFromDataType(dtMemo, "Memo", ptUnknown)->SetAsString("line 1\r\nline 2");
  root.NewFromDataType(dtFmtMemo, "Fmt", ptUnknown)->SetAsString("{\\rtf1}");
  root.NewFromDataType(dtInteger, "Count", ptOutput)->SetAsInteger(-40000);
  root.NewFromDataType(dtWord, "Word", ptUnknown)->SetAsInteger(65535);
  root.NewFromDataType(dtSmallInt, "Small", ptUnknown)->SetAsInteger(-2);
  root.NewFromDataType(dtFloat, "Ratio", ptUnknown)->SetAsFloat(1.5);
  root.NewFromDataType(dtCurrency, "Price", ptUnknown)->SetAsCurrency(123456);
  root.NewFromDataType(dtDateTime, "When", ptUnknown)->SetAsDateTime(36526.25);
  root.NewFromDataType(dtDate, "Day", ptUnknown)->SetAsDateTime(36526);
  root.NewFromDataType(dtTime, "Hour", ptUnknown)->SetAsDateTime(0.75);
  root.NewFromDataType(dtBoolean, "On", ptResult)->SetAsBoolean(true);
  root.NewFromDataType(dtGuid, "Id", ptUnknown)->SetAsGuid(kGuid);
  root.NewFromDataType(dtBytes, "Bytes", ptUnknown)->SetAsHex("00FF10");
  root.NewFromDataType(dtVarBytes, "Var", ptUnknown)->SetAsHex("0A0B");
  root.NewFromDataType(dtGraphic, "Logo", ptUnknown)->SetAsHex("FFD8FFE0");
  root.NewFromDataType(dtTypedBinary, "Typed", ptUnknown)->SetAsHex("01");
  // An empty value, so the zero-length case of the binary classes is covered.
  root.NewFromDataType(dtCursor, "Cursor", ptUnknown)->SetAsHex("");
  // These two are made from class records rather than data types. Base gets no value because the
  // persistent target's Touch skips that class, whose accessors raise.
  root.New(&TQbRawParameter::ClassRec, "Raw", ptUnknown)->SetAsHex("CAFE");
  root.New(&TQbParameter::ClassRec, "Base", ptUnknown);
  // A nested list two levels deep, and a member name containing '=', so member lookup and
  // recursion appear in the image.
  TQbParameter* sub = root.NewFromDataType(dtParameters, "Sub", ptInputOutput);
  sub->NewFromDataType(dtString, "Width=Breite", ptUnknown)->SetAsString("12");
  sub->NewFromDataType(dtParameters, "Deeper", ptUnknown)->NewFromDataType(dtInteger, "X", ptUnknown)->SetAsInteger(1);
}

// Writes one image of the whole tree and one image per member. The index in each member's file
// name keeps names distinct even if two members share a class name.
void PersistentSeeds() {
  const std::string dir = "corpus/persistent";
  TQbParameters tree;
  tree.SetName("Nastavení");
  FillEveryClass(tree);
  Save(dir, "seed-every-class", Image(tree));
  for (int32_t i = 0; i < tree.GetMemberCount(); ++i) {
    TQbParameter* p = tree.GetParam(i);
    Save(dir, "seed-" + p->ClassName() + "-" + std::to_string(i), Image(*p));
  }

  TQbParameters amounts;
  // The currency limits and values near them, one unit per parameter, so conversions of amounts at
  // the edge of the 64-bit range are in the corpus.
  for (const Currency c : {INT64_MAX, INT64_MIN, Currency{4611686018427387904}, Currency{-1000000000000001}})
    amounts.NewFromDataType(dtCurrency, "Amount", ptUnknown)->SetAsCurrency(c);
  // Non-finite and very large values, fed both to a float and, through SetAsFloat, to a date-time
  // parameter, so each class stores them.
  for (const double v : {double{NAN}, double{INFINITY}, -double{INFINITY}, 1e300, 2958466.0}) {
    amounts.NewFromDataType(dtFloat, "Float", ptUnknown)->SetAsFloat(v);
    amounts.NewFromDataType(dtDateTime, "Date", ptUnknown)->SetAsFloat(v);
  }
  Save(dir, "seed-value-extremes", Image(amounts));

  // The remaining images are the descriptor classes, each with its text, GUID, Boolean and integer
  // fields set to non-default values so that every field is written.
  TQbAppModulDescriptor module;
  module.Bitmaps[0] = kGuid;
  module.Caption = "Účetnictví";
  module.Description = "Hlavní kniha";
  module.Hint = "F2";
  module.ModuleID = kGuid;
  module.FileName = "UCTO.DLL";
  module.Visible = true;
  module.ModuleType = 3;
  module.Arguments = "/A";
  module.Group = "Finance";
  module.Order = 7;
  Save(dir, "seed-app-module-descriptor", Image(module));

  TQbSiteDescriptor site;
  site.Caption = "Praha";
  site.IsDefault = true;
  site.ServerName = "db.example";
  site.DataPath = "/srv/k7";
  site.Port = 3050;
  Save(dir, "seed-site-descriptor", Image(site));

  TQbPersistClassDescriptor cls;
  cls.PersistClassName = "TFaktura";
  cls.EngineID = kGuid;
  Save(dir, "seed-persist-class-descriptor", Image(cls));

  TQbPersistConnectionDescriptor connection;
  connection.ConnectionName = "Main";
  connection.EngineID = kGuid;
  // A password is set so the seed carries the scrambled form that the persistent target compares
  // field by field rather than byte by byte.
  connection.Password = "masterkey";
  connection.LoginPrompt = true;
  connection.DatabaseName = "k7.fdb";
  Save(dir, "seed-persist-connection-descriptor", Image(connection));

  TQbPersistSQLClassDescriptor sql;
  sql.PersistClassName = "TFaktura";
  sql.TableName = "FAKTURY";
  sql.SelectSQL = "select * from FAKTURY where ID = :ID";
  sql.UpdateSQL = "update FAKTURY set CASTKA = :CASTKA where ID = :ID";
  sql.DeleteSQL = "delete from FAKTURY where ID = :ID";
  // Fields and key fields are nested parameter lists, so this image also carries parameters inside
  // a descriptor.
  sql.Fields().NewFromDataType(dtInteger, "ID", ptInput);
  sql.Fields().NewFromDataType(dtCurrency, "CASTKA", ptInput);
  sql.KeyFields().NewFromDataType(dtInteger, "ID", ptInput);
  Save(dir, "seed-persist-sql-class-descriptor", Image(sql));

  // Freeing a flat tree searched each member's owner list from the front:
  // time grew with the square of the member count.
  TQbParameters flat;
  // 149000 empty nested lists under one root, enough for the quadratic slowdown to exceed the
  // target's processor-time budget. This is a regression input, not a seed.
  for (int i = 0; i < 149000; ++i) flat.New(&TQbParameters::ClassRec, "", ptUnknown);
  Save("regressions/persistent", "quadratic-destruction-flat-members", Image(flat));

  // An amount whose text was read back through a float and came back one
  // unit off: the first such amount of a fixed random sequence.
  std::mt19937_64 random(22);
  // Draws random amounts until one fails the round trip. The invariant text is parsed as a long
  // double and scaled by 10000. For example, if 123456 prints as 12.3456, that gives 123456 back,
  // matches, and the loop goes on.
  for (;;) {
    const auto amount = static_cast<Currency>(random());
    const std::string text = CurrToStr(amount, TFormatSettings::Invariant());
    const long double viaFloat = std::strtold(text.c_str(), nullptr) * 10000;
    // The range test skips amounts whose scaled value lies outside the 64-bit range that llroundl
    // can return, so only a true one-unit mismatch stops the loop.
    if (std::fabs(viaFloat) < 9223372036854775807.0L && std::llroundl(viaFloat) != amount) {
      TQbCurrencyParameter p;
      p.SetName("Amount");
      p.SetAsCurrency(amount);
      Save("regressions/persistent", "currency-text-read-through-float", Image(p));
      break;
    }
  }
}

// --- object stream -------------------------------------------------------------

// The node class that the objstream target registers, written the same way.
class TNode : public TObject {
public:
  // The fields and their transfer below must match the objstream target's TNode exactly, in order
  // and type, or the objects written here would not read back there. These nodes live on the
  // stack, so no live-node set is kept.
  int32_t Number = 0;
  std::string Name;
  TObject* Child = nullptr;
};

// Registered under the same name "TNode" as in the target, which is how a written object finds its
// class when read.
constinit const TClassRec kNodeClass = ClassRecOf<TNode>("TNode", nullptr);

void TransferNode(TObject* object, TObjStream& stream, uint8_t direction, int32_t, bool&) {
  auto* node = static_cast<TNode*>(object);
  stream.TransferItems({TTaggedValue::Typed(ttRaw4), TTaggedValue::AnsiString(&node->Name),
                        TTaggedValue::Object(node->Child)},
                       {&node->Number, &node->Name, &node->Child}, direction);
}

// The mode byte, then what fn writes.
std::string Stream(uint8_t mode, uint8_t options, const std::function<void(TObjStream&)>& fn) {
  auto* bytes = new TStringStream;
  TObjStream stream(bytes, true, options);
  fn(stream);
  return std::string(1, static_cast<char>(mode)) + bytes->DataString();
}

// A variant array from 0 to 5 mixing integer, text, float, Boolean, currency and date elements.
// Dump, call and objstream seeds all use it.
Variant SampleArray() {
  Variant a = Variant::ArrayCreate(0, 5, varVariant);
  a.Put(0, Variant(7));
  a.Put(1, Variant("text"));
  a.Put(2, Variant(2.5));
  a.Put(3, Variant(true));
  a.Put(4, Variant::FromCurrency(123456));
  a.Put(5, Variant::FromDate(36526.25));
  return a;
}

void ObjStreamSeeds() {
  const std::string dir = "corpus/objstream";
  // Writes each item type in the same order the target's ReadItems reads them. Only the raw 8-byte
  // item takes its value from the pointer list; the others carry their value in the tag.
  Save(dir, "seed-items", Stream(0, 0, [](TObjStream& s) {
         long double e = 1.25L;
         ShortString text = ShortString::From("short");
         std::string pchar = "zero-terminated";
         std::string ansi = "long string";
         Currency cur = 123456;
         Variant v("variant");
         int64_t raw = 0x0102030405060708;
         s.TransferItems({TTaggedValue::Integer(42), TTaggedValue::Boolean(true), TTaggedValue::Char('c'),
                          TTaggedValue::Extended(&e), TTaggedValue::String(&text), TTaggedValue::PChar(pchar.data()),
                          TTaggedValue::WideChar(u'ž'), TTaggedValue::AnsiString(&ansi), TTaggedValue::CurrencyRef(&cur),
                          TTaggedValue::VariantRef(&v), TTaggedValue::Typed(ttRaw8)},
                         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &raw},
                         QbTransferWrite);
       }));
  // Array lengths 4, 3, 2, 2, 2 match the target's ReadArrays. The PChar elements point into the
  // local strings, which outlive the write.
  Save(dir, "seed-arrays", Stream(1, 0, [](TObjStream& s) {
         int32_t ints[4] = {1, -2, 3, 1 << 30};
         std::string texts[3] = {"a", "", "ccc"};
         ShortString shorts[2] = {ShortString::From("x"), ShortString::From("yz")};
         std::string p0 = "p0", p1 = "p1";
         char* pchars[2] = {p0.data(), p1.data()};
         TObject* objects[2] = {nullptr, nullptr};
         s.TransferArrays({TTaggedValue::Typed(ttInteger), TTaggedValue::Typed(ttAnsiString),
                           TTaggedValue::Typed(ttString), TTaggedValue::Typed(ttPChar), TTaggedValue::Typed(ttObject)},
                          {ints, texts, shorts, pchars, objects}, {4, 3, 2, 2, 2}, QbTransferWrite);
       }));
  const uint8_t bytes[] = {0, 1, 2, 0xFF};
  // Bounds -1 to 1 give a non-zero lower bound, and each element is i*1000, so the array holds
  // -1000, 0 and 1000.
  Variant ints = Variant::ArrayCreate(-1, 1, varInteger);
  for (int32_t i = -1; i <= 1; ++i) ints.Put(i, Variant(i * 1000));
  // One variant per kind, including Null and Empty, each saved with mode 2, which the target reads
  // back and writes twice.
  const std::vector<std::pair<std::string, Variant>> variants = {
      {"bytes", Variant::ByteArray(bytes, 4)}, {"integers", ints},       {"mixed", SampleArray()},
      {"text", Variant("Příprava")},           {"date", Variant::FromDate(36526.25)},
      {"currency", Variant::FromCurrency(-5)}, {"double", Variant(1e-300)}, {"null", Variant::Null()},
      {"empty", Variant()},                    {"byte", Variant::FromByte(200)}, {"smallint", Variant::FromSmallint(-7)},
  };
  for (const auto& named : variants) {
    const Variant& v = named.second;
    Save(dir, "seed-variant-" + named.first, Stream(2, 0, [&v](TObjStream& s) { s.WriteVariant(v); }));
  }
  // The same two-node graph written with and without the object list. Mode 0x83 sets the list bit
  // to match. The root refers to the leaf as its child, and the leaf is then written again on its
  // own, followed by a null object.
  for (const TObjStreamOptions options : {TObjStreamOptions{0}, osObjectList}) {
    Save(dir, std::string("seed-objects") + (options ? "-listed" : ""),
         Stream(options ? 0x83 : 0x03, options, [](TObjStream& s) {
           // The nodes live only inside the lambda, which Stream calls before returning, so the
           // pointers are never used after the nodes are gone.
           TNode leaf, root;
           leaf.Number = 2;
           leaf.Name = "leaf";
           root.Number = 1;
           root.Name = "root";
           root.Child = &leaf;
           s.WriteObject(&root);
           s.WriteObject(&leaf);
           s.WriteObject(nullptr);
         }));
  }
}

// --- requests and frames -------------------------------------------------------

std::string Bytes(const std::function<void(TObjStream&)>& fn) { return Stream(0, 0, fn).substr(1); }

// Built once and reused by both the call requests and the call reply, covering scalar, empty,
// byte-array and nested-array arguments.
const std::vector<Variant>& CallArguments() {
  static const std::vector<Variant> args = {Variant("text"), Variant(true),     Variant::ByteArray("abc", 3),
                                            Variant(12),     Variant(2.5),      Variant(),
                                            SampleArray(),   Variant::FromCurrency(1), Variant::FromDate(1.5)};
  return args;
}

void ProviderSeeds() {
  const std::string dir = "corpus/provider";
  // One seed per request kind the provider target decodes: create, call with arguments, call with
  // none, and release.
  Save(dir, "seed-create", Bytes([](TObjStream& s) { QbWriteCreateRequest(s, kGuid, kGuid); }));
  Save(dir, "seed-call", Bytes([](TObjStream& s) { QbWriteCallRequest(s, 3, 7, CallArguments()); }));
  Save(dir, "seed-call-no-arguments", Bytes([](TObjStream& s) { QbWriteCallRequest(s, 1, 0, {}); }));
  Save(dir, "seed-release", Bytes([](TObjStream& s) { QbWriteReleaseRequest(s, 3); }));
}

// The frames that carry the payloads.
std::string Framed(int32_t level, const std::vector<std::string>& payloads) {
  TMemoryConnection connection;
  for (const std::string& payload : payloads) {
    TStringStream stream(payload);
    int32_t sent = 0;
    QbIndySendStream(&connection, &stream, sent, -1, level, 16);
  }
  return connection.Output;
}

// The mode byte, then the frames that carry the payloads.
std::string Frames(uint8_t mode, int32_t level, const std::vector<std::string>& payloads) {
  return std::string(1, static_cast<char>(mode)) + Framed(level, payloads);
}

void FrameSeeds() {
  const std::string dir = "corpus/frame";
  // Three real replies, plus 300 bytes that are no reply at all; that last payload exercises
  // framing while its reply parse fails.
  const std::vector<std::string> replies = {
      Bytes([](TObjStream& s) { QbWriteCreateReply(s, 5); }),
      Bytes([](TObjStream& s) { QbWriteErrorReply(s, "EDOError", "Třída není registrována", 0); }),
      Bytes([](TObjStream& s) { QbWriteCallReply(s, 0, CallArguments()); }),
      std::string(300, 'x'),
  };
  // Each reply is framed twice, at level 0 and at level 6, and the file names carry the reply's
  // index.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    Save(dir, "seed-reply-" + std::to_string(i), Frames(0, 0, {replies[i]}));
    Save(dir, "seed-reply-deflated-" + std::to_string(i), Frames(0, 6, {replies[i]}));
  }
  // All four replies back to back in one input. The target reads at most four frames, so every one
  // of them is reached.
  Save(dir, "seed-frames-small-limits-chunked", Frames(0x09, 1, replies));
}

// --- qbrepo's dump and batch lines ------------------------------------------

void DumpSeeds() {
  // These byte and integer arrays are built the same way as the objstream seeds, here as dump
  // values.
  const std::string dir = "corpus/dump";
  const uint8_t bytes[] = {0, 1, 2, 0xFF};
  Variant ints = Variant::ArrayCreate(-1, 1, varInteger);
  for (int32_t i = -1; i <= 1; ++i) ints.Put(i, Variant(i * 1000));
  TQbPersistConnectionDescriptor connection;
  connection.ConnectionName = "Main";
  connection.Password = "masterkey";
  // A descriptor image carried as a byte-array value, so the dump holds binary that is itself a
  // stored object.
  const std::string image = Image(connection);
  std::string dump = std::string(qbrepo::kExportHeader) + "\n" + qbrepo::DumpKeyLine(0, "\\") +
                     qbrepo::DumpKeyLine(0, "\\Nastavení\\Síť");
  // One value of each variant type the dump writes, including the 64-bit currency minimum, a date
  // before the zero day, and text with a tab, quotes and a backslash. All of them are written
  // after the second key line.
  const std::vector<std::pair<std::string, Variant>> values = {
      {"Empty", Variant()},
      {"Null", Variant::Null()},
      {"Small", Variant::FromSmallint(-7)},
      {"Int", Variant(INT32_MIN)},
      {"Byte", Variant::FromByte(200)},
      {"Error", Variant::FromError(-2147467259)},
      {"Single", Variant::FromSingle(0.1f)},
      {"Double", Variant(1e-300)},
      {"Money", Variant::FromCurrency(INT64_MIN)},
      {"When", Variant::FromDate(36526.25)},
      {"Before1900", Variant::FromDate(-1.25)},
      {"On", Variant(true)},
      {"Text", Variant("tab\there \"é\"\\")},
      {"Wide", Variant::FromOleStr("Příprava")},
      {"Bytes", Variant::ByteArray(bytes, 4)},
      {"NoBytes", Variant::ByteArray(bytes, 0)},
      {"Integers", ints},
      {"Mixed", SampleArray()},
      {"Connection", Variant::ByteArray(image.data(), static_cast<int32_t>(image.size()))},
  };
  for (const auto& [name, value] : values) dump += qbrepo::DumpValueLine(name, value);
  // A key with no values, under root 255, at the end of the dump.
  dump += qbrepo::DumpKeyLine(255, "\\Prázdný klíč");
  Save(dir, "seed-every-type", dump);
  // As people edit it: comments, blank lines, CRLF line ends.
  Save(dir, "seed-edited", std::string(qbrepo::kExportHeader) + "\r\n# by hand\r\n\r\n" +
                               qbrepo::DumpKeyLine(3, "\\A") + "value \"X\" date 2024-05-01 12:30\r\n" +
                               "value \"Y\" array 0 variant [array 2 double [double 1.5], bytes]\r\n");
}

void BatchLineSeeds() {
  // One line per command, plus an escaped quote inside a quoted word, options written with and
  // without '=', a line of only blanks, '--' ahead of an option-like word, and a CRLF end.
  const std::string dir = "corpus/batchline";
  Save(dir, "seed-every-command",
       "# every command once\n"
       "list 0 \\A --json\n"
       "get 0 \"\\A b\" Name\n"
       "set 0 \\A Count 5 --type int\n"
       "set 0 \\A Text \"say \\\"hi\\\" \\\\ x\"\n"
       "set 0 \\A Data --from-file=value.bin --type=bytes\n"
       "delete 0 \\A Count\n"
       "register-class {01234567-89AB-CDEF-0102-030405060708} ./lib.so --internal --remote\n"
       "classes\n"
       "new 0000000000000000000000001A {00000000-0000-0000-C000-000000000046}\n"
       "export 0 \\A\n"
       "import dump.txt\n"
       "\t \n"
       "get 0 \\A -- --json\r\n");
  // A few more lines of odd shape, one with a quote left open, so the corpus also starts from
  // lines that stop early.
  Save(dir, "seed-refused", "batch x\nlist 0 -LOCAL\nget \"open\nlist --nothing\n");
}

// --- registry root files --------------------------------------------------------

void RegTextSeeds() {
  const std::string dir = "corpus/regtext";
  // Text is passed through the registry's own rewrite before saving, so each seed is in the form a
  // change would write it.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER]\r\n@=\"root default\"\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\Quorb\\Nastavení]\r\n"
      "\"Text\"=\"a \\\"quoted\\\" \\\\ path\"\r\n"
      "\"Count\"=dword:0000beef\r\n"
      "\"Lines\"=hex(1):6c,00,0d,00,0a,00,32,00,00,00\r\n"
      "\"Path\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n"
      "\"Big\"=hex(b):01,02,03,04,05,06,07,08\r\n"
      "\"Gone\"=-\r\n"
      "\"Blob\"=hex:" + [] {
        // A 100-byte blob as comma-separated hex. Byte i is written as digits i/16%16 and i%16, so
        // i = 26 gives "1a".
        std::string hex;
        for (int i = 0; i < 100; ++i) hex += (i ? "," : "") + std::string{"0123456789abcdef"[i / 16 % 16], "0123456789abcdef"[i % 16]};
        return hex;
      }() + "\r\n\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]\r\n"
      "; a comment\r\n";
  Save(dir, "seed-current-user", RegistryTextRewrittenForTesting(text, HKEY_CURRENT_USER));
  // Every HKEY_CURRENT_USER, 17 characters long, becomes HKEY_LOCAL_MACHINE, because each root's
  // file keeps only keys under its own name. The search restarts from the front, and the
  // replacement never contains the searched text, so the loop ends.
  std::string machine = text;
  for (std::size_t at; (at = machine.find("HKEY_CURRENT_USER")) != std::string::npos;)
    machine.replace(at, 17, "HKEY_LOCAL_MACHINE");
  Save(dir, "seed-local-machine", RegistryTextRewrittenForTesting(machine, HKEY_LOCAL_MACHINE));
  // Saved as written, not rewritten, so the older header and a hex value continued onto a second
  // line with a backslash reach the target unchanged.
  Save(dir, "seed-regedit4",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"S\"=hex(1):61,62,00\n\"B\"=hex:01,\\\n  02\n");
}

// --- a logged-on provider session ------------------------------------------------

// A call request on the object, of the table's method.
std::string CallOf(int32_t object, const TQbDOMethod& method, const std::vector<Variant>& args) {
  // Writes a call on the given object using the method's number from the table.
  return Bytes([&](TObjStream& s) { QbWriteCallRequest(s, object, method.Number, args); });
}

// After the logon the session holds its manager as object 1; what the
// manager makes gets 2, its interface 3.
void SessionSeeds() {
  const std::string dir = "corpus/session";
  // These three calls create the storage, get its interface and open it. Each session seed that
  // works on storage starts with them.
  const std::string madeStorage = CallOf(1, QbDOProviderManager::CreateObject, {Variant(GUIDToString(CLSID_QbComStorage))});
  const std::string asStorage = CallOf(2, QbDOUnknown::QueryInterface, {Variant(GUIDToString(IID_IQbComStorage))});
  const std::string opened = CallOf(3, QbDOStorage::OpenStorage, {Variant(""), Variant(false), Variant("computer"), Variant("fuzz")});
  Variant values = Variant::ArrayCreate(0, 1, varVariant);
  values.Put(0, Variant("Příprava"));
  values.Put(1, Variant(42));
  // One input per scenario: writes in a transaction, then reads, lists, deletes and closes, and
  // finally releases object 3.
  Save(dir, "seed-storage-write-read",
       Framed(0, {madeStorage, asStorage, opened, CallOf(3, QbDOStorage::SetRootKey, {Variant(1)}),
                  CallOf(3, QbDOStorage::StartTransaction, {}),
                  CallOf(3, QbDOStorage::WriteValuesEx,
                         {Variant("Software\\Fuzz"), Variant(true), Variant(true), Variant("Name;Count"), values}),
                  CallOf(3, QbDOStorage::CommitTransaction, {}),
                  CallOf(3, QbDOStorage::OpenKey, {Variant("Software\\Fuzz"), Variant(false)}),
                  CallOf(3, QbDOStorage::ReadValue, {Variant("Name")}),
                  CallOf(3, QbDOStorage::ReadValuesEx,
                         {Variant("Software\\Fuzz"), Variant(false), Variant(false), Variant("Name;Count;")}),
                  CallOf(3, QbDOStorage::GetKeyNames, {Variant("Software")}),
                  CallOf(3, QbDOStorage::GetValueNames, {Variant("Software\\Fuzz")}),
                  CallOf(3, QbDOStorage::DeleteValue, {Variant("Software\\Fuzz"), Variant("Count")}),
                  CallOf(3, QbDOStorage::DeleteKey, {Variant("Software\\Fuzz")}),
                  CallOf(3, QbDOStorage::CloseKey, {}), CallOf(3, QbDOStorage::GetLastErrorText, {}),
                  Bytes([](TObjStream& s) { QbWriteReleaseRequest(s, 3); })}));
  // The same opening at frame level 6, then a class-root key and a rollback with no transaction
  // started.
  Save(dir, "seed-storage-class-root",
       Framed(6, {madeStorage, asStorage, opened, CallOf(3, QbDOStorage::SetRootKey, {Variant(QbClassRoot)}),
                  CallOf(3, QbDOStorage::OpenKey, {Variant("Classes"), Variant(true)}),
                  CallOf(3, QbDOStorage::RollbackTransaction, {})}));
  // The same lock name is taken twice before one unlock, so a repeated lock is in the corpus.
  Save(dir, "seed-locks",
       Framed(0, {CallOf(1, QbDOProviderManager::CreateObject, {Variant(GUIDToString(CLSID_QbComLocks))}),
                  CallOf(2, QbDOUnknown::QueryInterface, {Variant(GUIDToString(IID_IQbComLocks))}),
                  CallOf(3, QbDOLocks::Lock, {Variant("Fuzz")}), CallOf(3, QbDOLocks::Lock, {Variant("Fuzz")}),
                  CallOf(3, QbDOLocks::Unlock, {Variant("Fuzz")}), CallOf(3, QbDOLocks::GetLastErrorText, {})}));
  // Object 2 is released twice, so the second release names an object already gone.
  Save(dir, "seed-create-and-release",
       Framed(0, {Bytes([](TObjStream& s) { QbWriteCreateRequest(s, CLSID_QbComStorage, IID_IQbComStorage); }),
                  Bytes([](TObjStream& s) { QbWriteReleaseRequest(s, 2); }),
                  Bytes([](TObjStream& s) { QbWriteReleaseRequest(s, 2); })}));
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count is checked before the units start, so the usage error needs no framework.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds ROOT\n");
    return 2;
  }
  gRoot = argv[1];
  // Units start here and, through StartFuzzUnits, end at exit, as in the fuzz targets.
  StartFuzzUnits(&argc, &argv);
  // Registered with the same transfer and the same last argument as the objstream target, before
  // ObjStreamSeeds writes TNode objects.
  RegisterObjStreamClass(&kNodeClass, TransferNode, 1);
  // Each function writes only its own folders, so their order affects only which failure stops the
  // run first.
  PersistentSeeds();
  ObjStreamSeeds();
  ProviderSeeds();
  FrameSeeds();
  DumpSeeds();
  BatchLineSeeds();
  RegTextSeeds();
  SessionSeeds();
  return 0;
}
