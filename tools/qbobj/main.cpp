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

struct TOptions {
  std::string Command;
  std::vector<std::string> Args;
  bool Help = false;
  bool Version = false;
};

TOptions ParseArgs(int argc, char** argv) {
  TOptions o;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && IsFrameworkSwitch(a)) continue;
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      if (o.Command.empty()) o.Command = a;
      else o.Args.push_back(a);
    } else if (a == "--") {
      optionsEnded = true;
    } else if (a == "-h" || a == "--help") {
      o.Help = true;
    } else if (a == "--version") {
      o.Version = true;
    } else {
      throw TUsageError{"unknown option " + a};
    }
  }
  return o;
}

std::string ReadInput(const std::string& name) {
  std::FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (!f) throw EFOpenError("Cannot open file " + name);
  std::string data;
  char buf[65536];
  std::size_t n;
  while (data.size() <= kMaxInput && (n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) throw EReadError("Cannot read " + name);
  if (data.size() > kMaxInput) throw TInputError{name + ": larger than " + std::to_string(kMaxInput >> 20) + " MiB"};
  return data;
}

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
  TStringStream stream(ReadInput(file));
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

  unsigned Hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = FPos < FText.size() ? FText[FPos] : '\0';
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else Fail("bad \\u escape");
      v = v * 16 + static_cast<unsigned>(d);
      ++FPos;
    }
    return v;
  }

  std::string ReadString() {
    Expect('"');
    std::string out;
    for (;;) {
      if (FPos >= FText.size()) Fail("unterminated string");
      const char c = FText[FPos++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = FPos < FText.size() ? FText[FPos++] : '\0';
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = Hex4();
          if (cp < 0x100) {
            // The form decode gives a byte that is no UTF-8.
            out += static_cast<char>(cp);
            break;
          }
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (FText.compare(FPos, 2, "\\u") != 0) Fail("lone surrogate");
            FPos += 2;
            const unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            Fail("lone surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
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
  TJsonReader json(ReadInput(file), file);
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
  const TOptions o = ParseArgs(argc, argv);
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
