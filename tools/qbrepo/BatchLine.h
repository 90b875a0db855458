// The lines of a batch: each a command line without "qbrepo", read from a
// file or standard input, split into words and parsed as the program's own
// arguments would be.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"

namespace qbrepo {

// The longest line a batch keeps; a longer one is read through and refused,
// so that input without line ends cannot fill the memory.
constexpr std::size_t kMaxBatchLine = std::size_t{1} << 20;

// True for a line that runs nothing: blank, or a comment beginning with #.
bool IsBatchLineSkipped(const std::string& line);

// The words of a batch line, split at blanks. Double quotes hold blanks, with
// \" and \\ the only escapes inside them; outside them a backslash is an
// ordinary character, as key paths need it. An unclosed quote is a
// tool::TUsageError.
std::vector<std::string> SplitBatchLine(const std::string& line);

// The options of a batch line, as the words would give them alone.
TOptions ParseBatchLine(const std::vector<std::string>& words);

// Reads the next line without its line end; false at the end of the input.
// A line longer than kMaxBatchLine is read through and kept no further.
bool ReadBatchLine(std::FILE* in, const std::string& name, std::string& line, bool& overlong);

}  // namespace qbrepo
