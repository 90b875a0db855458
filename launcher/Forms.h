// The launcher's application object: its title, the request to end the
// message loop, the default handler for exceptions that escape an event
// handler, and the platform's standard boxes drawn with Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Box styles as the desktop's message box takes them.
inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_OKCANCEL = 0x01;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x02;
inline constexpr uint32_t MB_YESNOCANCEL = 0x03;
inline constexpr uint32_t MB_YESNO = 0x04;
inline constexpr uint32_t MB_RETRYCANCEL = 0x05;
inline constexpr uint32_t MB_ICONSTOP = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum : uint32_t { mbYes = 1 << 0, mbNo = 1 << 1, mbOK = 1 << 2, mbCancel = 1 << 3 };
using TMsgDlgButtons = uint32_t;
// Results of a box, equal to the desktop's button identifiers.
enum : int32_t { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Shows a box and returns the identifier of the button pressed. The Qt box is
// the default; tests install a hook that answers without a window.
using TDialogFunc =
    std::function<int32_t(const std::string& caption, const std::string& text, uint32_t style)>;

class TApplication {
public:
  // Makes the framework's message boxes use the launcher's boxes.
  void Initialize();
  // Gives the framework its console boxes back; called before Qt goes away.
  void Finalize();

  const std::string& Title() const { return FTitle; }
  // Also the application's display name, once the Qt application exists.
  void SetTitle(const std::string& title);

  // Asks the message loop to end once control returns to it.
  void Terminate();
  bool Terminated() const { return FTerminated; }
  void ProcessMessages();

  // The default handler: the exception's message in an error box under the
  // application's title. EAbort passes silently. Call inside a catch block.
  void HandleException();
  void ShowException(const std::string& message);

  int32_t MessageBox(const std::string& text, const std::string& caption, uint32_t style);
  void SetDialogFunc(TDialogFunc func);

private:
  std::string FTitle;
  bool FTerminated = false;
  TDialogFunc FDialogFunc;
};

extern TApplication* Application;

class QLocale;
// Replaces Qt's own translations (the standard buttons' texts among them) by
// those for the locale; false, with none left installed, when Qt has none
// for it.
bool LoadQtTranslations(const QLocale& locale);

// The platform's message dialog: the caption follows the type ("Confirm" for
// a confirmation), the buttons come from the set.
int32_t MessageDlg(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons,
                   int32_t helpContext);
