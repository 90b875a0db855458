#include "uDbgIntf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "Classes.h"
#include "CmdLine.h"
#include "DateTime.h"
#include "Files.h"
#include "IniFiles.h"
#include "Process.h"
#include "Registry.h"
#include "SysUtils.h"
#include "uClasses.h"
#include "uError.h"
#include "uLogs.h"

namespace {

constexpr const char* kViewerClass = "TfrmDebugger";
constexpr const char* kClientClass = "TDebuggerClientWindow";
constexpr const char* kDebugKey = "\\Software\\Kelvara a.s.\\Quorb\\Debug";
constexpr uint32_t kReloadInterval = 10000;

// Declared before the channel: a program that leaves through exit() without
// ending the units destroys the channel first, and it still unregisters here.
std::map<HWND, TQbDebuggerChannel*> gChannelOfWindow;
std::unique_ptr<TQbDebuggerChannel> gChannel;
// A plain pointer: the debugger compares itself with it while it is destroyed.
TQbDebugger* gGeneral = nullptr;
std::unique_ptr<TQbApplicationLog> gAppLog;
UINT gClientMessage = 0;

bool gEnabled = true;
std::string gSections;
std::string gApplications;
int32_t gMaxSize = 0;
uint32_t gLastReload = 0;
bool gFinalizing = false;

TQbTickSource gTickSource = QbGetTickCount;
std::string gExeName;

// The log line of a message type; false for the types that are never logged.
bool LogText(const TQbDebugMessageDesc& m, std::string& text) {
  switch (m.MessageType) {
    case 1:
    case 5: text = m.Text; return true;
    case 2: text = "Warn: " + m.Text; return true;
    case 3: text = "Err: " + m.Text; return true;
    case 4: text = "CP: " + m.Text; return true;
    case 6: text = "> " + m.Text; return true;
    case 7: text = "< " + m.Text; return true;
    case 8: text = "---"; return true;
    case 9:
    case 14:
    case 15: return false;
    case 10: text = "Obj: " + m.Text; return true;
    case 11: text = "Strm: " + m.Text; return true;
    case 12: text = "SL: " + m.Text; return true;
    case 13: text = "Prop: " + m.Text; return true;
    default: text = "?: " + m.Text; return true;
  }
}

int32_t DataSizeOf(const TQbDebugMessageDesc& m) { return m.Data && m.DataSize > 0 ? m.DataSize : 0; }

void ForwardError(const std::string& text) {
  if (!gChannel || !gGeneral) return;
  if (!gChannel->GetActive()) QbStartDebug();
  gGeneral->SendError(text);
}

}  // namespace

std::string QbBuildDebugBlock(int32_t debuggerIndex, const TQbDebugMessageDesc& message, double time) {
  return DbgWire::Encode(debuggerIndex, message.MessageType, time, message.DataKind, message.Text, message.Data,
                         DataSizeOf(message));
}

// ---- TQbDebuggerChannel ------------------------------------------------------

TQbDebuggerChannel::TQbDebuggerChannel() {
  FClientWindow = AllocateWindow();
  FViewerMessage = RegisterWindowMessage("QbDbgViewer");
  gClientMessage = RegisterWindowMessage("QbDbgClient");
  FDebuggers.reset(QbCreateTList());
}

TQbDebuggerChannel::~TQbDebuggerChannel() {
  if (GetActive()) EndDebugSession();
  for (int i = 0; i < DebuggerCount(); ++i) Debugger(i)->SetViewerEnabled(false);
  FDebuggers.reset();
  gChannelOfWindow.erase(FClientWindow);
  DestroyWindow(FClientWindow);
}

HWND TQbDebuggerChannel::AllocateWindow() {
  WNDCLASS existing;
  const bool registered = GetClassInfo(kClientClass, existing);
  if (!registered || existing.lpfnWndProc != &DebuggerWndProc) {
    if (registered) UnregisterClass(kClientClass);
    RegisterClass(WNDCLASS{kClientClass, &DebuggerWndProc});
  }
  const HWND window = CreateWindow(kClientClass, "");
  gChannelOfWindow[window] = this;
  return window;
}

LRESULT TQbDebuggerChannel::DebuggerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == gClientMessage) {
    const auto it = gChannelOfWindow.find(window);
    if (it != gChannelOfWindow.end()) return it->second->WndProc(message, wParam, lParam);
  }
  return DefWindowProc(window, message, wParam, lParam);
}

LRESULT TQbDebuggerChannel::WndProc(UINT, WPARAM wParam, LPARAM lParam) {
  switch (wParam) {
    case 1:
      FViewerWindow = static_cast<HWND>(lParam);
      return 0;
    case 2:
      FViewerWindow = 0;
      return 0;
    case 4:
    case 5:
      if (lParam >= 0 && lParam < DebuggerCount()) Debugger(static_cast<int>(lParam))->SetViewerEnabled(wParam == 4);
      return 0;
    default:
      return 1;
  }
}

void TQbDebuggerChannel::RegisterDebugger(TQbDebugger* debugger) {
  FDebuggers->Add(debugger);
  debugger->SetViewerEnabled(GetActive());
}

void TQbDebuggerChannel::UnregisterDebugger(TQbDebugger* debugger) {
  debugger->SetViewerEnabled(false);
  FDebuggers->Remove(debugger);
}

int TQbDebuggerChannel::DebuggerCount() const { return FDebuggers ? FDebuggers->Count() : 0; }

TQbDebugger* TQbDebuggerChannel::Debugger(int index) const {
  return static_cast<TQbDebugger*>(FDebuggers->Get(index));
}

void TQbDebuggerChannel::StartDebugSession() {
  if (const HWND viewer = FindWindow(kViewerClass))
    SendMessage(viewer, FViewerMessage, 1, static_cast<LPARAM>(FClientWindow));
  TQbDebugMessageDesc start;
  start.MessageType = dmtStartSession;
  start.Text = QbDebugExeName();
  Send(nullptr, start);
  SendSections();
}

void TQbDebuggerChannel::SendSections() {
  TStringList sections;
  for (int i = 0; i < DebuggerCount(); ++i) sections.SetValues(Debugger(i)->Name(), Debugger(i)->Description());
  TQbDebugMessageDesc message;
  message.MessageType = dmtSections;
  message.Text = sections.Text();
  Send(nullptr, message);
}

void TQbDebuggerChannel::EndDebugSession() {
  SendMessage(FViewerWindow, FViewerMessage, 2, static_cast<LPARAM>(FClientWindow));
  for (int i = 0; i < DebuggerCount(); ++i) Debugger(i)->SetViewerEnabled(false);
}

void TQbDebuggerChannel::Send(TQbDebugger* debugger, const TQbDebugMessageDesc& message) {
  if (!GetActive()) return;
  const int32_t index = debugger ? FDebuggers->IndexOf(debugger) : -1;
  std::string block = QbBuildDebugBlock(index, message, Now());
  COPYDATASTRUCT cds {0, static_cast<uint32_t>(block.size()), block.data()};
  SendMessage(FViewerWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

UINT QbClientMessage() { return gClientMessage; }

// ---- TQbDebugger -------------------------------------------------------------

TQbDebugger::TQbDebugger(std::string name, std::string description)
    : FName(std::move(name)), FDescription(std::move(description)) {
  if (gChannel) gChannel->RegisterDebugger(this);
}

TQbDebugger::~TQbDebugger() {
  if (this == gGeneral && !gFinalizing) {
    try {
      SendError("Proboha, někdo mne odstřelil dřív než měl. Umírááááám...");
    } catch (const Exception&) {
      // A debugger that is going away has nobody left to report to.
    }
  }
  if (gChannel) gChannel->UnregisterDebugger(this);
}

bool TQbDebugger::CheckEnabledForInteractiveDebugger() {
  if (!gChannel) throw Exception("errDebuggerChannelNotAAssigned");
  if (!gChannel->GetActive() && FStartPending) gChannel->StartDebugSession();
  FStartPending = false;
  return FViewerFlag;
}

bool TQbDebugger::CheckEnabled() {
  bool result = CheckEnabledForInteractiveDebugger();
  if (!gEnabled) return result;
  const uint32_t now = gTickSource();
  if (now < gLastReload) {
    gLastReload = now;
  } else if (now - gLastReload > kReloadInterval) {
    ReloadDebuggerLogParams();
    gLastReload = now;
  }
  if (gAppLog) {
    if (FSectionStamp != gLastReload) {
      FLogFlag = IsItemInList(FName, gSections);
      FSectionStamp = gLastReload;
    }
    result = result || FLogFlag;
  }
  return result;
}

void TQbDebugger::Send(const TQbDebugMessageDesc& message) {
  if (CheckEnabledForInteractiveDebugger()) gChannel->Send(this, message);
  if (!gAppLog) return;
  std::string text;
  if (!LogText(message, text)) return;
  if (message.DataKind == QbDebugDataKindText || message.DataKind == QbDebugDataKindBinary)
    gAppLog->WriteData(text, message.Data, std::max(0, DataSizeOf(message) - 1), 0);
  else
    gAppLog->WriteLine(text, 0);
}

void TQbDebugger::SendError(const std::string& text) {
  if (!CheckEnabled()) return;
  TQbDebugMessageDesc message;
  message.MessageType = dmtError;
  message.Text = text;
  Send(message);
}

// ---- Free operations -----------------------------------------------------------

void QbStartDebug() {
  if (!gChannel) return;
  gChannel->StartDebugSession();
  if (gChannel->GetActive()) return;
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(kDebugKey, true) || !reg.ValueExists("Viewer")) return;
  const std::string viewer = reg.ReadString("Viewer");
  if (!viewer.empty()) {
    TProcessInfo info;
    if (CreateProcess(viewer, "", info)) {
      CloseProcess(info);
      // The viewer needs a moment to create its window; each round waits up to
      // 10 ms for messages, so the whole search ends after about ten seconds.
      for (int i = 0; i < 1000; ++i) {
        WaitForMessages(10);
        ProcessMessages();
        if (FindWindow(kViewerClass)) break;
      }
    }
  }
  gChannel->StartDebugSession();
}

void ReloadDebuggerLogParams() {
  const std::string exe = QbDebugExeName();
  bool wanted = false;
  if (!gFinalizing) {
    const std::string cfg = ExtractFilePath(exe) + "QUORB.CFG";
    if (FileExists(cfg)) {
      TIniFile ini(cfg);
      if (ini.SectionExists("DebuggerLog")) {
        gEnabled = ini.ReadBool("DebuggerLog", "Enabled", false);
        gSections = ini.ReadString("DebuggerLog", "Sections", "");
        gApplications = ini.ReadString("DebuggerLog", "Applications", "");
        gMaxSize = ini.ReadInteger("DebuggerLog", "MaxSize", 1048576);
      }
    }
    wanted = gEnabled && IsItemInList(ExtractFileName(exe), gApplications);
  }
  if (wanted) {
    if (gAppLog) {
      gAppLog->Flush();
    } else {
      gAppLog = std::make_unique<TQbApplicationLog>(ChangeFileExt(exe, ".dbg"));
      gAppLog->GetOutput()->SetMaxSize(gMaxSize);
    }
  } else {
    gAppLog.reset();
  }
}

bool IsItemInList(const std::string& item, const std::string& list) {
  const std::string i = AnsiUpperCase(Trim(item));
  const std::string l = AnsiUpperCase(Trim(list));
  if (l.empty()) return false;
  if (l == "*") return true;
  return (l + ",").find(i + ",") != std::string::npos || (l + ";").find(i + ";") != std::string::npos;
}

TQbDebuggerChannel* QbDebuggerChannel() { return gChannel.get(); }
TQbDebugger* QbGeneralDebugger() { return gGeneral; }
TQbApplicationLog* QbApplicationLogObject() { return gAppLog.get(); }

TQbDebuggerLogSettings QbDebuggerLogSettings() {
  return {gEnabled, gSections, gApplications, gMaxSize, gLastReload};
}

TQbTickSource QbSetDebugTickSource(TQbTickSource source) {
  return std::exchange(gTickSource, source ? source : QbGetTickCount);
}

void QbSetDebugExeName(const std::string& fileName) { gExeName = fileName; }

std::string QbDebugExeName() { return gExeName.empty() ? ParamStr(0) : gExeName; }

bool QbFinalizing() { return gFinalizing; }

void QbStartDebugChannel() {
  gFinalizing = false;
  gEnabled = true;
  gLastReload = 0;
  gChannel = std::make_unique<TQbDebuggerChannel>();
  gGeneral = new TQbDebugger("General", "All nonspecific messages");
  QbSetErrorForwarder(ForwardError);
  ReloadDebuggerLogParams();
}

void QbEndDebugChannel() {
  gFinalizing = true;
  QbSetErrorForwarder(nullptr);
  gAppLog.reset();
  delete gGeneral;
  gGeneral = nullptr;
  gChannel.reset();
  gSections.clear();
  gApplications.clear();
}
