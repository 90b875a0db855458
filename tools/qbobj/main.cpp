// qbobj: shows what a stored persistent object holds, and builds one from
// its JSON form.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "QbUnits.h"
#include "Streams.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "uBaseObjects.h"
#include "uError.h"
#include "uParams.h"
#include "uVers.h"

namespace {

using namespace tool;


// JSON objects nest deeper than members may only in damaged input.
constexpr int kMaxJsonDepth = 2 * QbMaxMemberNesting + 8;

const char* const kUsage =
    "Usage: qbobj COMMAND FILE|-\n"
    "\n"
    "Commands:\n"
    "  decode FILE|-\n"
    "      Read one object image (as the framework stores parameter trees, also\n"
    "      the bytes of a variant image) and print it as JSON:\n"
    "      {\"class\": ..., \"name\": ..., \"kind\": N, \"value\": ..., \"members\": [...]}\n"
    "      \"value\" is the locale-independent text of the value (hex for raw\n"
    "      data) and is left out for TQbParameter and TQbParameters.\n"
    "  encode FILE|-\n"
    "      Read that JSON and write the object image to standard output.\n"
    "\n"
    "'-' reads standard input. Texts are UTF-8 in JSON; bytes that are not UTF-8\n"
    "appear as \\u00XX, and encode turns every \\u0000-\\u00ff back into that one\n"
    "byte. Options may stand anywhere; '--' ends them.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  damaged or refused input, or an input/output failure\n"
    "  2  wrong usage\n";

// An image or its JSON larger than this is refused rather than read into memory.
constexpr std::size_t kMaxInput = std::size_t{256} << 20;

// --- decode ----------------------------------------------------------------

std::string ToJson(const TQbPersistent& object) {
  std::string out = "{\"class\": " + JsonString(object.ClassName());
  if (const auto* p = dynamic_cast<const TQbParameter*>(&object)) {
    out += ", \"name\": " + JsonString(p->GetName()) + ", \"kind\": " + std::to_string(p->GetKind());
    const TQbPersistentClass cls = p->ClassType();
    if (cls != &TQbParameter::ClassRec && cls != &TQbParameters::ClassRec)
      out += ", \"value\": " + JsonString(p->GetAsNormalizedString());
  }
  out += ", \"members\": [";
  if (const auto* h = dynamic_cast<const TQbHierarchicalPersistent*>(&object))
    for (int32_t i = 0; i < h->GetMemberCount(); ++i) out += (i ? ", " : "") + ToJson(*h->GetMember(i));
  return out + "]}";
}

int Decode(const std::string& file) {
  TStringStream stream(ReadInput(file, kMaxInput));
  std::unique_ptr<TQbPersistent> object;
  int64_t end;
  {
    TQbReader reader(&stream, 4096);
    try {
      object.reset(reader.ReadRootObject(nullptr));
    } catch (const Exception& e) {
      throw TInputError{file + ": " + TrimRight(e.Message()) + " (at byte " + std::to_string(reader.Position()) + ")"};
    }
    end = reader.Position();
  }
  if (end != stream.Size())
    throw TInputError{file + ": " + std::to_string(stream.Size() - end) + " bytes after the object, from byte " +
                      std::to_string(end)};
  std::printf("%s\n", ToJson(*object).c_str());
  return kExitOk;
}

// --- encode ----------------------------------------------------------------

// A JSON reader for the decode form: objects, arrays, strings, integers and
// literals; positions are reported as line and column.
class TJsonReader {
public:
  TJsonReader(std::string text, std::string file) : FText(std::move(text)), FFile(std::move(file)) {}

  std::unique_ptr<TQbParameter> ReadDocument() {
    auto object = ReadObject(0);
    SkipBlanks();
    if (FPos != FText.size()) Fail("text after the object");
    return object;
  }

private:
  [[noreturn]] void Fail(const std::string& what) const {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < FPos && i < FText.size(); ++i) {
      if (FText[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw TInputError{FFile + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                      what};
  }

  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' ||
                                   FText[FPos] == '\r'))
      ++FPos;
  }

  char Peek() {
    SkipBlanks();
    return FPos < FText.size() ? FText[FPos] : '\0';
  }

  void Expect(char c) {
    if (Peek() != c) Fail(std::string("'") + c + "' expected");
    ++FPos;
  }

  std::string ReadString() {
    SkipBlanks();
    return ReadJsonString(FText, FPos, [this](std::size_t at, const std::string& what) {
      FPos = at;
      Fail(what);
    });
  }

  int64_t ReadInteger() {
    SkipBlanks();
    const std::size_t start = FPos;
    if (FPos < FText.size() && FText[FPos] == '-') ++FPos;
    while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' && FPos - start < 12) ++FPos;
    int64_t value;
    if (!TryStrToInt64(FText.substr(start, FPos - start), value)) {
      FPos = start;
      Fail("integer expected");
    }
    return value;
  }

  std::unique_ptr<TQbParameter> ReadObject(int depth) {
    if (depth > kMaxJsonDepth) Fail("objects nested too deep");
    const std::size_t start = (SkipBlanks(), FPos);
    Expect('{');
    std::string className, name, value;
    bool hasClass = false, hasValue = false;
    int64_t kind = 0;
    std::vector<std::unique_ptr<TQbParameter>> members;
    if (Peek() != '}') {
      for (;;) {
        const std::size_t keyPos = (SkipBlanks(), FPos);
        const std::string key = ReadString();
        Expect(':');
        if (key == "class") {
          className = ReadString();
          hasClass = true;
        } else if (key == "name") {
          name = ReadString();
        } else if (key == "kind") {
          const std::size_t at = (SkipBlanks(), FPos);
          kind = ReadInteger();
          if (kind < 0 || kind > 255) {
            FPos = at;
            Fail("kind must lie in 0..255");
          }
        } else if (key == "value") {
          value = ReadString();
          hasValue = true;
        } else if (key == "members") {
          Expect('[');
          if (Peek() != ']') {
            for (;;) {
              members.push_back(ReadObject(depth + 1));
              if (Peek() != ',') break;
              ++FPos;
            }
          }
          Expect(']');
        } else {
          FPos = keyPos;
          Fail("unknown key \"" + key + "\"");
        }
        if (Peek() != ',') break;
        ++FPos;
      }
    }
    Expect('}');
    const std::size_t end = FPos;
    FPos = start;
    if (!hasClass) Fail("\"class\" missing");
    const TQbPersistentClass cls = QbFindPersistentClass(className);
    if (!cls) Fail("unknown class \"" + className + "\"");
    std::unique_ptr<TQbParameter> param;
    try {
      param = TQbParameter::CreateParam(cls, name, static_cast<uint8_t>(kind));
    } catch (const Exception&) {
      Fail(className + " is no parameter class");
    }
    if (hasValue) {
      if (cls == &TQbParameter::ClassRec || cls == &TQbParameters::ClassRec) Fail(className + " holds no value");
      try {
        param->SetAsNormalizedString(value);
      } catch (const Exception& e) {
        Fail("value \"" + value + "\" refused: " + e.Message());
      }
    }
    for (auto& member : members) param->Add(member.release());
    FPos = end;
    return param;
  }

  std::string FText;
  std::string FFile;
  std::size_t FPos = 0;
};

int Encode(const std::string& file) {
  TJsonReader json(ReadInput(file, kMaxInput), file);
  const std::unique_ptr<TQbParameter> object = json.ReadDocument();
  TStringStream stream;
  try {
    TQbWriter writer(&stream, 4096);
    writer.WriteObject(object.get());
    writer.FlushBuffer();
  } catch (const QbError& e) {
    throw TInputError{file + ": " + TrimRight(e.Message())};
  }
  const std::string& image = stream.DataString();
  if (std::fwrite(image.data(), 1, image.size(), stdout) != image.size() || std::fflush(stdout) != 0)
    throw EWriteError("Cannot write to standard output");
  return kExitOk;
}

int Run(int argc, char** argv) {
  const TCommandLine o = ParseCommandLine(argc, argv, [](const std::string&, const std::function<std::string()>&) {
    return false;
  });
  if (o.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.Version) {
    std::printf("qbobj %s\n", QbGetVersionString().c_str());
    return kExitOk;
  }
  if (o.Command != "decode" && o.Command != "encode")
    throw TUsageError{o.Command.empty() ? "no command given" : "unknown command " + o.Command};
  if (o.Args.size() != 1) throw TUsageError{o.Command + (o.Args.empty() ? ": missing FILE" : ": too many arguments")};
  return o.Command == "decode" ? Decode(o.Args[0]) : Encode(o.Args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbobj", [&] { return Run(argc, argv); });
}
