// The setup launcher: one window that unpacks SETUP.QBA and runs the setup
// programs inside it.
#include <QApplication>
#include <QLocale>

#include "Forms.h"
#include "JpegImage.h"
#include "QbUnits.h"
#include "fMain.h"
#include "uFunc.h"

int main(int argc, char** argv) {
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
