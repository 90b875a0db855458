// The framework's error convention: an error carries a number and a level and
// takes its text from the external message file, so texts can be translated and
// corrected without rebuilding. Every constructed error lands in the trace list.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ComBase.h"
#include "Exception.h"
#include "Format.h"

QUORB_BEGIN_API

namespace platform {
class TStringList;
}  // namespace platform

class QbError : public Exception {
public:
  // The message is the message file's text for ErrorNumber.
  QbError(int32_t errorNumber, uint8_t level);
  // As above, with the text filled by Format; a failing Format leaves the
  // unformatted text.
  static QbError CreateFmt(int32_t errorNumber, uint8_t level, std::initializer_list<TVarRec> args);

  int32_t ErrorCode() const noexcept { return FErrorCode; }
  uint8_t Level() const noexcept { return FLevel; }

  // The text for ErrorCode: "(number) text" with line breaks expanded.
  virtual std::string GetMessage() const;
  // Appends Text to the trace list (and, with forwarding on, to the debugger).
  static void LogMessage(const std::string& text);
  // The process-wide trace list; null outside the unit's lifetime.
  static TStringList* GetTraceList();

protected:
  struct TDeferred {};
  // For descendants whose GetMessage needs their own fields in place first:
  // they call Build() at the end of their constructor.
  QbError(int32_t errorNumber, uint8_t level, TDeferred);
  void Build();
  void BuildFmt(std::initializer_list<TVarRec> args);

private:
  int32_t FErrorCode;
  uint8_t FLevel;
};

class QbOleError : public QbError {
public:
  QbOleError(int32_t errorNumber, uint8_t level, HRESULT oleCode);
  HRESULT OleCode() const noexcept { return FOleCode; }
  std::string GetMessage() const override;

private:
  HRESULT FOleCode;
};

// The remote-object client's plain exception with a formatted message.
QUORB_DECLARE_EXCEPTION(EDOError, Exception);

// The error-forwarding switch: off from the start; when on, LogMessage also
// sends the text to the debugger channel as an error of the general debugger.
void QbSetErrorForwarding(bool on);
bool QbErrorForwarding();
// The debugger channel installs the sender that forwarding uses.
using TQbErrorForwarder = void (*)(const std::string& text);
void QbSetErrorForwarder(TQbErrorForwarder forwarder);

// The message text for a number as the message file gives it (developer parts
// stripped unless developer mode is on), without the "(number) " prefix.
std::string QbGetErrorText(int32_t errorNumber);

void uError_Initialization();
void uError_Finalization();

QUORB_END_API
