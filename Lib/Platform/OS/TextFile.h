// Text-file input as the platform's text files read it: a line ends at CR
// (an LF right after it belongs to it), at a lone LF, at the character 26
// (which also ends the file: nothing after it is read) and at the end of the file. Nothing is trimmed. Errors raise EInOutError with the
// platform's I/O result code: 2 "File not found", 3 "Path not found",
// 5 "File access denied", 100 "Read beyond end of file", 103 "File not open",
// else "I/O error %d".
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"

QUORB_BEGIN_API
namespace platform {

class TTextFile {
public:
  TTextFile() = default;
  // AssignFile and Reset in one step.
  explicit TTextFile(const std::string& fileName);
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();

  // A line longer than this raises EInOutError, so that no input can make a
  // reader take unbounded memory.
  static constexpr std::size_t MaxLineLength = std::size_t{64} << 20;

  void AssignFile(const std::string& fileName);
  // Opens the assigned file for reading (the name resolved without regard to case).
  void Reset();
  // The next line without its line end; at the end of the file the empty text.
  // Reading a file that is not open raises 103.
  void ReadLn(std::string& line);
  std::string ReadLn();
  // True at the end of the file or before a character 26.
  bool Eof();
  // Closing a file that is not open does nothing.
  void CloseFile();
  bool IsOpen() const { return FHandle >= 0; }
  const std::string& FileName() const { return FFileName; }

private:
  // Makes the buffer hold at least one unread byte; false at the end of the file.
  bool Fill();

  std::string FFileName;
  int FHandle = -1;
  std::vector<char> FBuffer;
  std::size_t FBufPos = 0;
  std::size_t FBufEnd = 0;
  bool FAtEnd = false;
};

// Raises EInOutError with the platform's text for code.
[[noreturn]] void RaiseInOutError(int code);

}  // namespace platform
QUORB_END_API
