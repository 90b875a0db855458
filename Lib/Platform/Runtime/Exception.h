// The platform's exception classes with their standard texts, and the one place
// where errno values become the platform's error codes and texts.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <exception>
#include <string>

QUORB_BEGIN_API
namespace platform {

class Exception : public std::exception {
public:
  explicit Exception(std::string message, int helpContext = 0)
      : FMessage(std::move(message)), FHelpContext(helpContext) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  int HelpContext() const noexcept { return FHelpContext; }
  void SetHelpContext(int helpContext) noexcept { FHelpContext = helpContext; }
  const char* what() const noexcept override { return FMessage.c_str(); }

protected:
  std::string FMessage;
  int FHelpContext;
};

#define QUORB_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {                \
  public:                                   \
    using Base::Base;                       \
  }

// The silent exception: the application's default handler does not report it.
class EAbort : public Exception {
public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

QUORB_DECLARE_EXCEPTION(EConvertError, Exception);
// A file's failure that the system reported carries the system's error
// number beside the platform's text ("Cannot open file %s"), so that a
// program can add the reason (SysErrorMessage) where it tells the user.
class EStreamError : public Exception {
public:
  using Exception::Exception;
  // The errno of the failing call; 0 when no system call failed.
  int SystemError() const noexcept { return FSystemError; }
  void SetSystemError(int errnoValue) noexcept { FSystemError = errnoValue; }

private:
  int FSystemError = 0;
};
QUORB_DECLARE_EXCEPTION(EFCreateError, EStreamError);
QUORB_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QUORB_DECLARE_EXCEPTION(EFilerError, EStreamError);
QUORB_DECLARE_EXCEPTION(EReadError, EFilerError);
QUORB_DECLARE_EXCEPTION(EWriteError, EFilerError);
QUORB_DECLARE_EXCEPTION(EListError, Exception);
QUORB_DECLARE_EXCEPTION(EStringListError, Exception);
QUORB_DECLARE_EXCEPTION(ERegistryException, Exception);
QUORB_DECLARE_EXCEPTION(EIniFileException, Exception);
QUORB_DECLARE_EXCEPTION(EAssertionFailed, Exception);
QUORB_DECLARE_EXCEPTION(EInvalidOperation, Exception);
QUORB_DECLARE_EXCEPTION(EInvalidArgument, Exception);
QUORB_DECLARE_EXCEPTION(EOutOfMemory, Exception);
QUORB_DECLARE_EXCEPTION(EVariantError, Exception);
QUORB_DECLARE_EXCEPTION(EOleError, Exception);
// A method that its class declares without a body was called.
class EAbstractError : public Exception {
public:
  EAbstractError() : Exception("Abstract Error") {}
  using Exception::Exception;
};

// Carries the Windows error code that the failing call reported.
class EOSError : public Exception {
public:
  EOSError(std::string message, uint32_t errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  uint32_t ErrorCode;
};

// Text-file input errors; ErrorCode holds the platform's I/O result code.
class EInOutError : public Exception {
public:
  EInOutError(std::string message, int errorCode)
      : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

// The platform's resource texts that more than one topic raises.
namespace PlatformTexts {
inline constexpr const char* SFCreateError = "Cannot create file %s";
inline constexpr const char* SFOpenError = "Cannot open file %s";
// The file's name, then the system's reason.
inline constexpr const char* SFWriteError = "Cannot write file %s. %s";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SInvalidPropertyValue = "Invalid property value";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SDuplicateString = "String list does not allow duplicates";
inline constexpr const char* SSortedListError = "Operation not allowed on sorted string list";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SInvalidFormat = "Format '%s' invalid or incompatible with argument";
inline constexpr const char* SArgumentMissing = "No argument for format '%s'";
inline constexpr const char* SInvalidDate = "'%s' is not a valid date";
inline constexpr const char* SInvalidTime = "'%s' is not a valid time";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* SRegCreateFailed = "Failed to create key %s";
inline constexpr const char* SRegSetDataFailed = "Failed to set data for '%s'";
inline constexpr const char* SRegGetDataFailed = "Failed to get data for '%s'";
inline constexpr const char* SInvalidRegType = "Invalid data type for '%s'";
inline constexpr const char* SOSError = "System Error.  Code: %d.\r\n%s";
inline constexpr const char* SUnkOSError = "A call to an OS function failed";
inline constexpr const char* SInOutError = "I/O error %d";
inline constexpr const char* SAssertionFailed = "Assertion failed";
}  // namespace PlatformTexts

// errno → the Windows error code that the same failure gives on the platform
// (ENOENT → 2, EACCES → 5, ...); unknown values map to ERROR_GEN_FAILURE (31).
uint32_t ErrnoToWinError(int errnoValue);
// The platform's text for an errno value, as the system would word it
// ("The system cannot find the file specified.").
std::string SysErrorMessage(int errnoValue);
// Raises EOSError for errno (the current errno when 0 is given).
[[noreturn]] void RaiseLastOSError(int errnoValue = 0);

}  // namespace platform
QUORB_END_API
