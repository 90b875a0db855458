/*
 * Walks a folder tree and reports each file through event callbacks. Execute moves the state from
 * idle to running, calls Activate, scans the root folder depth first, then calls Terminate, and
 * returns to idle even when an event raises. Stop only marks a running scan as stopping, and each
 * listing loop checks that before every entry. The options and root folder can change only while
 * idle.
 */
#include "FileIterator.h"

#include "Files.h"
#include "uFunc.h"

std::string FileIteratorText(int32_t id) {
  switch (id) {
    case SFileIteratorBusy:
      return "Cannot change options on fly. Try later";
    case SFileIteratorNotAvailable:
      return "Iterator is not available at the moment. Please call later, but do call";
    default:
      return {};
  }
}

namespace {

// A listing that is closed also when an event raises.
class TListing {
public:
  TListing(const std::string& mask, TSearchRec& rec) : FRec(rec), FFound(FindFirst(mask, faAnyFile, rec) == 0) {}
  ~TListing() {
    if (FOpen) FindClose(FRec);
  }
  TListing(const TListing&) = delete;
  TListing& operator=(const TListing&) = delete;
  bool Found() const { return FFound; }
  void Next() { FFound = FindNext(FRec) == 0; }

private:
  TSearchRec& FRec;
  bool FFound;
  // Declared after FFound, so it takes the result of FindFirst: a listing whose FindFirst failed
  // is never closed, and one that reached its end through Next still is.
  bool FOpen = FFound;
};

}  // namespace

TFileIterator::TFileIterator() = default;

void TFileIterator::CheckIdle() const {
  if (FState != fisIdle) throw EFileIteratorError(FileIteratorText(SFileIteratorBusy));
}

void TFileIterator::SetOptions(TFileIteratorOptions value) {
  CheckIdle();
  FOptions = value;
}

void TFileIterator::SetRootFolder(const std::string& value) {
  CheckIdle();
  FRootFolder = value;
}

void TFileIterator::Execute() {
  // A second Execute while a scan runs, such as one made from an event, raises this, whereas the
  // setters raise the busy text.
  if (FState != fisIdle) throw EFileIteratorError(FileIteratorText(SFileIteratorNotAvailable));
  FState = fisRunning;
  try {
    Activate();
    ScanFolder(FRootFolder);
    Terminate();
  } catch (...) {
    FState = fisIdle;
    throw;
  }
  FState = fisIdle;
}

void TFileIterator::Stop() {
  if (FState == fisRunning) FState = fisStopping;
}

void TFileIterator::ScanFolder(const std::string& folder) {
  const std::string dir = QbDelPathDelimiter(folder);
  TSearchRec rec;
  for (TListing listing(dir + PathDelim + "*.*", rec); listing.Found() && FState != fisStopping; listing.Next()) {
    const std::string path = dir + PathDelim + rec.Name;
    // Folders are never reported themselves; names starting with a dot, which include "." and
    // "..", are not entered, so a folder never rescans itself or its parent.
    if (rec.Attr & faDirectory) {
      // A folder reached through a symbolic link is not entered: a link to a
      // parent folder would make the scan run without end.
      if (!rec.Name.starts_with(".") && FOptions.Contains(fiRecurseFolders) && !IsSymbolicLink(path))
        ScanFolder(path);
      continue;
    }
    if (rec.Attr & faVolumeID) continue;
    TFileInfo info;
    // Without fiDetails the events receive a default TFileInfo.
    if (FOptions.Contains(fiDetails)) {
      info.Size = static_cast<int32_t>(rec.Size);
      info.Time = rec.Time;
      info.Attr = rec.Attr & (faReadOnly | faHidden | faSysFile | faArchive);
    }
    // Starts true, so without a query handler every file is added.
    bool canAdd = true;
    const std::string name = FOptions.Contains(fiPath) ? path : rec.Name;
    AddFileQuery(name, info, canAdd);
    if (canAdd) AddFile(name, info);
  }
}

void TFileIterator::AddFile(const std::string& fileName, const TFileInfo& fileInfo) {
  if (OnAddFile) OnAddFile(this, fileName, fileInfo);
}

void TFileIterator::AddFileQuery(const std::string& fileName, const TFileInfo& fileInfo, bool& canAdd) {
  if (OnAddFileQuery) OnAddFileQuery(this, fileName, fileInfo, canAdd);
}

void TFileIterator::Activate() {
  if (OnActivate) OnActivate(this);
}

void TFileIterator::Terminate() {
  if (OnTerminate) OnTerminate(this);
}
