/*
 * Log lines pass from a custom log, which formats time, level and message, to an output. The file
 * output opens its file only when first needed and wraps it in a stream output whose buffered
 * writer also appears on first write. Each file write first checks the size; past the limit the
 * file is closed and moved to the backup name, and the next write opens a new one.
 */
#include "uLogs.h"

#include "CmdLine.h"
#include "Filer.h"
#include "Files.h"
#include "Format.h"
#include "Streams.h"
#include "SysUtils.h"

TQbStreamLogOutput::TQbStreamLogOutput(TStream* stream) : FStream(stream) {}

TQbStreamLogOutput::~TQbStreamLogOutput() { DropWriter(); }

void TQbStreamLogOutput::Write(const std::string& text) {
  // Made on first write, so an output that is never written to leaves the stream untouched.
  if (!FWriter) FWriter = std::make_unique<TWriter>(FStream, FBufferSize);
  FWriter->Write(text.data(), static_cast<int64_t>(text.size()));
}

void TQbStreamLogOutput::Flush() {
  if (FWriter) FWriter->FlushBuffer();
}

int32_t TQbStreamLogOutput::GetSize() {
  // Before any write this is the stream's position; after it, the writer's position, which counts
  // bytes still in the buffer.
  return static_cast<int32_t>(FWriter ? FWriter->Position() : FStream->GetPosition());
}

void TQbStreamLogOutput::DropWriter() {
  if (!FWriter) return;
  // Flush first so a failing write is reported instead of lost in the destructor.
  FWriter->FlushBuffer();
  FWriter.reset();
}

TQbFileLogOutput::TQbFileLogOutput(std::string fileName, bool append)
    : FFileName(std::move(fileName)), FAppend(append) {}

TQbFileLogOutput::~TQbFileLogOutput() {
  try {
    DropOutput();
  } catch (...) {
    // Nothing can report a failing last write while the output goes away.
  }
}

void TQbFileLogOutput::Write(const std::string& text) {
  CheckMaxSize();
  GetOutput()->Write(text);
}

TQbLogOutput* TQbFileLogOutput::GetOutput() {
  if (FStreamOutput) return FStreamOutput.get();
  if (!FFileStream) {
    // Creating a missing file first lets the open modes below succeed; the temporary stream closes
    // at once.
    if (!FileExists(FFileName)) TFileStream(FFileName, fmCreate);
    FFileStream = std::make_unique<TFileStream>(
        FFileName, (FAppend ? fmOpenReadWrite : fmOpenWrite) | fmShareDenyWrite);
    if (FAppend)
      FFileStream->Seek(0, soEnd);
    else
      FFileStream->SetSize(0);
    // Only the first opening appends; reopening after a rotation empties the file.
    FAppend = false;
  }
  FStreamOutput = std::make_unique<TQbStreamLogOutput>(FFileStream.get());
  return FStreamOutput.get();
}

void TQbFileLogOutput::CheckMaxSize() {
  // A limit of zero or less turns rotation off; asking the size opens the file if needed.
  if (FMaxSize <= 0 || GetOutput()->GetSize() <= FMaxSize) return;
  DropOutput();
  // A failed move is not reported: the log then goes on in the same file,
  // which the next opening empties.
  ReplaceFile(FFileName, GetBackupFilename());
}

std::string TQbFileLogOutput::GetBackupFilename() const {
  const std::string ext = ExtractFileExt(FFileName);
  // For example "app.dbg" gives "app.~dbg", and a name without extension gets ".~".
  return ChangeFileExt(FFileName, ".~" + (ext.empty() ? ext : ext.substr(1)));
}

void TQbFileLogOutput::DropOutput() {
  if (FStreamOutput) {
    auto output = std::move(FStreamOutput);
    output->DropWriter();
  }
  FFileStream.reset();
}

TQbCustomLog::TQbCustomLog() = default;

std::string TQbCustomLog::MakeLine(uint8_t level, const std::string& message, TDateTime time) {
  // The arguments are time, level and message, so the default format gives "12:30:05.123 [0]
  // text".
  return Format(FLineFormat, {FormatDateTime(FTimeFormat, time), IntToStr(level), message});
}

void TQbCustomLog::SetOutput(TQbLogOutput* output) {
  if (output == FOutput) return;
  // Flushing the old output keeps its buffered lines from being left behind.
  if (FOutput) FOutput->Flush();
  FOutput = output;
}

void TQbCustomLog::WriteLine(const std::string& message, uint8_t level) {
  // FOutput must already be set.
  if (level > FLevelLimit) return;
  FOutput->Write(MakeLine(level, message, Now()) + "\r\n");
}

void TQbCustomLog::WriteData(const std::string& message, const void* data, int32_t count,
                             uint8_t level) {
  WriteLine(message, level);
  // Checked again because WriteLine returns nothing; a count of zero or less writes only the line
  // break.
  if (level > FLevelLimit) return;
  std::string piece(static_cast<const char*>(data), count > 0 ? static_cast<size_t>(count) : 0);
  FOutput->Write(piece + "\r\n");
}

void TQbCustomLog::Flush() { FOutput->Flush(); }

std::string QbApplicationLogFileName() { return ChangeFileExt(ParamStr(0), ".dbg"); }

TQbApplicationLog::TQbApplicationLog(const std::string& fileName)
    : FFileOutput(std::make_unique<TQbFileLogOutput>(fileName, false)) {
  // "%2:s" takes the third argument, so the level is left out of each line.
  FLineFormat = "%s %2:s";
  SetOutput(FFileOutput.get());
  FFileOutput->SetMaxSize(1048576);
  WriteLine("Log started.", 0);
}

TQbApplicationLog::~TQbApplicationLog() {
  try {
    WriteLine("Log stopped.", 0);
  } catch (...) {
    // The file may have become unwritable; the log still has to go away.
  }
}
