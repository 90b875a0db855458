/*
 * Loads the whole file at construction into a vector of Line records, each keeping its raw text
 * plus a parsed kind, name and value. Every read scans that vector; every change edits it and then
 * rewrites the whole file from the raw texts through Save. FindSection, SectionEnd and FindKey
 * work on indexes: a section runs from its header to the next header line, and the first matching
 * header or key is the one used, so keys below a later header of the same name are never read.
 * FReadOnly is set only while loading and makes every Save throw.
 */
#include "IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "AtomicFile.h"
#include "Classes.h"
#include "Files.h"
#include "Posix.h"
#include "SysUtils.h"

namespace platform {

namespace {

// A file beyond this size is not loaded; the object then reads as empty and
// refuses changes, so that the file is never replaced by a partial copy.
constexpr off_t kMaxIniFileSize = 16 * 1024 * 1024;

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

TIniFile::TIniFile(const std::string& fileName) : FFileName(fileName) {
  const std::string path = ResolvePath(fileName);
  // A missing file or folder (ENOENT, ENOTDIR) leaves the object empty but writable, so the first
  // write creates the file. Any other open failure makes it read-only, since saving would replace
  // a file that could not be read.
  const int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) {
    FReadOnly = errno != ENOENT && errno != ENOTDIR;
    return;
  }
  struct stat st;
  std::string text;
  // Something that is not a regular file, or is larger than the limit, is not parsed and is never
  // overwritten.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIniFileSize) {
    FReadOnly = true;
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t got = ReadFull(fd, text.data(), text.size());
    if (got < 0) FReadOnly = true;
    // A short read keeps only the bytes that arrived; a failed read leaves the text empty and the
    // object read-only.
    text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  }
  close(fd);
  if (FReadOnly) return;

  // The file's own line break is kept for saving. A file with any CR LF, or with no line break at
  // all, is written with CR LF; one with only bare LF keeps LF.
  if (text.find("\r\n") == std::string::npos && text.find('\n') != std::string::npos) FLineBreak = "\n";
  size_t start = 0;
  auto addLine = [&](std::string raw) {
    Line line;
    line.Text = std::move(raw);
    const std::string t = Trim(line.Text);
    // Example: "  Port = '8080' " becomes a key named Port with value 8080, and "[ Main ] note"
    // becomes a header named Main. A header without "]" takes the rest of the line as its name,
    // and a line starting with "=" (eq 0) or without "=" stays kind 0 and is only written back.
    if (t.empty() || t[0] == ';') {
      line.Kind = 0;
    } else if (t[0] == '[') {
      const size_t close = t.find(']');
      line.Kind = 1;
      line.Name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    } else if (const size_t eq = t.find('='); eq != std::string::npos && eq > 0) {
      line.Kind = 2;
      line.Name = Trim(t.substr(0, eq));
      line.Value = Trim(t.substr(eq + 1));
      const size_t n = line.Value.size();
      if (n >= 2 && (line.Value[0] == '"' || line.Value[0] == '\'') && line.Value[n - 1] == line.Value[0])
        line.Value = line.Value.substr(1, n - 2);
    }
    FLines.push_back(std::move(line));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // CR LF, a lone CR and a lone LF each end one line, so "a\r\nb\rc" gives three lines; a last
    // line without a break is added after the loop.
    if (text[i] == '\r' || text[i] == '\n') {
      addLine(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) addLine(text.substr(start));
}

TIniFile::~TIniFile() = default;

int TIniFile::FindSection(const std::string& section) const {
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i].Kind == 1 && SameText(FLines[i].Name, section)) return static_cast<int>(i);
  return -1;
}

int TIniFile::SectionEnd(int header) const {
  size_t i = static_cast<size_t>(header) + 1;
  while (i < FLines.size() && FLines[i].Kind != 1) ++i;
  return static_cast<int>(i);
}

int TIniFile::FindKey(int header, const std::string& ident) const {
  if (header < 0) return -1;
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i)
    if (FLines[i].Kind == 2 && SameText(FLines[i].Name, ident)) return i;
  return -1;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& defaultValue) {
  const int k = FindKey(FindSection(section), ident);
  return k < 0 ? defaultValue : FLines[k].Value;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t defaultValue) {
  int32_t value;
  // A missing key reaches TryStrToInt as empty text and goes through the same test as any other
  // value.
  return TryStrToInt(ReadString(section, ident, ""), value) ? value : defaultValue;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident, bool defaultValue) {
  // The default travels through ReadInteger as 1 or 0, so a missing or non-numeric value returns
  // defaultValue, while "-1" or "2" read as true.
  return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TIniFile::ReadSection(const std::string& section, std::vector<std::string>& idents) {
  idents.clear();
  const int header = FindSection(section);
  if (header < 0) return;
  const int end = SectionEnd(header);
  // FindKey returns the first key of that name in the section, so the test passes only at first
  // occurrences: keys A, a, B are listed as A and B.
  for (int i = header + 1; i < end; ++i)
    if (FLines[i].Kind == 2 && FindKey(header, FLines[i].Name) == i) idents.push_back(FLines[i].Name);
}

void TIniFile::ReadSections(std::vector<std::string>& sections) {
  sections.clear();
  // Only a header that FindSection itself would return is listed, so a repeated section name
  // appears once, at its first place.
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i].Kind == 1 && FindSection(FLines[i].Name) == static_cast<int>(i))
      sections.push_back(FLines[i].Name);
}

void TIniFile::ReadSectionValues(const std::string& section, std::vector<std::string>& values) {
  values.clear();
  const int header = FindSection(section);
  if (header < 0) return;
  const int end = SectionEnd(header);
  for (int i = header + 1; i < end; ++i)
    if (FLines[i].Kind == 2 && FindKey(header, FLines[i].Name) == i)
      values.push_back(FLines[i].Name + "=" + FLines[i].Value);
}

namespace {

// Clears the list and adds within BeginUpdate/EndUpdate, so callers get exactly the vector's
// items, in order.
void FillList(TStringList& list, const std::vector<std::string>& items) {
  list.BeginUpdate();
  list.Clear();
  for (const auto& s : items) list.Add(s);
  list.EndUpdate();
}

}  // namespace

void TIniFile::ReadSection(const std::string& section, TStringList& idents) {
  std::vector<std::string> items;
  ReadSection(section, items);
  FillList(idents, items);
}

void TIniFile::ReadSections(TStringList& sections) {
  std::vector<std::string> items;
  ReadSections(items);
  FillList(sections, items);
}

void TIniFile::ReadSectionValues(const std::string& section, TStringList& values) {
  std::vector<std::string> items;
  ReadSectionValues(section, items);
  FillList(values, items);
}

bool TIniFile::SectionExists(const std::string& section) {
  std::vector<std::string> idents;
  ReadSection(section, idents);
  // A header with no key lines below it, only comments or blanks, counts as not existing.
  return !idents.empty();
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) {
  return FindKey(FindSection(section), ident) >= 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  // A line break would turn the rest of the text into lines of its own.
  if (Trim(section).empty() || Trim(ident).empty() || HasLineBreak(section) || HasLineBreak(ident) ||
      HasLineBreak(value) || ident.find('=') != std::string::npos)
    throw EIniFileException("Unable to write to " + FFileName);
  // Text keeps ident and value exactly as given, while Name and Value are stored trimmed for later
  // lookups.
  Line line;
  line.Kind = 2;
  line.Text = ident + "=" + value;
  line.Name = Trim(ident);
  line.Value = Trim(value);
  const int header = FindSection(section);
  // A new section is appended at the end of the file, header first, then the key.
  if (header < 0) {
    Line head;
    head.Kind = 1;
    head.Text = "[" + section + "]";
    head.Name = Trim(section);
    FLines.push_back(std::move(head));
    FLines.push_back(std::move(line));
  } else if (const int k = FindKey(header, ident); k >= 0) {
    // An existing key is replaced in place at its first occurrence; later duplicates stay as they
    // are.
    FLines[k] = std::move(line);
  } else {
    // A new key goes after the section's last non-blank line. For header, A=1, blank, next header,
    // SectionEnd is 3 and the blank at 2 moves at to 2, so the blank line still separates the
    // sections; the loop never goes below header + 1.
    int at = SectionEnd(header);
    while (at > header + 1 && FLines[at - 1].Kind == 0 && Trim(FLines[at - 1].Text).empty()) --at;
    FLines.insert(FLines.begin() + at, std::move(line));
  }
  // FLines is changed before Save, so if Save throws the object keeps the change and a later
  // successful save writes it.
  Save();
}

void TIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  // Written as 1 or 0, which ReadBool and ReadInteger read back.
  WriteString(section, ident, value ? "1" : "0");
}

void TIniFile::EraseSection(const std::string& section) {
  const int header = FindSection(section);
  if (header < 0) return;
  // Removes the header and every line up to the next header, comments and blanks included; only
  // the first section of that name is removed.
  FLines.erase(FLines.begin() + header, FLines.begin() + SectionEnd(header));
  Save();
}

void TIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  const int k = FindKey(FindSection(section), ident);
  // Nothing is saved when the key is absent.
  if (k < 0) return;
  FLines.erase(FLines.begin() + k);
  Save();
}

void TIniFile::UpdateFile() { Save(); }

void TIniFile::Save() {
  const std::string path = ResolvePath(FFileName);
  if (FReadOnly) throw EIniFileException("Unable to write to " + FFileName);
  std::string text;
  // Every line, the last one included, is followed by FLineBreak; untouched lines are written with
  // their original text.
  for (const auto& line : FLines) text += line.Text + FLineBreak;

  // A new file gets 0666 minus the umask, a replaced one keeps its mode.
  try {
    TAtomicFile temp(path);
    if (!WriteAll(temp.Handle(), text)) throw EWriteError(PlatformTexts::SWriteError);
    temp.Commit();
  } catch (const Exception&) {
    // Any library Exception while writing or committing becomes the same EIniFileException that
    // the other write failures raise.
    throw EIniFileException("Unable to write to " + FFileName);
  }
}

}  // namespace platform
