// The framework's buffered stream filers and its thread-safe string list.
#pragma once

#include "QbBase.h"

#include <memory>
#include <mutex>
#include <string>

#include "Classes.h"
#include "Filer.h"

QUORB_BEGIN_API

// The reader over an archive, a temporary entry file or a persistent image;
// the stream stays owned by the creator.
class TQbReader : public TReader {
public:
  using TReader::TReader;
};

class TQbWriter : public TWriter {
public:
  using TWriter::TWriter;
};

// A string list guarded by a re-entrant lock: every access from any thread
// goes through LockList/UnlockList or through Add/AddObject.
class TThreadStringList : public TObject {
public:
  TThreadStringList();
  ~TThreadStringList() override;
  TThreadStringList(const TThreadStringList&) = delete;
  TThreadStringList& operator=(const TThreadStringList&) = delete;

  // Takes the lock and hands out the inner list; UnlockList must follow,
  // also when the work on the list fails.
  TStringList* LockList();
  void UnlockList();

  virtual int Add(const std::string& s);
  virtual int AddObject(const std::string& s, TObject* object);

private:
  std::recursive_mutex FLock;
  std::unique_ptr<TStringList> FList;
};

QUORB_END_API
