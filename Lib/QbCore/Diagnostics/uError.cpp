#include "uError.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "Classes.h"
#include "CmdLine.h"
#include "Files.h"
#include "Registry.h"
#include "SysUtils.h"
#include "TextFile.h"
#include "uClasses.h"
#include "uDbgIntf.h"

namespace {

constexpr const char* kQuorbKey = "\\Software\\Kelvara a.s.\\Quorb";

// The unit's process state, made by its start and freed by its end. Errors
// are raised on any thread, so the trace list is locked; GetTraceList hands
// out the list itself for the main thread.
struct TErrorState {
  std::mutex Lock;
  std::unique_ptr<TStringList> TraceList{QbCreateTStringList()};
};
std::unique_ptr<TErrorState> gState;
// Switches set while the program runs; plain values, valid before the start too.
std::atomic<bool> gErrorForwarding = false;
std::atomic<TQbErrorForwarder> gErrorForwarder = nullptr;

// The message file that the registry names, else Error.TXT beside the
// executable, else the installed one; a message about a missing file names
// the place beside the executable.
std::string MessageFileName() {
  std::string fileName = ExtractFilePath(ParamStr(0)) + "Error.TXT";
  const std::string installed = QUORB_DATA_DIR "/Error.TXT";
  if (!FileExists(fileName) && FileExists(installed)) fileName = installed;
  // An error being raised must not write the user's registry.
  try {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(std::string(kQuorbKey) + "\\Errors") && reg.ValueExists("MessageFile"))
      fileName = reg.ReadString("MessageFile");
  } catch (const Exception&) {
    // An unreadable registry leaves the default file.
  }
  return fileName;
}

bool iIsDeveloper() {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(kQuorbKey) || !reg.ValueExists("Development")) return false;
  return reg.ReadString("Development") == "1";
}

std::string iStripDeveloperInfo(std::string text) {
  std::string result;
  size_t open;
  while ((open = text.find('[')) != std::string::npos) {
    result.append(text, 0, open);
    text.erase(0, open + 1);
    const size_t close = text.find(']');
    text.erase(0, close == std::string::npos ? text.size() : close + 1);
  }
  return result + text;
}

}  // namespace

std::string QbGetErrorText(int32_t errorNumber) {
  const std::string fileName = MessageFileName();
  TTextFile file;
  try {
    file.AssignFile(fileName);
    file.Reset();
  } catch (const Exception&) {
    return "BEZ POPISU (Nenalezen soubor \"" + fileName + "\")";
  }
  try {
    std::string text;
    std::string line;
    while (!file.Eof()) {
      file.ReadLn(line);
      const size_t colon = line.find(':');
      int32_t number;
      if (colon == std::string::npos || !TryStrToInt(line.substr(0, colon), number) ||
          number != errorNumber)
        continue;
      text = line.substr(colon + 1);
      if (!iIsDeveloper()) text = iStripDeveloperInfo(text);
      break;
    }
    file.CloseFile();
    return text;
  } catch (const Exception&) {
    return "BEZ POPISU (Chyba při čtení souboru \"" + fileName + "\")";
  }
}

QbError::QbError(int32_t errorNumber, uint8_t level) : QbError(errorNumber, level, TDeferred{}) {
  Build();
}

QbError::QbError(int32_t errorNumber, uint8_t level, TDeferred)
    : Exception(std::string(), errorNumber), FErrorCode(errorNumber), FLevel(level) {}

void QbError::Build() {
  FMessage = GetMessage();
  LogMessage(FMessage);
}

void QbError::BuildFmt(std::initializer_list<TVarRec> args) {
  FMessage = GetMessage();
  try {
    FMessage = Format(FMessage, args);
  } catch (const Exception&) {
    // The unformatted text is still the best description there is.
  }
  LogMessage(FMessage);
}

QbError QbError::CreateFmt(int32_t errorNumber, uint8_t level,
                           std::initializer_list<TVarRec> args) {
  QbError error(errorNumber, level, TDeferred{});
  error.BuildFmt(args);
  return error;
}

std::string QbError::GetMessage() const {
  return StringReplace("(" + std::to_string(FErrorCode) + ") " + QbGetErrorText(FErrorCode),
                       "#13#10", "\r\n", rfReplaceAll);
}

void QbError::LogMessage(const std::string& text) {
  if (const TQbErrorForwarder forwarder = gErrorForwarder; gErrorForwarding && forwarder) forwarder(text);
  if (!gState) return;
  std::lock_guard<std::mutex> guard(gState->Lock);
  gState->TraceList->Add(text);
}

TStringList* QbError::GetTraceList() { return gState ? gState->TraceList.get() : nullptr; }

QbOleError::QbOleError(int32_t errorNumber, uint8_t level, HRESULT oleCode)
    : QbError(errorNumber, level, TDeferred{}), FOleCode(oleCode) {
  Build();
}

std::string QbOleError::GetMessage() const {
  return QbError::GetMessage() + " (OLE=$" + IntToHex(static_cast<uint32_t>(FOleCode), 8) + ")";
}

void QbSetErrorForwarding(bool on) { gErrorForwarding = on; }

bool QbErrorForwarding() { return gErrorForwarding; }

void QbSetErrorForwarder(TQbErrorForwarder forwarder) { gErrorForwarder = forwarder; }

void uError_Initialization() { gState = std::make_unique<TErrorState>(); }

void uError_Finalization() { gState.reset(); }
