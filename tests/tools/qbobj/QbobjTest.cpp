/*
 * Tests the qbobj tool, which turns a binary object image into JSON with "decode" and turns that
 * JSON back into the image with "encode". Each test builds its images with the framework's own
 * writer through Image, runs the tool as a separate process in a scratch folder, and checks its
 * exit code, standard output and standard error. RoundTrip chains decode and encode and demands
 * the exact input bytes back, so most tests only add checks on the JSON it returns. Refused input
 * must give exit code 1, a message and no output; usage errors must give exit code 2.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Filer.h"
#include "Streams.h"
#include "TestUtil.h"
#include "uFunc.h"
#include "uParams.h"
#include "uRepObj.h"

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

using TResult = testutil::TToolResult;

// Paths in args are taken relative to cwd, which is why each test writes its input into the
// scratch folder and passes only the bare file name.
TResult Qbobj(const std::vector<std::string>& args, const std::string& cwd) {
  return testutil::RunTool("qbobj", args, cwd);
}

// Serializes object into memory with the framework's writer, so the tool is checked against images
// the framework itself produces.
std::string Image(TQbPersistent& object) {
  TStringStream stream;
  {
    // The writer lives in its own block so that it is destroyed before the stream's data is taken.
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(&object);
  }
  return stream.DataString();
}

// Decodes image, checks that encode gives it back byte for byte, and
// returns the JSON.
std::string RoundTrip(const std::string& image, const ScratchDir& dir) {
  WriteFile(dir / "in.bin", image);
  const TResult decoded = Qbobj({"decode", "in.bin"}, dir.Path());
  // EXPECT rather than ASSERT, as gtest's ASSERT macros only work in functions returning void; a
  // failure is recorded and the helper still goes on to encode.
  EXPECT_EQ(decoded.Code, 0) << decoded.Err;
  WriteFile(dir / "in.json", decoded.Out);
  const TResult encoded = Qbobj({"encode", "in.json"}, dir.Path());
  EXPECT_EQ(encoded.Code, 0) << encoded.Err;
  // A plain comparison inside EXPECT_TRUE keeps gtest from printing two binary images on failure;
  // the decoded JSON is printed instead.
  EXPECT_TRUE(encoded.Out == image) << decoded.Out;
  return decoded.Out;
}

// The same value as the literal GUID in SampleImage; the descriptor test uses it for a bitmap, a
// module ID and an engine ID.
const GUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// A tree of every value family, written by the framework itself.
std::string SampleImage() {
  // The root's UTF-8 name is expected unchanged in the JSON, and ptInput is expected as "kind": 1.
  TQbParameters root;
  root.SetName("Nastavení");
  root.SetKind(ptInput);
  root.NewFromDataType(dtString, "Jm\xE9no", ptUnknown)->SetAsString("K7 \"a\"\\\x01");
  // ptOutput is expected as "kind": 2; -40000 is out of 16-bit range, so a narrower integer would
  // not hold it.
  root.NewFromDataType(dtInteger, "Count", ptOutput)->SetAsInteger(-40000);
  root.NewFromDataType(dtFloat, "Ratio", ptUnknown)->SetAsFloat(1.5);
  // The expected text is "12.3456": the stored integer carries four decimal places, 123456 / 10000
  // = 12.3456.
  root.NewFromDataType(dtCurrency, "Price", ptUnknown)->SetAsCurrency(123456);
  // The date is expected as the plain number "36526.25", fraction included.
  root.NewFromDataType(dtDate, "Day", ptUnknown)->SetAsDateTime(36526.25);
  // true is expected as "A"; the descriptor test expects false as "N".
  root.NewFromDataType(dtBoolean, "On", ptUnknown)->SetAsBoolean(true);
  // ptResult is expected as "kind": 4. A nested list checks that members of members are written
  // and read back.
  TQbParameter* sub = root.NewFromDataType(dtParameters, "Sub", ptResult);
  sub->NewFromDataType(dtGuid, "Id", ptUnknown)->SetAsGuid({0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}});
  // The hex text is expected back unchanged as the value.
  sub->NewFromDataType(dtVarBytes, "Raw", ptUnknown)->SetAsHex("00FF10");
  return Image(root);
}

TEST(QbobjTest, DecodeAndEncodeRoundTrip) {
  ScratchDir dir;
  const std::string image = SampleImage();
  WriteFile(dir / "tree.bin", image);
  const TResult decoded = Qbobj({"decode", "tree.bin"}, dir.Path());
  ASSERT_EQ(decoded.Code, 0) << decoded.Err;
  // The expected text fixes the key order: class, name, kind, value, members. Lists carry no value
  // key, and the output ends with a newline.
  EXPECT_EQ(decoded.Out,
            "{\"class\": \"TQbParameters\", \"name\": \"Nastavení\", \"kind\": 1, \"members\": ["
            "{\"class\": \"TQbStringParameter\", \"name\": \"Jm\\u00e9no\", \"kind\": 0, "
            "\"value\": \"K7 \\\"a\\\"\\\\\\u0001\", \"members\": []}, "
            "{\"class\": \"TQbIntegerParameter\", \"name\": \"Count\", \"kind\": 2, \"value\": \"-40000\", \"members\": []}, "
            "{\"class\": \"TQbFloatParameter\", \"name\": \"Ratio\", \"kind\": 0, \"value\": \"1.5\", \"members\": []}, "
            "{\"class\": \"TQbCurrencyParameter\", \"name\": \"Price\", \"kind\": 0, \"value\": \"12.3456\", \"members\": []}, "
            "{\"class\": \"TQbDateParameter\", \"name\": \"Day\", \"kind\": 0, \"value\": \"36526.25\", \"members\": []}, "
            "{\"class\": \"TQbBooleanParameter\", \"name\": \"On\", \"kind\": 0, \"value\": \"A\", \"members\": []}, "
            "{\"class\": \"TQbParameters\", \"name\": \"Sub\", \"kind\": 4, \"members\": ["
            "{\"class\": \"TQbGuidParameter\", \"name\": \"Id\", \"kind\": 0, \"value\": \"" +
                QbPackGUID({0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}}) +
                "\", \"members\": []}, "
                "{\"class\": \"TQbVarBytesParameter\", \"name\": \"Raw\", \"kind\": 0, \"value\": \"00FF10\", "
                "\"members\": []}]}]}\n");
  WriteFile(dir / "tree.json", decoded.Out);
  const TResult encoded = Qbobj({"encode", "tree.json"}, dir.Path());
  ASSERT_EQ(encoded.Code, 0) << encoded.Err;
  // Encoding the tool's own JSON must give the framework's image byte for byte.
  EXPECT_EQ(encoded.Out, image);

  // Standard input, and JSON written by hand: any spacing, keys in any order,
  // defaults for name and kind.
  WriteFile(dir / "hand.json", "{ \"members\" : [ {\"value\":\"7\",\"class\":\"TQbWordParameter\"} ],\n"
                               "  \"class\": \"TQbParameter\" }");
  // The hand-written JSON omits name and kind and puts value before class, so the encoder must
  // accept keys in any order and fill in defaults.
  const TResult hand = Qbobj({"encode", "hand.json"}, dir.Path());
  ASSERT_EQ(hand.Code, 0) << hand.Err;
  // The length 19 is given explicitly because the literal contains zero bytes, which would
  // otherwise end the string at the first one.
  EXPECT_EQ(hand.Out, std::string("\x04\x1D\xF0\x00\x00\x06\x00\x00\x02\x01"
                                  "\x02\x42\x06\x00\x00\x02\x00\x02\x07",
                                  19));
  // The shell redirects tree.bin into the tool, and "-" makes it read standard input. The binary's
  // path arrives as $0, the argument after the script.
  const int code = testutil::RunProgram(
      {"/bin/sh", "-c", "\"$0\" decode - < tree.bin > piped.json", testutil::BinPath("qbobj")}, dir.Path());
  EXPECT_EQ(code, 0);
  // Decoding from standard input must give exactly the JSON that decoding the file gave.
  EXPECT_EQ(ReadFile(dir / "piped.json"), decoded.Out);
}

TEST(QbobjTest, DamagedOrRefusedInputExitsWith1) {
  ScratchDir dir;
  const std::string image = SampleImage();
  // Input is written to the file "in", which is why every message starts with "qbobj: in:".
  // Message is compared as a prefix of standard error.
  const struct {
    const char* Name;
    const char* Command;
    std::string Input;
    std::string Message;
  } cases[] = {
      {"cut inside the name", "decode", image.substr(0, 8), "qbobj: in: Stream read error (at byte "},
      {"member count beyond the cut", "decode", image.substr(0, 20), "qbobj: in: (1753) "},
      {"bytes after the object", "decode", image + "xy",
       "qbobj: in: 2 bytes after the object, from byte " + std::to_string(image.size()) + "\n"},
      {"member count beyond the data", "decode", std::string("\x02\x01\x06\x00\x00\x04\xFF\xFF\xFF\x7F", 10),
       "qbobj: in: (1753) "},
      {"unknown class ID", "decode", std::string("\x02\x63", 2), "qbobj: in: (1750) "},
      {"empty input", "decode", "", "qbobj: in: Stream read error (at byte 0)\n"},
      {"broken JSON", "encode", "{\"class\": \"TQbParameters\",\n \"name\" 5}",
       "qbobj: in: line 2, column 9: ':' expected\n"},
      {"unknown class", "encode", "{\"class\": \"TQbNothing\"}", "qbobj: in: line 1, column 1: unknown class \"TQbNothing\"\n"},
      {"value of a list", "encode", "{\"class\": \"TQbParameters\", \"value\": \"1\"}",
       "qbobj: in: line 1, column 1: TQbParameters holds no value\n"},
      {"value that does not parse", "encode", "{\"class\": \"TQbRawParameter\", \"value\": \"zz\"}",
       "qbobj: in: line 1, column 1: value \"zz\" refused: (1302) "},
      {"kind out of range", "encode", "{\"class\": \"TQbParameter\", \"kind\": 256}",
       "qbobj: in: line 1, column 35: kind must lie in 0..255\n"},
      {"unknown key", "encode", "{\"class\": \"TQbParameter\", \"size\": 1}",
       "qbobj: in: line 1, column 27: unknown key \"size\"\n"},
      {"text after the object", "encode", "{\"class\": \"TQbParameter\"} {}",
       "qbobj: in: line 1, column 27: text after the object\n"},
  };
  // The single file "in" is overwritten for each case, so no case sees another's input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "in", c.Input);
    const TResult r = Qbobj({c.Command, "in"}, dir.Path());
    EXPECT_EQ(r.Code, 1);
    // Only the prefix is compared, so a message ending in "(at byte " or "(1753) " matches
    // whatever text follows it.
    EXPECT_EQ(r.Err.substr(0, c.Message.size()), c.Message);
    // A refused input must produce no partial output at all.
    EXPECT_EQ(r.Out, "");
  }
  const TResult missing = Qbobj({"decode", "missing.bin"}, dir.Path());
  EXPECT_EQ(missing.Code, 1);
  // A file that cannot be opened is reported without the "in:" part and compared whole.
  EXPECT_EQ(missing.Err, "qbobj: Cannot open file missing.bin\n");
  // An endless input is refused at its size limit instead of filling memory.
  const TResult endless = Qbobj({"decode", "/dev/zero"}, dir.Path());
  EXPECT_EQ(endless.Code, 1);
  // /dev/zero never ends, so the tool has to stop on its size limit and exit with 1 rather than
  // read forever.
  EXPECT_EQ(endless.Err, "qbobj: /dev/zero: larger than 256 MiB\n");
}

TEST(QbobjTest, DescriptorImagesDecodeFullyAndComeBackByteForByte) {
  ScratchDir dir;
  // The expected JSON below shows the descriptor written as an unnamed object whose fields are
  // named parameters, with fields left unset still present with empty or "N" values.
  TQbAppModulDescriptor module;
  // Only index 1 is set, yet the JSON shows two unnamed string entries: GUID_NULL for index 0 and
  // the packed GUID for index 1.
  module.Bitmaps[1] = kGuid;
  module.Caption = "Účetnictví";
  module.ModuleID = kGuid;
  module.FileName = "UCTO.DLL";
  module.Visible = true;
  module.ModuleType = 200;
  module.Group = "Finance";
  module.Order = -7;
  TQbSiteDescriptor site;
  site.Caption = "Praha";
  site.IsDefault = true;
  site.ServerName = "db";
  site.DataPath = "/srv/k7";
  site.Port = 3050;
  TQbPersistClassDescriptor cls;
  cls.PersistClassName = "TFaktura";
  cls.EngineID = kGuid;
  TQbPersistConnectionDescriptor connection;
  connection.ConnectionName = "Main";
  connection.Password = "masterkey";
  connection.Pooled = true;
  connection.DatabaseName = "k7.fdb";
  TQbPersistSQLClassDescriptor sql;
  sql.TableName = "FAKTURY";
  sql.SelectSQL = "select * from FAKTURY";
  sql.Fields().NewFromDataType(dtInteger, "ID", ptInput)->SetAsInteger(5);
  // INT64_MAX as a currency must come back as 922337203685477.5807, checked near the end of this
  // test.
  sql.Fields().NewFromDataType(dtCurrency, "CASTKA", ptInput)->SetAsCurrency(INT64_MAX);
  // The list is named here so that the JSON can be checked to carry the list's own name.
  sql.KeyFields().SetName("Keys");
  sql.KeyFields().NewFromDataType(dtInteger, "ID", ptInput);
  const std::string packed = QbPackGUID(kGuid);
  // An empty Json means only RoundTrip's byte-for-byte check applies to that case.
  const struct {
    const char* Name;
    TQbPersistent* Object;
    std::string Json;
  } cases[] = {
      {"application module", &module,
       "{\"class\": \"TQbAppModulDescriptor\", \"members\": [{\"class\": \"TQbParameters\", \"name\": \"Bitmaps\", "
       "\"kind\": 0, \"members\": [{\"class\": \"TQbStringParameter\", \"name\": \"\", \"kind\": 0, \"value\": \"" +
           QbPackGUID(GUID_NULL) +
           "\", \"members\": []}, {\"class\": \"TQbStringParameter\", \"name\": \"\", \"kind\": 0, \"value\": \"" + packed +
           "\", \"members\": []}]}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"Caption\", \"kind\": 0, \"value\": \"Účetnictví\", \"members\": []}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"Description\", \"kind\": 0, \"value\": \"\", \"members\": []}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"Hint\", \"kind\": 0, \"value\": \"\", \"members\": []}, "
           "{\"class\": \"TQbGuidParameter\", \"name\": \"ModuleID\", \"kind\": 0, \"value\": \"" + packed +
           "\", \"members\": []}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"FileName\", \"kind\": 0, \"value\": \"UCTO.DLL\", \"members\": []}, "
           "{\"class\": \"TQbBooleanParameter\", \"name\": \"Visible\", \"kind\": 0, \"value\": \"A\", \"members\": []}, "
           "{\"class\": \"TQbIntegerParameter\", \"name\": \"ModuleType\", \"kind\": 0, \"value\": \"200\", \"members\": []}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"Arguments\", \"kind\": 0, \"value\": \"\", \"members\": []}, "
           "{\"class\": \"TQbBooleanParameter\", \"name\": \"Shared\", \"kind\": 0, \"value\": \"N\", \"members\": []}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"Group\", \"kind\": 0, \"value\": \"Finance\", \"members\": []}, "
           "{\"class\": \"TQbIntegerParameter\", \"name\": \"Order\", \"kind\": 0, \"value\": \"-7\", \"members\": []}]}\n"},
      {"site", &site, ""},
      {"persistent class", &cls,
       "{\"class\": \"TQbPersistClassDescriptor\", \"members\": ["
       "{\"class\": \"TQbIntegerParameter\", \"name\": \"Version\", \"kind\": 0, \"value\": \"1\", \"members\": []}, "
       "{\"class\": \"TQbStringParameter\", \"name\": \"PersistClassName\", \"kind\": 0, \"value\": \"TFaktura\", "
       "\"members\": []}, "
       "{\"class\": \"TQbStringParameter\", \"name\": \"EngineID\", \"kind\": 0, \"value\": \"" + packed +
           "\", \"members\": []}]}\n"},
      {"connection", &connection, ""},
      {"SQL class", &sql, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string json = RoundTrip(Image(*c.Object), dir);
    // Site, connection and SQL class are checked by round trip only; their fields are then checked
    // separately below.
    if (!c.Json.empty()) {
      EXPECT_EQ(json, c.Json);
    }
  }
  // The password shows as stars, never as itself, and travels as its
  // stored bytes.
  const std::string json = RoundTrip(Image(connection), dir);
  // The password appears as "***" followed by a "stored" key, and the round trip inside RoundTrip
  // proves those stored bytes are enough to rebuild it.
  EXPECT_NE(json.find("\"name\": \"Password\", \"kind\": 0, \"value\": \"***\", \"stored\": \""), std::string::npos);
  // The plain password must not appear anywhere in the JSON.
  EXPECT_EQ(json.find("masterkey"), std::string::npos);
  // The SQL class's two lists come as stored, with their own names.
  const std::string sqlJson = RoundTrip(Image(sql), dir);
  EXPECT_NE(sqlJson.find("{\"class\": \"TQbParameters\", \"name\": \"Keys\", \"kind\": 0, \"members\": [{\"class\": "
                         "\"TQbIntegerParameter\", \"name\": \"ID\""),
            std::string::npos);
  // 9223372036854775807 / 10000, with all four decimals, proves the currency field is kept exact.
  EXPECT_NE(sqlJson.find("\"value\": \"922337203685477.5807\""), std::string::npos);
}

TEST(QbobjTest, EncodeRefusesDescriptorsThatDoNotMatchTheirFields) {
  ScratchDir dir;
  // A correct Version member, reused in several cases. text is a correct PersistClassName, and
  // engine an EngineID with no value.
  const std::string field = "{\"class\": \"TQbIntegerParameter\", \"name\": \"Version\", \"value\": \"1\"}";
  const std::string text = "{\"class\": \"TQbStringParameter\", \"name\": \"PersistClassName\", \"value\": \"T\"}";
  const std::string engine = "{\"class\": \"TQbStringParameter\", \"name\": \"EngineID\"}";
  const struct {
    const char* Name;
    std::string Json;
    std::string Message;
  } cases[] = {
      {"too few members", "{\"class\": \"TQbPersistClassDescriptor\", \"members\": [" + field + "]}",
       "TQbPersistClassDescriptor needs 3 members: Version, PersistClassName, EngineID\n"},
      {"wrong name", "{\"class\": \"TQbPersistClassDescriptor\", \"members\": [" + field + ", " + engine + ", " + text + "]}",
       "member 1 must be named PersistClassName\n"},
      {"wrong class",
       "{\"class\": \"TQbPersistClassDescriptor\", \"members\": [" + text + ", " + text + ", " + engine + "]}",
       "Version must be a TQbIntegerParameter\n"},
      {"a name", "{\"class\": \"TQbSiteDescriptor\", \"name\": \"x\"}",
       "TQbSiteDescriptor has members only\n"},
      {"stars without the stored bytes",
       "{\"class\": \"TQbPersistConnectionDescriptor\", \"members\": [" + field +
           ", {\"class\": \"TQbStringParameter\", \"name\": \"ConnectionName\"}, " + engine +
           ", {\"class\": \"TQbStringParameter\", \"name\": \"Password\", \"value\": \"***\"}, "
           "{\"class\": \"TQbBooleanParameter\", \"name\": \"LoginPrompt\"}, "
           "{\"class\": \"TQbBooleanParameter\", \"name\": \"Pooled\"}, "
           "{\"class\": \"TQbStringParameter\", \"name\": \"DatabaseName\"}]}",
       "Password shown as \"***\" needs its \"stored\" bytes\n"},
      {"stored bytes of a field that is not protected",
       "{\"class\": \"TQbPersistClassDescriptor\", \"members\": [" + field +
           ", {\"class\": \"TQbStringParameter\", \"name\": \"PersistClassName\", \"stored\": \"41\"}, " + engine + "]}",
       "PersistClassName is not protected\n"},
      {"stored bytes in a parameter tree",
       "{\"class\": \"TQbParameters\", \"members\": [{\"class\": \"TQbStringParameter\", \"stored\": \"41\"}]}",
       "\"stored\" belongs to a protected field of a descriptor only\n"},
      {"a descriptor as a member",
       "{\"class\": \"TQbParameters\", \"members\": [{\"class\": \"TQbSiteDescriptor\"}]}",
       "TQbSiteDescriptor can only stand alone\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "in", c.Json);
    const TResult r = Qbobj({"encode", "in"}, dir.Path());
    EXPECT_EQ(r.Code, 1);
    // Guards the subtraction below: without it, a short message would make the size_t wrap and
    // substr throw.
    ASSERT_GE(r.Err.size(), c.Message.size());
    // rfind at position 0 tests a prefix; the column number differs by case, so only the prefix
    // and the suffix are compared.
    EXPECT_EQ(r.Err.rfind("qbobj: in: line 1, column ", 0), 0U) << r.Err;
    EXPECT_EQ(r.Err.substr(r.Err.size() - c.Message.size()), c.Message);
    EXPECT_EQ(r.Out, "");
  }
}

TEST(QbobjTest, NotANumberAndInfinitiesKeepTheirBytes) {
  ScratchDir dir;
  TQbParameters root;
  root.NewFromDataType(dtFloat, "Nan", ptUnknown)->SetAsFloat(NAN);
  root.NewFromDataType(dtFloat, "Inf", ptUnknown)->SetAsFloat(INFINITY);
  root.NewFromDataType(dtFloat, "MinusInf", ptUnknown)->SetAsFloat(-INFINITY);
  // A not-a-number with a payload of its own, as another program may store.
  uint8_t payload[10];
  // Starts from the framework's own NaN bytes and changes the lowest byte, giving a NaN that
  // differs from the default one.
  ExtendedToBytes(NAN, payload);
  payload[0] = 0x5A;
  // SetData stores the 10 bytes directly, without going through a double.
  root.NewFromDataType(dtFloat, "Payload", ptUnknown)->SetData(payload, 10);
  root.NewFromDataType(dtDateTime, "DateNan", ptUnknown)->SetAsFloat(NAN);
  // Date fields also get "stored" bytes; the size case below expects 8 bytes for TQbDateParameter,
  // against the 10 that the float "stored" text holds.
  root.NewFromDataType(dtDate, "DateInf", ptUnknown)->SetAsFloat(-INFINITY);
  root.NewFromDataType(dtFloat, "Finite", ptUnknown)->SetAsFloat(2.5);
  const std::string json = RoundTrip(Image(root), dir);
  EXPECT_NE(json.find("\"name\": \"Inf\", \"kind\": 0, \"value\": \"INF\", \"stored\": \"0000000000000080FF7F\""),
            std::string::npos);
  EXPECT_NE(json.find("\"name\": \"MinusInf\", \"kind\": 0, \"value\": \"-INF\", \"stored\": \""), std::string::npos);
  EXPECT_NE(json.find("\"name\": \"DateNan\", \"kind\": 0, \"value\": \"NAN\", \"stored\": \""), std::string::npos);
  // A finite value is written without "stored": "value" is followed directly by "members".
  EXPECT_NE(json.find("\"name\": \"Finite\", \"kind\": 0, \"value\": \"2.5\", \"members\""), std::string::npos);

  // Without its bytes such a text is refused, never stored as 0.
  const struct {
    const char* Name;
    std::string Json;
    std::string Message;
  } cases[] = {
      {"NAN alone", "{\"class\": \"TQbFloatParameter\", \"value\": \"NAN\"}",
       "qbobj: in: line 1, column 1: value \"NAN\" refused: no number (give its \"stored\" bytes)\n"},
      {"INF date", "{\"class\": \"TQbDateTimeParameter\", \"value\": \"INF\"}",
       "qbobj: in: line 1, column 1: value \"INF\" refused: no number (give its \"stored\" bytes)\n"},
      {"no number", "{\"class\": \"TQbFloatParameter\", \"value\": \"1,5\"}",
       "qbobj: in: line 1, column 1: value \"1,5\" refused: no number\n"},
      {"no amount", "{\"class\": \"TQbCurrencyParameter\", \"value\": \"x\"}",
       "qbobj: in: line 1, column 1: value \"x\" refused: no amount\n"},
      {"amount out of range", "{\"class\": \"TQbCurrencyParameter\", \"value\": \"922337203685477.5808\"}",
       "qbobj: in: line 1, column 1: value \"922337203685477.5808\" refused: no amount\n"},
      {"bytes that disagree", "{\"class\": \"TQbFloatParameter\", \"value\": \"NAN\", \"stored\": \"0000000000000080FF7F\"}",
       "qbobj: in: line 1, column 1: value \"NAN\" and the \"stored\" bytes disagree\n"},
      {"bytes of the wrong size", "{\"class\": \"TQbDateParameter\", \"stored\": \"0000\"}",
       "qbobj: in: line 1, column 1: \"stored\" of TQbDateParameter must be 8 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "in", c.Json);
    const TResult r = Qbobj({"encode", "in"}, dir.Path());
    EXPECT_EQ(r.Code, 1);
    // Here standard error is compared whole, not by prefix.
    EXPECT_EQ(r.Err, c.Message);
    EXPECT_EQ(r.Out, "");
  }
}

TEST(QbobjTest, CurrencyAmountsComeBackExactly) {
  ScratchDir dir;
  TQbParameters root;
  // Values beyond 2^53 cannot pass through a double unchanged, so RoundTrip's byte check proves
  // the amounts are handled as integers. Repeated names are accepted within one list.
  for (const Currency c : {INT64_MAX, INT64_MIN, Currency{999999999999999}, Currency{1000000000000001},
                           Currency{4611686018427387903}, Currency{-4611686018427387905}})
    root.NewFromDataType(dtCurrency, "Amount", ptUnknown)->SetAsCurrency(c);
  const std::string json = RoundTrip(Image(root), dir);
  EXPECT_NE(json.find("\"value\": \"922337203685477.5807\""), std::string::npos);
  EXPECT_NE(json.find("\"value\": \"-922337203685477.5808\""), std::string::npos);
  // 999999999999999 / 10000 = 99999999999.9999.
  EXPECT_NE(json.find("\"value\": \"99999999999.9999\""), std::string::npos);
}

TEST(QbobjTest, LargeValuesComeOutWhole) {
  ScratchDir dir;
  TQbParameters root;
  std::string bytes(300001, '\0');
  // The i / 256 term keeps the pattern from repeating every 256 bytes. For example, i = 0 gives 0,
  // while i = 256 gives 1792 + 1, which is 1 as a char.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  root.NewFromDataType(dtGraphic, "Logo", ptUnknown)->SetAsString(bytes);
  // A long memo ending in a control byte and a quote checks that escaping still works at the far
  // end of a large value.
  root.NewFromDataType(dtMemo, "Text", ptUnknown)->SetAsString(std::string(200000, 'a') + "\x01\"");
  // A bytes field that was never set must come out with an empty value.
  root.NewFromDataType(dtBytes, "Empty", ptUnknown);
  const std::string json = RoundTrip(Image(root), dir);
  // The expected hex is produced by the framework's own conversion, not built in the test.
  TQbVarBytesParameter hex;
  hex.SetAsString(bytes);
  EXPECT_NE(json.find("\"value\": \"" + hex.GetAsHex() + "\""), std::string::npos);
  EXPECT_NE(json.find("\"name\": \"Empty\", \"kind\": 0, \"value\": \"\""), std::string::npos);
}

TEST(QbobjTest, UsageErrorsExitWith2) {
  // These are no arguments, an unknown command, a missing file, an extra file and an unknown
  // option; each must exit with 2 and point to --help.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate", "x"}, {"decode"}, {"encode", "a", "b"}, {"decode", "a", "--bogus"},
  };
  ScratchDir dir;
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const TResult r = Qbobj(args, dir.Path());
    EXPECT_EQ(r.Code, 2);
    EXPECT_NE(r.Err.find("qbobj --help"), std::string::npos);
  }
  const TResult help = Qbobj({"--help"}, dir.Path());
  EXPECT_EQ(help.Code, 0);
  EXPECT_NE(help.Out.find("Exit codes:"), std::string::npos);
  // --version prints to standard output; its exit code is not checked.
  EXPECT_EQ(Qbobj({"--version"}, dir.Path()).Out, "qbobj 2.01.47\n");
}

}  // namespace
