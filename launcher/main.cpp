// The setup launcher: one window that unpacks SETUP.QBA and runs the setup
// programs inside it.
#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <QLocale>
#include <future>
#include <system_error>

#include "Forms.h"
#include "JpegImage.h"
#include "QbUnits.h"
#include "fMain.h"
#include "uFunc.h"

namespace {

// Reading the system's font configuration (its XML files and font caches) is
// the largest single piece of the start, and it is the same whoever asks
// first. A thread of its own reads it beside the units' and Qt's start; the
// window waits for it before it measures its first text. Where no thread can
// be had Qt reads it when the window needs it.
std::future<void> gFontConfiguration;

void StartReadingFontConfiguration() {
  try {
    gFontConfiguration = std::async(std::launch::async, [] { FcInit(); });
  } catch (const std::system_error&) {
  }
}

void AwaitFontConfiguration() {
  if (gFontConfiguration.valid()) gFontConfiguration.get();
}

}  // namespace

int main(int argc, char** argv) {
  StartReadingFontConfiguration();
  StartLogoDecoding();
  // A framework that cannot start is told in the launcher's error box, which
  // needs Qt before the window's own start.
  QbSetMessageBoxHook([&](const std::string& caption, const std::string& text, uint32_t style) {
    QApplication box(argc, argv);
    return Application->MessageBox(text, caption, style);
  });
  TQbUnitsScope units(argc, argv);
  QbSetMessageBoxHook(nullptr);
  QApplication app(argc, argv);
  // The window ends the program itself; hiding it during the setup programs
  // must not.
  QApplication::setQuitOnLastWindowClosed(false);
  Application->Initialize();
  LoadQtTranslations(QLocale());
  ReadLauncherSwitches();
  Application->SetTitle("ZEDA K7 Setup");
  int exitCode = 0;
  AwaitFontConfiguration();
  try {
    TfrmMain frmMain;
    frmMain.show();
    QApplication::exec();
  } catch (...) {
    Application->HandleException();
    exitCode = 1;
  }
  Application->Finalize();
  return exitCode;
}
