#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Streams.h"
#include "TestUtil.h"
#include "uFunc.h"
#include "uParams.h"

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

using TResult = testutil::TToolResult;

TResult Qbobj(const std::vector<std::string>& args, const std::string& cwd) {
  return testutil::RunTool("qbobj", args, cwd);
}

std::string Image(TQbParameter& param) {
  TStringStream stream;
  {
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(&param);
  }
  return stream.DataString();
}

// A tree of every value family, written by the framework itself.
std::string SampleImage() {
  TQbParameters root;
  root.SetName("Nastavení");
  root.SetKind(ptInput);
  root.NewFromDataType(dtString, "Jm\xE9no", ptUnknown)->SetAsString("K7 \"a\"\\\x01");
  root.NewFromDataType(dtInteger, "Count", ptOutput)->SetAsInteger(-40000);
  root.NewFromDataType(dtFloat, "Ratio", ptUnknown)->SetAsFloat(1.5);
  root.NewFromDataType(dtCurrency, "Price", ptUnknown)->SetAsCurrency(123456);
  root.NewFromDataType(dtDate, "Day", ptUnknown)->SetAsDateTime(36526.25);
  root.NewFromDataType(dtBoolean, "On", ptUnknown)->SetAsBoolean(true);
  TQbParameter* sub = root.NewFromDataType(dtParameters, "Sub", ptResult);
  sub->NewFromDataType(dtGuid, "Id", ptUnknown)->SetAsGuid({0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}});
  sub->NewFromDataType(dtVarBytes, "Raw", ptUnknown)->SetAsHex("00FF10");
  return Image(root);
}

TEST(QbobjTest, DecodeAndEncodeRoundTrip) {
  ScratchDir dir;
  const std::string image = SampleImage();
  WriteFile(dir / "tree.bin", image);
  const TResult decoded = Qbobj({"decode", "tree.bin"}, dir.Path());
  ASSERT_EQ(decoded.Code, 0) << decoded.Err;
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
  EXPECT_EQ(encoded.Out, image);

  // Standard input, and JSON written by hand: any spacing, keys in any order,
  // defaults for name and kind.
  WriteFile(dir / "hand.json", "{ \"members\" : [ {\"value\":\"7\",\"class\":\"TQbWordParameter\"} ],\n"
                               "  \"class\": \"TQbParameter\" }");
  const TResult hand = Qbobj({"encode", "hand.json"}, dir.Path());
  ASSERT_EQ(hand.Code, 0) << hand.Err;
  EXPECT_EQ(hand.Out, std::string("\x04\x1D\xF0\x00\x00\x06\x00\x00\x02\x01"
                                  "\x02\x42\x06\x00\x00\x02\x00\x02\x07",
                                  19));
  const int code = testutil::RunProgram(
      {"/bin/sh", "-c", "\"$0\" decode - < tree.bin > piped.json", testutil::BinPath("qbobj")}, dir.Path());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(dir / "piped.json"), decoded.Out);
}

TEST(QbobjTest, DamagedOrRefusedInputExitsWith1) {
  ScratchDir dir;
  const std::string image = SampleImage();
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "in", c.Input);
    const TResult r = Qbobj({c.Command, "in"}, dir.Path());
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err.substr(0, c.Message.size()), c.Message);
    EXPECT_EQ(r.Out, "");
  }
  const TResult missing = Qbobj({"decode", "missing.bin"}, dir.Path());
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(missing.Err, "qbobj: Cannot open file missing.bin\n");
  // An endless input is refused at its size limit instead of filling memory.
  const TResult endless = Qbobj({"decode", "/dev/zero"}, dir.Path());
  EXPECT_EQ(endless.Code, 1);
  EXPECT_EQ(endless.Err, "qbobj: /dev/zero: larger than 256 MiB\n");
}

TEST(QbobjTest, UsageErrorsExitWith2) {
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
  EXPECT_EQ(Qbobj({"--version"}, dir.Path()).Out, "qbobj 2.01.47\n");
}

}  // namespace
