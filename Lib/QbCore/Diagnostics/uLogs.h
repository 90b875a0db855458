// Text logs: a log turns a message and a level into a time-stamped line, and
// an output takes the lines; the file output is size-limited with one backup
// generation. The application log writes beside the executable as <name>.dbg.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <memory>
#include <string>

#include "DateTime.h"
#include "Object.h"

QUORB_BEGIN_API

namespace platform {
class TStream;
class TFileStream;
class TWriter;
}  // namespace platform

class TQbLogOutput : public TObject {
public:
  virtual void Write(const std::string& text) = 0;
  virtual void Flush() {}
  // Bytes written so far; -1 when the output has no size.
  virtual int32_t GetSize() { return -1; }
};

// Forwards everything to the output that GetOutput supplies.
class TQbLogOutputAdapter : public TQbLogOutput {
public:
  void Write(const std::string& text) override { GetOutput()->Write(text); }
  void Flush() override { GetOutput()->Flush(); }
  int32_t GetSize() override { return GetOutput()->GetSize(); }
  virtual TQbLogOutput* GetOutput() = 0;
};

// Collects lines in a 1024-byte writer buffer over a stream it does not own.
class TQbStreamLogOutput : public TQbLogOutput {
public:
  explicit TQbStreamLogOutput(TStream* stream);
  ~TQbStreamLogOutput() override;
  void Write(const std::string& text) override;
  void Flush() override;
  int32_t GetSize() override;
  void DropWriter();

private:
  TStream* FStream;
  std::unique_ptr<TWriter> FWriter;
  int32_t FBufferSize = 1024;
};

class TQbFileLogOutput : public TQbLogOutputAdapter {
public:
  TQbFileLogOutput(std::string fileName, bool append);
  ~TQbFileLogOutput() override;
  void Write(const std::string& text) override;
  TQbLogOutput* GetOutput() override;
  // Moves a file that has grown past MaxSize to the backup name, replacing an
  // older backup, so the backup always holds the previous generation.
  void CheckMaxSize();
  std::string GetBackupFilename() const;
  void DropOutput();

  const std::string& FileName() const { return FFileName; }
  int32_t MaxSize() const { return FMaxSize; }
  void SetMaxSize(int32_t value) { FMaxSize = value; }

private:
  std::string FFileName;
  bool FAppend;
  std::unique_ptr<TFileStream> FFileStream;
  std::unique_ptr<TQbStreamLogOutput> FStreamOutput;
  int32_t FMaxSize = 0;
};

class TQbCustomLog : public TObject {
public:
  TQbCustomLog();
  virtual std::string MakeLine(uint8_t level, const std::string& message, TDateTime time);
  void SetOutput(TQbLogOutput* output);
  TQbLogOutput* Output() const { return FOutput; }
  void WriteLine(const std::string& message, uint8_t level);
  void WriteData(const std::string& message, const void* data, int32_t count, uint8_t level);
  void Flush();

protected:
  std::string FLineFormat = "%s [%s] %s";

private:
  TQbLogOutput* FOutput = nullptr;
  uint8_t FLevelLimit = 0;
  std::string FTimeFormat = "hh:nn:ss.zzz";
};

// The file name of the application log: the executable's path with ".dbg".
std::string QbApplicationLogFileName();

class TQbApplicationLog : public TQbCustomLog {
public:
  // Starts a fresh <executable>.dbg (or the file given) with the line "Log started.".
  explicit TQbApplicationLog(const std::string& fileName = QbApplicationLogFileName());
  // Writes "Log stopped." and closes the file.
  ~TQbApplicationLog() override;
  TQbFileLogOutput* GetOutput() const { return FFileOutput.get(); }

private:
  std::unique_ptr<TQbFileLogOutput> FFileOutput;
};

QUORB_END_API
