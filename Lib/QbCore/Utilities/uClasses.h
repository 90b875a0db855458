// List factories, the tick count and the process's debug manager object.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "Classes.h"

QUORB_BEGIN_API

// Each returns a new, empty list that the caller owns.
TStringList* QbCreateTStringList();
TList* QbCreateTList();
TObjectList* QbCreateTObjectList();
TInterfaceList* QbCreateTInterfaceList();

// Milliseconds since the system started; wraps after about 49.7 days.
uint32_t QbGetTickCount();

// One instance per process from start to end; nothing reads its fields after
// creation, they only exist for framework users.
class TQbDbgManager : public TObject {
public:
  TQbDbgManager();
  ~TQbDbgManager() override;

  int32_t Counter = 0;
  std::recursive_mutex Lock;
  std::unique_ptr<TObjectList> Items;
  bool Active = false;
};

TQbDbgManager* QbDbgManager();

void uClasses_Initialization();
void uClasses_Finalization();

QUORB_END_API
