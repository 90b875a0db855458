// A framework program: it starts the units, writes a line to its log and
// asks the object manager for the repository storage, which the storage
// plugin of the installation serves.
#include "QbUnits.h"

#include <cstdio>

#include "iQuorbBase.h"
#include "uError.h"
#include "uLogs.h"
#include "uObjects.h"

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv);
  try {
    TQbFileLogOutput output(argc > 1 ? argv[1] : "hello.log", true);
    TQbCustomLog log;
    log.SetOutput(&output);
    log.WriteLine("Hello from a Quorb program.", 0);
    log.Flush();

    ComPtr<IQbComStorage> storage;
    QbNewObject(storage, CLSID_QbComStorage);
    std::printf("hello: the object manager created the repository storage\n");
    return 0;
  } catch (const Exception& e) {
    std::fprintf(stderr, "hello: %s\n", e.Message().c_str());
    return 1;
  }
}
