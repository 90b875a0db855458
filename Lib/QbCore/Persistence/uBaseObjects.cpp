#include "uBaseObjects.h"

#include "uClasses.h"

TThreadStringList::TThreadStringList() : FList(QbCreateTStringList()) {}

TThreadStringList::~TThreadStringList() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FList.reset();
}

TStringList* TThreadStringList::LockList() {
  FLock.lock();
  return FList.get();
}

void TThreadStringList::UnlockList() { FLock.unlock(); }

int TThreadStringList::Add(const std::string& s) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList->Add(s);
}

int TThreadStringList::AddObject(const std::string& s, TObject* object) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FList->AddObject(s, object);
}
