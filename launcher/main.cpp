// The setup launcher: one window that unpacks SETUP.QBA and runs the setup
// programs inside it.
#include <QApplication>
#include <QLocale>

#include "Forms.h"
#include "QbUnits.h"
#include "fMain.h"

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv);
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
