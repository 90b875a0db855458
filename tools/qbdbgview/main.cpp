// qbdbgview: the debug viewer on the console. It owns a window of class
// "TfrmDebugger", attaches to every framework program that announces itself and
// prints each message the program sends as one tab-separated line:
//   local time, program, debugger, type, text [, data size]
// With --send it acts as a client instead and puts one error message on the channel.


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Classes.h"
#include "DbgWire.h"
#include "CmdLine.h"
#include "DateTime.h"
#include "Messages.h"
#include "Process.h"
#include "QbUnits.h"
#include "SysUtils.h"
#include "ToolSupport.h"
#include "uDbgIntf.h"
#include "uLogs.h"

namespace {

constexpr const char* kUsage =
    "Usage: qbdbgview [options]\n"
    "       qbdbgview --send TEXT\n"
    "\n"
    "Shows the debug messages of running framework programs, one line each:\n"
    "time, program, debugger, type, text and the data size when there is data,\n"
    "separated by tabs. Ctrl-C ends the viewer; attached programs are signed off.\n"
    "\n"
    "Options:\n"
    "  --program TEXT     show only programs whose path contains TEXT (case ignored)\n"
    "  --debugger LIST    show only these debuggers (names separated by , or ;);\n"
    "                     the programs stop sending the others\n"
    "  --attach           also attach to programs that are already running\n"
    "  --send TEXT        send TEXT as an error of the general debugger and end\n"
    "  --help             show this text\n"
    "\n"
    "While it runs, the lines 'enable NAME' and 'disable NAME' on standard input\n"
    "switch a debugger on or off in every attached program.\n";

struct TClient {
  std::string Program;
  std::vector<std::string> Debuggers;
};

HWND gWindow = 0;
UINT gViewerMessage = 0;
UINT gClientMessage = 0;
// Upper-cased once, as the program paths it is compared with.
std::string gProgramFilter;
std::string gDebuggerFilter;
std::map<HWND, TClient> gClients;

// One line of text: line breaks of the text become "; ".
std::string OneLine(std::string text) {
  text = StringReplace(text, "\r\n", "; ", rfReplaceAll);
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  while (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0) text.resize(text.size() - 2);
  return text;
}

std::string TypeName(int32_t type) {
  switch (type) {
    case 1: return "Info";
    case 2: return "Warn";
    case 3: return "Err";
    case 4: return "CP";
    case 5: return "Text";
    case 6: return "Enter";
    case 7: return "Leave";
    case 8: return "Sep";
    case 10: return "Obj";
    case 11: return "Strm";
    case 12: return "SL";
    case 13: return "Prop";
    case dmtStartSession: return "Start";
    case dmtSections: return "Sections";
    default: return std::to_string(type);
  }
}

void PrintLine(TDateTime time, const std::string& program, const std::string& debugger, const std::string& type,
               const std::string& text, int32_t dataSize) {
  std::string line = FormatDateTime("hh:nn:ss.zzz", time) + "\t" + program + "\t" + debugger + "\t" + type + "\t" +
                     OneLine(text);
  if (dataSize > 0) line += "\t" + std::to_string(dataSize) + " bytes";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool ProgramWanted(const std::string& program) {
  return gProgramFilter.empty() || AnsiUpperCase(program).find(gProgramFilter) != std::string::npos;
}

bool DebuggerWanted(const std::string& name) { return gDebuggerFilter.empty() || IsItemInList(name, gDebuggerFilter); }

HWND ClientOfSender() {
  const int pid = MessageSenderProcess();
  for (const auto& [window, client] : gClients)
    if (static_cast<int>(window >> 32) == pid) return window;
  return 0;
}

bool Attach(HWND client) {
  LRESULT answer = 1;
  if (!SendMessageTimeout(client, gClientMessage, 1, static_cast<LPARAM>(gWindow), DefaultSendMessageTimeout, &answer) ||
      answer != 0)
    return false;
  gClients[client] = TClient{ProcessImagePath(static_cast<int>(client >> 32)), {}};
  return true;
}

void Detach(HWND client) {
  SendMessage(client, gClientMessage, 2, 0);
  gClients.erase(client);
}

// Switches a debugger of every attached program on or off by name.
void SetDebugger(const std::string& name, bool enable) {
  for (const auto& [window, client] : gClients)
    for (std::size_t i = 0; i < client.Debuggers.size(); ++i)
      if (SameText(client.Debuggers[i], name)) SendMessage(window, gClientMessage, enable ? 4 : 5, static_cast<LPARAM>(i));
}

void OnBlock(const COPYDATASTRUCT& cds) {
  DbgWire::TBlock block;
  if (!DbgWire::Decode(cds.lpData, static_cast<std::size_t>(cds.cbData), block)) return;
  const int32_t index = block.DebuggerIndex;
  const int32_t type = block.MessageType;
  const double time = block.Time;
  const int32_t dataSize = block.DataSize;
  const std::string& text = block.Text;

  const HWND window = ClientOfSender();
  if (!window) return;
  TClient& client = gClients[window];
  if (type == dmtStartSession) {
    client.Program = text;
    if (!ProgramWanted(text)) {
      Detach(window);
      return;
    }
  } else if (type == dmtSections) {
    client.Debuggers.clear();
    TStringList sections;
    sections.SetText(text);
    for (int i = 0; i < sections.Count(); ++i) {
      const std::string name = sections.Names(i);
      client.Debuggers.push_back(name);
      SendMessage(window, gClientMessage, DebuggerWanted(name) ? 4 : 5, static_cast<LPARAM>(i));
    }
  }
  std::string debugger = "-";
  if (index >= 0) {
    debugger = static_cast<std::size_t>(index) < client.Debuggers.size() ? client.Debuggers[index]
                                                                        : "#" + std::to_string(index);
    if (!DebuggerWanted(debugger)) return;
  }
  PrintLine(time, client.Program, debugger, TypeName(type), text, dataSize);
}

LRESULT ViewerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == gViewerMessage) {
    const auto client = static_cast<HWND>(lParam);
    if (wParam == 1) {
      Attach(client);
    } else if (wParam == 2) {
      const auto it = gClients.find(client);
      if (it != gClients.end()) {
        if (ProgramWanted(it->second.Program)) PrintLine(Now(), it->second.Program, "-", "End", "signed off", 0);
        gClients.erase(it);
      }
    }
    return 0;
  }
  if (message == WM_COPYDATA && lParam) {
    OnBlock(*reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    return 1;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

// Programs that run already: attach and switch on every debugger they may
// have (an index beyond a program's list is ignored there); their section
// lists are not known, so their debuggers show as numbers.
void AttachRunning() {
  for (HWND client : FindWindows("TDebuggerClientWindow")) {
    if (static_cast<int>(client >> 32) == getpid() || gClients.count(client)) continue;
    if (!Attach(client)) continue;
    const std::string program = gClients[client].Program;
    if (!ProgramWanted(program)) {
      Detach(client);
      continue;
    }
    if (gDebuggerFilter.empty())
      for (int i = 0; i < 32; ++i) SendMessage(client, gClientMessage, 4, i);
    PrintLine(Now(), program, "-", "Attach", "attached", 0);
  }
}

void HandleCommand(const std::string& line) {
  const std::string text = Trim(line);
  const auto blank = text.find(' ');
  const std::string verb = LowerCase(text.substr(0, blank));
  const std::string name = blank == std::string::npos ? std::string() : Trim(text.substr(blank + 1));
  if ((verb == "enable" || verb == "disable") && !name.empty()) SetDebugger(name, verb == "enable");
  else if (!text.empty()) std::fprintf(stderr, "qbdbgview: unknown command '%s'\n", text.c_str());
}

int RunViewer(bool attachRunning) {
  if (!CatchStopSignals()) return 1;
  gViewerMessage = RegisterWindowMessage("QbDbgViewer");
  gClientMessage = RegisterWindowMessage("QbDbgClient");
  RegisterClass(WNDCLASS{"TfrmDebugger", ViewerProc});
  try {
    gWindow = CreateWindow("TfrmDebugger", "qbdbgview");
  } catch (const Exception& e) {
    // Without a usable window folder no program could reach the viewer.
    std::string why = e.Message();
    std::replace_if(why.begin(), why.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    std::fprintf(stderr, "qbdbgview: cannot open the viewer's window: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "qbdbgview: waiting for programs (Ctrl-C ends)\n");
  if (attachRunning) AttachRunning();

  const bool looped = RunConsoleMessageLoop(HandleCommand);
  while (!gClients.empty()) Detach(gClients.begin()->first);
  DestroyWindow(gWindow);
  return looped ? 0 : 1;
}

// Puts the text on the channel and, when [DebuggerLog] keeps a log for this
// program, into the log, written out before the program ends: a log that
// cannot take it (a full disk) fails the send with the file and the reason,
// where the log's end would lose it unseen. A viewer may have it all the same.
int Send(const std::string& text) {
  try {
    QbGeneralDebugger()->SendError(text);
    if (TQbApplicationLog* log = QbApplicationLogObject()) log->Flush();
  } catch (const EWriteError& e) {
    throw EWriteError("the message could not be written to the debug log: " + e.Message());
  }
  return 0;
}

int Main() {
  bool attachRunning = false;
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string arg = ParamStr(i);
    const bool hasValue = i < ParamCount();
    if (tool::IsFrameworkSwitch(arg)) continue;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--send" && hasValue) {
      return Send(ParamStr(++i));
    } else if (arg == "--program" && hasValue) {
      gProgramFilter = AnsiUpperCase(ParamStr(++i));
    } else if (arg == "--debugger" && hasValue) {
      gDebuggerFilter = ParamStr(++i);
    } else if (arg == "--attach") {
      attachRunning = true;
    } else {
      std::fprintf(stderr, "qbdbgview: unknown or incomplete option '%s'\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  return RunViewer(attachRunning);
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  // The shared ending: output that cannot be written is a failure too.
  return tool::Run("qbdbgview", Main);
}
