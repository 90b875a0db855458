// Entries compressed and unpacked side by side on worker threads. Each entry
// is a zlib stream of its own, so workers can deflate or inflate whole entries
// at the same time while the calling thread appends them to the archive in
// directory order, or renames the unpacked files in the order asked for. The
// archive holds the same bytes, and the same errors come in the same order,
// as when the entries are handled one by one.
#pragma once

#include "QbBase.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uStreams.h"

QUORB_BEGIN_API

// Compresses files, or the entries of another archive, on worker threads and
// appends them to a directory writer in the order in which they were queued.
// The threads start with the object and end with Finish or its destruction.
// Memory stays bounded whatever the archive's size: at most 512 entries are
// queued, and 4 MiB of compressed output and 64 KiB per worker wait in memory;
// output of entries far ahead of the writer waits in one temporary file instead.
class TQbEntryCompressor : public TObject {
public:
  // workers: the threads that compress, at least 1.
  TQbEntryCompressor(TQbDirWriter& dirWriter, int32_t workers);
  // Stops the workers; entries not yet written are dropped.
  ~TQbEntryCompressor() override;

  // Queues a file as QbAddFileToArchive adds it. Meanwhile writes the entries
  // that are ready, and raises the first failure in entry order: what adding
  // the files one by one would have raised. Nothing after it is written, and
  // every later call raises it again.
  void AddFile(const std::string& fileName, const std::string& storedName, bool compress);
  // Queues every entry of source as QbCopyArchive copies it (inflated and
  // compressed anew when compressed or when compressAll is set). source's
  // archive must stay open and unchanged until Finish.
  void CopyArchive(TQbDirReader& source, bool compressAll);
  // Writes every queued entry and ends the workers; raises as AddFile.
  void Finish();

  // Called on the calling thread after each entry is written, with its number
  // counted from 0 in the order of queueing.
  std::function<void(std::size_t number)> OnEntryWritten;

  // The 64 KiB blocks of output that may wait in memory (64 and one per worker).
  void SetBufferLimitForTesting(int32_t blocks);

private:
  struct TState;
  std::unique_ptr<TState> F;
};

// Extracts names[i] into folder as QbExtractFileFromArchive does, with workers
// threads inflating side by side (1: everything on the calling thread). Each
// file is written under a temporary name beside its target; once a group of
// them is written, one sync per file system makes their data durable, and
// then they are renamed in the order of names, so neither a failure nor a cut
// power leaves a partial file under an entry's name. With onResult each name's
// outcome is reported in the order of names, on the calling thread, and the
// other names are still extracted. Without it the first failure ends the
// extraction and is raised: the names before it are extracted, none after it,
// and no folder is left that only a name after it made.
void QbExtractFilesFromArchive(TQbDirReader& dirReader, const std::vector<std::string>& names,
                               const std::string& folder, int32_t workers, const TQbExtractResult& onResult = {});

// The most files renamed after one sync (256); 0 puts the default back.
void QbSetExtractGroupForTesting(std::size_t files);
// Called after each sync of the unpacked files' file systems, on the thread
// that synced; an empty hook puts none back.
void QbSetExtractSyncHookForTesting(std::function<void()> hook);

QUORB_END_API
