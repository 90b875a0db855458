// Windows INI files: "[Section]" lines and "Key=Value" lines below them.
// Section and key names compare without regard to case (ASCII letters); the
// value is the text after the first "=" with blanks around it removed (and
// one pair of enclosing quotes, as the platform's profile reader does);
// lines beginning with ";" are comments; the first occurrence of a section
// or key wins. The file is read once, when the object is created; a missing
// file reads as empty. Every change is written back at once, atomically.
#pragma once

#include "QuorbExport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"
#include "Object.h"

QUORB_BEGIN_API
namespace platform {

class TStringList;

class TIniFile : public TObject {
public:
  explicit TIniFile(const std::string& fileName);
  ~TIniFile() override;
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& defaultValue);
  // Decimal or "$"/"0x" hexadecimal text; anything else gives the default.
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t defaultValue);
  // An integer: 0 is false, any other number true; not a number → the default.
  bool ReadBool(const std::string& section, const std::string& ident, bool defaultValue);

  // Key names of a section, in file order (each name once).
  // The lists are cleared first.
  void ReadSection(const std::string& section, std::vector<std::string>& idents);
  void ReadSection(const std::string& section, TStringList& idents);
  // Section names, in file order (each name once).
  void ReadSections(std::vector<std::string>& sections);
  void ReadSections(TStringList& sections);
  // "Key=Value" for each key of a section.
  void ReadSectionValues(const std::string& section, std::vector<std::string>& values);
  void ReadSectionValues(const std::string& section, TStringList& values);
  // True when the section holds at least one key, as the platform tests it.
  bool SectionExists(const std::string& section);
  bool ValueExists(const std::string& section, const std::string& ident);

  // Writing raises EIniFileException "Unable to write to %s" when the file
  // cannot be replaced.
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  void WriteBool(const std::string& section, const std::string& ident, bool value);
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& ident);
  // Writes pending changes; every change is already written, so this only
  // makes sure the file matches the object.
  void UpdateFile();

private:
  struct Line {
    std::string Text;     // the line as read, without its end
    int Kind = 0;         // 0 other, 1 section header, 2 key
    std::string Name;     // section or key name, trimmed
    std::string Value;    // key value, trimmed and unquoted
  };
  int FindSection(const std::string& section) const;
  int SectionEnd(int header) const;
  int FindKey(int header, const std::string& ident) const;
  void Save();

  std::string FFileName;
  std::vector<Line> FLines;
  std::string FLineBreak = "\r\n";
  bool FReadOnly = false;
};

}  // namespace platform
QUORB_END_API
