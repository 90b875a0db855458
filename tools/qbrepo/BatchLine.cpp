/*
 * Turns batch input into options, one line at a time. ReadBatchLine reads a line with a length
 * cap. IsBatchLineSkipped drops blank and comment lines. SplitBatchLine breaks the rest into
 * words, and ParseBatchLine runs those words through the program's own argument parser.
 */
#include "BatchLine.h"

#include "Exception.h"

namespace qbrepo {

using namespace tool;

bool IsBatchLineSkipped(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  // A line of only blanks and tabs gives npos, so it is skipped like an empty one.
  return first == std::string::npos || line[first] == '#';
}

std::vector<std::string> SplitBatchLine(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return words;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] != '"') {
        word += line[i++];
        continue;
      }
      // Remembered for the error: in `get "a b` the quote at index 4 is reported as column 5.
      const std::size_t open = i++;
      for (;;) {
        if (i >= line.size()) throw TUsageError{"the quote in column " + std::to_string(open + 1) + " is not closed"};
        const char c = line[i++];
        if (c == '"') break;
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) word += line[i++];
        else word += c;
      }
    }
    // A word of just "" is still pushed, as an empty word.
    words.push_back(std::move(word));
  }
}

TOptions ParseBatchLine(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") break;
    // The manager read its switches at the start: they hold for the batch.
    if (IsFrameworkSwitch(word))
      throw TUsageError{"the switch " + word + " holds for the whole batch: give it to qbrepo batch"};
  }
  // The words become argv after a program name, and argv points into args, which must outlive
  // ParseArgs.
  std::vector<std::string> args{"qbrepo"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  TOptions o = ParseArgs(static_cast<int>(argv.size()), argv.data());
  if (o.Command == "batch") throw TUsageError{"a batch line cannot start another batch"};
  return o;
}

bool ReadBatchLine(std::FILE* in, const std::string& name, std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  int c;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // One byte more than a line may hold: the carriage return of a CRLF end.
    if (line.size() <= kMaxBatchLine) line += static_cast<char>(c);
    else overlong = true;
  }
  if (std::ferror(in)) throw EReadError("Cannot read " + name);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // One extra byte was kept for a CR, so a line still too long once the CR is stripped is
  // overlong.
  if (line.size() > kMaxBatchLine) overlong = true;
  // True also for a last line without a newline.
  return any;
}

}  // namespace qbrepo
