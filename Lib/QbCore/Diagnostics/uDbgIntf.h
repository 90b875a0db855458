// The debugger channel: named message sources (debuggers) send typed messages to
// an attached debug viewer through window messages and WM_COPYDATA blocks, and to
// the application log <executable>.dbg when [DebuggerLog] of QUORB.CFG beside the
// executable asks for it. The settings are re-read at most every ten seconds while
// the program runs. Everything here belongs to the main thread.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>

#include "ComBase.h"
#include "DbgWire.h"
#include "Messages.h"
#include "Object.h"

QUORB_BEGIN_API

namespace platform {
class TList;
}  // namespace platform
class TQbDebugger;
class TQbApplicationLog;

// Message types; the log line of each is in the channel's source.
inline constexpr int32_t dmtStartSession = 100;
inline constexpr int32_t dmtSections = 101;
inline constexpr int32_t dmtError = 3;

// Messages of these data kinds carry data that is written to the log after their line.
inline constexpr GUID QbDebugDataKindText = {0x2106C787, 0xE528, 0x11D1, {0xA3, 0x11, 0xBE, 0xC8, 0xF3, 0x08, 0xCF, 0x9B}};
inline constexpr GUID QbDebugDataKindBinary = {0x2106C788, 0xE528, 0x11D1, {0xA3, 0x11, 0xBE, 0xC8, 0xF3, 0x08, 0xCF, 0x9B}};

// The message as a sender fills it. Data stays with the sender.
struct TQbDebugMessageDesc {
  int32_t MessageType = 0;
  std::string Text;
  uint8_t Reserved[8] = {};
  GUID DataKind = GUID_NULL;
  int32_t DataSize = 0;
  const void* Data = nullptr;
};

// The block that carries one message to the viewer (its layout is in DbgWire.h).
inline constexpr uint32_t QbDebugBlockOverhead = DbgWire::kOverhead;
std::string QbBuildDebugBlock(int32_t debuggerIndex, const TQbDebugMessageDesc& message, double time);

class TQbDebuggerChannel : public TObject {
public:
  TQbDebuggerChannel();
  ~TQbDebuggerChannel() override;
  TQbDebuggerChannel(const TQbDebuggerChannel&) = delete;
  TQbDebuggerChannel& operator=(const TQbDebuggerChannel&) = delete;

  // The hidden window of class "TDebuggerClientWindow" that the viewer talks to.
  HWND AllocateWindow();
  static LRESULT DebuggerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // The client message: 1 attach (lParam the viewer's window), 2 detach,
  // 4/5 set/clear the viewer flag of the debugger at index lParam. Answers 0
  // to those and 1 to any other wParam.
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);

  bool GetActive() const { return FViewerWindow != 0; }
  void RegisterDebugger(TQbDebugger* debugger);
  void UnregisterDebugger(TQbDebugger* debugger);
  // Announces this program to a running viewer (which attaches during the
  // announcement), then sends the program path and the section list.
  void StartDebugSession();
  void SendSections();
  void EndDebugSession();
  // Sends one message to the attached viewer; debugger null: the channel's own.
  void Send(TQbDebugger* debugger, const TQbDebugMessageDesc& message);

  HWND ViewerWindow() const { return FViewerWindow; }
  HWND ClientWindow() const { return FClientWindow; }
  UINT ViewerMessage() const { return FViewerMessage; }
  int DebuggerCount() const;
  TQbDebugger* Debugger(int index) const;

private:
  HWND FViewerWindow = 0;
  HWND FClientWindow = 0;
  UINT FViewerMessage = 0;
  std::unique_ptr<TList> FDebuggers;
};

// The number registered for "QbDbgClient".
UINT QbClientMessage();

class TQbDebugger : public TObject {
public:
  TQbDebugger(std::string name, std::string description);
  ~TQbDebugger() override;
  TQbDebugger(const TQbDebugger&) = delete;
  TQbDebugger& operator=(const TQbDebugger&) = delete;

  // The viewer flag; the first call tries once to reach a viewer.
  bool CheckEnabledForInteractiveDebugger();
  // The viewer flag, or the log flag when the application log exists and this
  // debugger is in Sections; re-reads the settings every ten seconds.
  bool CheckEnabled();
  void Send(const TQbDebugMessageDesc& message);
  // A message of type 3 when CheckEnabled allows it.
  void SendError(const std::string& text);

  const std::string& Name() const { return FName; }
  const std::string& Description() const { return FDescription; }
  bool ViewerEnabled() const { return FViewerFlag; }
  void SetViewerEnabled(bool value) { FViewerFlag = value; }

private:
  std::string FName;
  std::string FDescription;
  bool FStartPending = true;
  bool FViewerFlag = false;
  uint32_t FSectionStamp = 0;
  bool FLogFlag = false;
};

// Announces the program to a viewer, starting the viewer program named by the
// registry value "Viewer" when none answers.
void QbStartDebug();
// Re-reads [DebuggerLog] and creates, flushes or ends the application log.
void ReloadDebuggerLogParams();
// Item in a list of names separated by "," or ";" (case ignored; "*" is all).
bool IsItemInList(const std::string& item, const std::string& list);

// Process-wide objects; null outside the framework's lifetime.
TQbDebuggerChannel* QbDebuggerChannel();
TQbDebugger* QbGeneralDebugger();
TQbApplicationLog* QbApplicationLogObject();

// The log settings as last read.
struct TQbDebuggerLogSettings {
  bool Enabled;
  std::string Sections;
  std::string Applications;
  int32_t MaxSize;
  uint32_t LastReload;
};
TQbDebuggerLogSettings QbDebuggerLogSettings();

// The clock of the ten-second re-read (QbGetTickCount unless replaced); returns
// the previous one.
using TQbTickSource = uint32_t (*)();
TQbTickSource QbSetDebugTickSourceForTesting(TQbTickSource source);
// The executable whose folder holds QUORB.CFG, whose name Applications lists,
// whose path the announcement carries and beside which the log is written;
// the running program unless set ("" restores that).
void QbSetDebugExeNameForTesting(const std::string& fileName);
std::string QbDebugExeName();

// The framework's finalising mark: set at the start of the end of the
// diagnostics unit; the channel then stops reading settings and the general
// debugger leaves quietly.
bool QbFinalizing();

// The channel's row in the unit table: channel, general debugger, settings;
// and the reverse after setting the finalising mark.
void QbStartDebugChannel();
void QbEndDebugChannel();

QUORB_END_API
