// Walks a folder tree depth first and reports each file through events,
// letting the receiver first decide whether it wants the file.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "Exception.h"
#include "Object.h"

QUORB_BEGIN_API

enum TFileIteratorOption : uint8_t { fiPath, fiDetails, fiRecurseFolders };

// A set of options.
class TFileIteratorOptions {
public:
  constexpr TFileIteratorOptions() = default;
  constexpr TFileIteratorOptions(std::initializer_list<TFileIteratorOption> options) {
    for (TFileIteratorOption option : options) FBits |= Bit(option);
  }
  constexpr bool Contains(TFileIteratorOption option) const { return (FBits & Bit(option)) != 0; }
  constexpr void Include(TFileIteratorOption option) { FBits |= Bit(option); }
  constexpr void Exclude(TFileIteratorOption option) { FBits &= static_cast<uint8_t>(~Bit(option)); }
  constexpr bool operator==(const TFileIteratorOptions&) const = default;

private:
  static constexpr uint8_t Bit(TFileIteratorOption option) { return static_cast<uint8_t>(1u << option); }
  uint8_t FBits = 0;
};

// Filled only with fiDetails: size in bytes, last-write time as a packed DOS
// date and time, attribute bits (1 read-only, 2 hidden, 4 system, 0x20 archive).
struct TFileInfo {
  int32_t Size = 0;
  int32_t Time = 0;
  int32_t Attr = 0;
};

using TAddFileEvent = std::function<void(TObject* sender, const std::string& fileName, const TFileInfo& fileInfo)>;
using TAddFileQueryEvent =
    std::function<void(TObject* sender, const std::string& fileName, const TFileInfo& fileInfo, bool& canAdd)>;
using TNotifyEvent = std::function<void(TObject* sender)>;

QUORB_DECLARE_EXCEPTION(EFileIteratorError, Exception);

inline constexpr int32_t SFileIteratorBusy = 54260;
inline constexpr int32_t SFileIteratorNotAvailable = 54261;

class TFileIterator : public TObject {
public:
  TFileIterator();

  TFileIteratorOptions Options() const { return FOptions; }
  // Only while idle; otherwise EFileIteratorError "Cannot change options on fly. Try later".
  void SetOptions(TFileIteratorOptions value);
  const std::string& RootFolder() const { return FRootFolder; }
  void SetRootFolder(const std::string& value);
  bool IsIdle() const { return FState == fisIdle; }

  // Scans RootFolder between OnActivate and OnTerminate in the caller's
  // thread; a call while a scan runs raises EFileIteratorError "Iterator is
  // not available at the moment. Please call later, but do call".
  void Execute();
  // Ends a running scan after the entry at hand.
  void Stop();

  virtual void ScanFolder(const std::string& folder);

  TAddFileEvent OnAddFile;
  TAddFileQueryEvent OnAddFileQuery;
  TNotifyEvent OnActivate;
  TNotifyEvent OnTerminate;

protected:
  virtual void AddFile(const std::string& fileName, const TFileInfo& fileInfo);
  virtual void AddFileQuery(const std::string& fileName, const TFileInfo& fileInfo, bool& canAdd);
  virtual void Activate();
  virtual void Terminate();

private:
  enum TState { fisIdle, fisRunning, fisStopping };
  void CheckIdle() const;

  TFileIteratorOptions FOptions{fiPath, fiDetails, fiRecurseFolders};
  std::string FRootFolder = "C:";
  TState FState = fisIdle;
};

// The iterator's message texts by their numbers.
std::string FileIteratorText(int32_t id);

QUORB_END_API
