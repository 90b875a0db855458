/*
 * Parses list settings and checks library paths against trusted folders, comparing expanded paths
 * as text.
 */
#include "Rules.h"

#include "QbBase.h"

#include "Files.h"
#include "SysUtils.h"

namespace provider {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // The loop runs one past the end so that the last item is flushed; "a; b,,c" yields a, b and c,
  // and blank items are dropped.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';' || text[i] == ',') {
      item = Trim(item);
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += text[i];
    }
  }
  return items;
}

std::vector<std::string> TrustedFolderList(const std::vector<std::string>& folders) {
  std::vector<std::string> list;
  for (const std::string& folder : folders)
    if (!folder.empty()) list.push_back(IncludeTrailingPathDelimiter(ExpandFileName(folder)));
  return list;
}

bool IsInTrustedFolder(const std::string& library, const std::vector<std::string>& folders) {
  // Compared as normalised text, so that ".." cannot climb out of a folder.
  const std::string path = ExpandFileName(library);
  for (const std::string& folder : folders)
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) return true;
  return false;
}

}  // namespace provider
