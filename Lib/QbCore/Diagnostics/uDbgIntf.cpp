/*
 * Runs the process-wide debug channel. QbStartDebugChannel builds a hidden client window, the
 * General debugger and the log settings, and QbEndDebugChannel tears them down in reverse order.
 * Each TQbDebugger registers with the channel. Its Send passes a message to the viewer as a
 * WM_COPYDATA block when the viewer has enabled that debugger, and to the application log whenever
 * a log exists. The viewer answers through the registered client message: it announces its window
 * and enables or disables debuggers by index. CheckEnabled re-reads the [DebuggerLog] settings
 * from QUORB.CFG now and then, and framework errors reach the General debugger through the error
 * forwarder.
 */
#include "uDbgIntf.h"

#include <algorithm>
#include <cstdio>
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

// The viewer's window class, found with FindWindow both when a session starts and while
// QbStartDebug waits for a launched viewer.
constexpr const char* kViewerClass = "TfrmDebugger";
// AllocateWindow registers this class with DebuggerWndProc as its window procedure.
constexpr const char* kClientClass = "TDebuggerClientWindow";
constexpr const char* kDebugKey = "\\Software\\Kelvara a.s.\\Quorb\\Debug";
// CheckEnabled re-reads the settings only when more than this many ticks of gTickSource have
// passed since LastReload.
constexpr uint32_t kReloadInterval = 10000;

// The channel's process state, made by the unit's start and freed by its end
// (also at exit()); null outside that time.
struct TDbgIntfState {
  // Null when the hidden window could not be made (no usable window folder):
  // the program then runs without a viewer, and the application log still works.
  std::unique_ptr<TQbDebuggerChannel> Channel;
  // A plain pointer: the debugger compares itself with it while it is destroyed.
  TQbDebugger* General = nullptr;
  // Exists only while the last re-read found the program named in Applications with Enabled set.
  std::unique_ptr<TQbApplicationLog> AppLog;
  // [DebuggerLog] as last read.
  bool Enabled = true;
  std::string Sections;
  std::string Applications;
  int32_t MaxSize = 0;
  // The tick of the last re-read. Each debugger also compares it with its own stamp to know when
  // to look up its section again.
  uint32_t LastReload = 0;
};
std::unique_ptr<TDbgIntfState> gState;

// Routes the client window's messages to its channel.
std::map<HWND, TQbDebuggerChannel*>& ChannelOfWindow() {
  // A function-local static, so the map exists before the first window is made, whatever order the
  // process starts in.
  static std::map<HWND, TQbDebuggerChannel*> channels;
  return channels;
}

// Set once per process; a registered message number stays valid.
UINT gClientMessage = 0;
// True from QbEndDebugChannel until the next QbStartDebugChannel. It silences the General
// debugger's destructor and makes a re-read free the log.
bool gFinalizing = false;
// Test seams: the clock of the re-read and the executable the settings belong to.
TQbTickSource gTickSource = QbGetTickCount;
std::string gExeName;

// Null both before the unit starts and when the client window could not be made.
TQbDebuggerChannel* Channel() { return gState ? gState->Channel.get() : nullptr; }

// The log line of a message type; false for the types that are never logged.
bool LogText(const TQbDebugMessageDesc& m, std::string& text) {
  // Types 1 and 5 are logged as plain text, 9, 14 and 15 are skipped, and any unknown type gets
  // the prefix "?: ".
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

// Zero when there is no data pointer or the size is not positive, so Encode never copies from a
// null pointer.
int32_t DataSizeOf(const TQbDebugMessageDesc& m) { return m.Data && m.DataSize > 0 ? m.DataSize : 0; }

// Installed as the framework's error forwarder. It opens a session first when none is active, and
// SendError still drops the text unless CheckEnabled agrees.
void ForwardError(const std::string& text) {
  if (!Channel() || !gState->General) return;
  if (!Channel()->GetActive()) QbStartDebug();
  gState->General->SendError(text);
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
  ChannelOfWindow().erase(FClientWindow);
  DestroyWindow(FClientWindow);
}

HWND TQbDebuggerChannel::AllocateWindow() {
  WNDCLASS existing;
  const bool registered = GetClassInfo(kClientClass, existing);
  // A class left registered with another window procedure is replaced; otherwise the client
  // message would never reach DebuggerWndProc.
  if (!registered || existing.lpfnWndProc != &DebuggerWndProc) {
    if (registered) UnregisterClass(kClientClass);
    RegisterClass(WNDCLASS{kClientClass, &DebuggerWndProc});
  }
  const HWND window = CreateWindow(kClientClass, "");
  // The destructor erases this entry before destroying the window.
  ChannelOfWindow()[window] = this;
  return window;
}

LRESULT TQbDebuggerChannel::DebuggerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only the client message is routed. Windows missing from the map, and every other message, go
  // to DefWindowProc.
  if (message == gClientMessage) {
    const auto it = ChannelOfWindow().find(window);
    if (it != ChannelOfWindow().end()) return it->second->WndProc(message, wParam, lParam);
  }
  return DefWindowProc(window, message, wParam, lParam);
}

// wParam 1 gives the viewer's window in lParam, 2 forgets it, and 4 or 5 enables or disables the
// debugger at index lParam (an index out of range is ignored). Any other code returns 1.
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
  // A debugger registered during an active session is enabled for the viewer at once; otherwise it
  // waits for the viewer's code 4.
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
  // One name=description line per registered debugger, in registration order.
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
  // Messages of the channel itself carry index -1, as in the block layout.
  const int32_t index = debugger ? FDebuggers->IndexOf(debugger) : -1;
  std::string block = QbBuildDebugBlock(index, message, Now());
  COPYDATASTRUCT cds {0, static_cast<uint32_t>(block.size()), block.data()};
  // SendMessage returns only after the viewer has handled the message, so the local block is still
  // alive while the viewer reads it.
  SendMessage(FViewerWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
}

UINT QbClientMessage() { return gClientMessage; }

// ---- TQbDebugger -------------------------------------------------------------

TQbDebugger::TQbDebugger(std::string name, std::string description)
    : FName(std::move(name)), FDescription(std::move(description)) {
  // A debugger made while there is no channel is never registered and never reaches the viewer.
  if (Channel()) Channel()->RegisterDebugger(this);
}

TQbDebugger::~TQbDebugger() {
  // Only the General debugger reports its own destruction, and only when something other than
  // QbEndDebugChannel deletes it, since that function sets gFinalizing first.
  if (gState && this == gState->General && !gFinalizing) {
    try {
      SendError("Proboha, někdo mne odstřelil dřív než měl. Umírááááám...");
    } catch (const Exception&) {
      // A debugger that is going away has nobody left to report to.
    }
  }
  if (Channel()) Channel()->UnregisterDebugger(this);
}

bool TQbDebugger::CheckEnabledForInteractiveDebugger() {
  TQbDebuggerChannel* channel = Channel();
  if (!gState) throw Exception("errDebuggerChannelNotAAssigned");
  if (!channel) return false;
  // A pending start opens the session on the first check, after which the flag stays cleared.
  if (!channel->GetActive() && FStartPending) channel->StartDebugSession();
  FStartPending = false;
  return FViewerFlag;
}

bool TQbDebugger::CheckEnabled() {
  bool result = CheckEnabledForInteractiveDebugger();
  // Safe to dereference, because the call above has already thrown when gState is null.
  TDbgIntfState& st = *gState;
  if (!st.Enabled) return result;
  const uint32_t now = gTickSource();
  // The tick counter wrapped. For example, LastReload 4294967000 and now 200 only reset the stamp
  // to 200, so the next re-read comes after 10200.
  if (now < st.LastReload) {
    st.LastReload = now;
  } else if (now - st.LastReload > kReloadInterval) {
    ReloadDebuggerLogParams();
    st.LastReload = now;
  }
  if (st.AppLog) {
    // Each debugger looks up its name in Sections once per re-read, not on every call.
    if (FSectionStamp != st.LastReload) {
      FLogFlag = IsItemInList(FName, st.Sections);
      FSectionStamp = st.LastReload;
    }
    result = result || FLogFlag;
  }
  return result;
}

void TQbDebugger::Send(const TQbDebugMessageDesc& message) {
  if (CheckEnabledForInteractiveDebugger()) Channel()->Send(this, message);
  TQbApplicationLog* log = gState->AppLog.get();
  if (!log) return;
  std::string text;
  if (!LogText(message, text)) return;
  // Text and binary data are logged one byte short of DataSizeOf and never below zero; a DataSize
  // of 10 writes 9 bytes.
  if (message.DataKind == QbDebugDataKindText || message.DataKind == QbDebugDataKindBinary)
    log->WriteData(text, message.Data, std::max(0, DataSizeOf(message) - 1), 0);
  else
    log->WriteLine(text, 0);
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
  // Tries an existing viewer first. Only when that leaves no active session does it launch the
  // program named by the Viewer registry value, wait for its window and try again.
  TQbDebuggerChannel* channel = Channel();
  if (!channel) return;
  channel->StartDebugSession();
  if (channel->GetActive()) return;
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
  channel->StartDebugSession();
}

void ReloadDebuggerLogParams() {
  if (!gState) return;
  TDbgIntfState& st = *gState;
  const std::string exe = QbDebugExeName();
  bool wanted = false;
  // While finalizing, wanted stays false, so the log is freed.
  if (!gFinalizing) {
    const std::string cfg = ExtractFilePath(exe) + "QUORB.CFG";
    if (FileExists(cfg)) {
      TIniFile ini(cfg);
      // Without the section, the values from the previous read are kept.
      if (ini.SectionExists("DebuggerLog")) {
        st.Enabled = ini.ReadBool("DebuggerLog", "Enabled", false);
        st.Sections = ini.ReadString("DebuggerLog", "Sections", "");
        st.Applications = ini.ReadString("DebuggerLog", "Applications", "");
        st.MaxSize = ini.ReadInteger("DebuggerLog", "MaxSize", 1048576);
      }
    }
    // Lists written for Windows name the program with ".exe"; a program
    // without an extension answers to that name too.
    const std::string name = ExtractFileName(exe);
    wanted = st.Enabled && (IsItemInList(name, st.Applications) ||
                            (ExtractFileExt(name).empty() && IsItemInList(name + ".exe", st.Applications)));
  }
  if (wanted) {
    // An existing log is only flushed, so a changed MaxSize does not reach it.
    if (st.AppLog) {
      st.AppLog->Flush();
    } else {
      // The log file is the executable's name with a .dbg extension, for example Setup.exe gives
      // Setup.dbg.
      st.AppLog = std::make_unique<TQbApplicationLog>(ChangeFileExt(exe, ".dbg"));
      st.AppLog->GetOutput()->SetMaxSize(st.MaxSize);
    }
  } else {
    st.AppLog.reset();
  }
}

// Compares both sides upper-cased and trimmed. For example, item "Net" in list "General; Net"
// matches because "GENERAL; NET;" contains "NET;". An empty list matches nothing and "*" matches
// everything.
bool IsItemInList(const std::string& item, const std::string& list) {
  const std::string i = AnsiUpperCase(Trim(item));
  const std::string l = AnsiUpperCase(Trim(list));
  if (l.empty()) return false;
  if (l == "*") return true;
  return (l + ",").find(i + ",") != std::string::npos || (l + ";").find(i + ";") != std::string::npos;
}

TQbDebuggerChannel* QbDebuggerChannel() { return Channel(); }
TQbDebugger* QbGeneralDebugger() { return gState ? gState->General : nullptr; }
TQbApplicationLog* QbApplicationLogObject() { return gState ? gState->AppLog.get() : nullptr; }

TQbDebuggerLogSettings QbDebuggerLogSettings() {
  // Before the unit starts, these are the defaults a new state would hold.
  if (!gState) return {true, "", "", 0, 0};
  const TDbgIntfState& st = *gState;
  return {st.Enabled, st.Sections, st.Applications, st.MaxSize, st.LastReload};
}

TQbTickSource QbSetDebugTickSourceForTesting(TQbTickSource source) {
  // A null source restores QbGetTickCount. The previous source is returned so a test can put it
  // back.
  return std::exchange(gTickSource, source ? source : QbGetTickCount);
}

void QbSetDebugExeNameForTesting(const std::string& fileName) { gExeName = fileName; }

std::string QbDebugExeName() { return gExeName.empty() ? ParamStr(0) : gExeName; }

bool QbFinalizing() { return gFinalizing; }

void QbStartDebugChannel() {
  // The order matters: the General debugger can register only after the channel attempt, and the
  // re-read needs the state to exist.
  gFinalizing = false;
  gState = std::make_unique<TDbgIntfState>();
  try {
    gState->Channel = std::make_unique<TQbDebuggerChannel>();
  } catch (const Exception& e) {
    // A program must run where no viewer can reach it; it says so on one line.
    std::string why = e.Message();
    std::replace_if(why.begin(), why.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    std::fprintf(stderr, "%s: no debugger channel (its window cannot be made): %s\n",
                 ExtractFileName(QbDebugExeName()).c_str(), why.c_str());
  }
  // Its constructor registers it with the channel when there is one.
  gState->General = new TQbDebugger("General", "All nonspecific messages");
  QbSetErrorForwarder(ForwardError);
  ReloadDebuggerLogParams();
}

void QbEndDebugChannel() {
  // Set before anything is freed, so the General debugger's destructor sends nothing and a re-read
  // cannot create a new log.
  gFinalizing = true;
  // The forwarder is cleared before General is deleted, so no error is forwarded to a debugger
  // that is being freed.
  QbSetErrorForwarder(nullptr);
  if (!gState) return;
  gState->AppLog.reset();
  delete gState->General;
  gState->General = nullptr;
  // The channel is freed after General, so General can still unregister itself from it.
  gState->Channel.reset();
  gState.reset();
}
