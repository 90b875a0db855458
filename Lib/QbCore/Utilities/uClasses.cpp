/*
 * Wraps list creation and the tick count, and keeps one TQbDbgManager that uClasses_Initialization
 * creates and uClasses_Finalization destroys.
 */
#include "uClasses.h"

#include "SysInfo.h"

namespace {
std::unique_ptr<TQbDbgManager> gDbgManager;
}

TStringList* QbCreateTStringList() { return new TStringList(); }

TList* QbCreateTList() { return new TList(); }

TObjectList* QbCreateTObjectList() { return new TObjectList(true); }

TInterfaceList* QbCreateTInterfaceList() { return new TInterfaceList(); }

uint32_t QbGetTickCount() { return GetTickCount(); }

TQbDbgManager::TQbDbgManager() : Items(QbCreateTObjectList()) {}

TQbDbgManager::~TQbDbgManager() = default;

// Null before initialization and after finalization.
TQbDbgManager* QbDbgManager() { return gDbgManager.get(); }

void uClasses_Initialization() { gDbgManager = std::make_unique<TQbDbgManager>(); }

void uClasses_Finalization() { gDbgManager.reset(); }
