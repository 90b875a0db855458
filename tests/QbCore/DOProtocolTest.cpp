// The table of remote methods against itself and against the manual's copy
// in docs/remote-calls.md, which client and provider writers read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DOProtocol.h"

namespace {

// A method as the manual's table states it.
struct TManualMethod {
  // Name is the method cell without backquotes, Args and Values are item counts taken by
  // CountItems, and Writes keeps the cell's text as it stands.
  std::string Name;
  int32_t Args = 0;
  int32_t Values = 0;
  std::string Writes;
};
using TMethodKey = std::pair<std::string, int32_t>;

// Turns the code's enum into the words of the manual's Writes column so both sides compare as
// text; a value outside the three cases gives ?.
std::string WritesText(TQbDOWrites writes) {
  switch (writes) {
    case TQbDOWrites::Never: return "no";
    case TQbDOWrites::Always: return "yes";
    case TQbDOWrites::IfCanCreate: return "if can create";
  }
  return "?";
}

// One line holding every field, so a mismatch shows the whole method on both sides at once.
std::string Describe(const TManualMethod& m) {
  std::ostringstream text;
  text << m.Name << ", " << m.Args << " arguments, " << m.Values << " values back, writes: " << m.Writes;
  return text.str();
}

// Strips spaces only, not tabs; '  a b ' gives 'a b', and a cell of nothing but spaces gives an
// empty string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string Unquoted(const std::string& cell) {
  std::string text;
  for (char c : cell)
    if (c != '`') text += c;
  return text;
}

// "none", or items apart by commas outside parentheses.
int32_t CountItems(const std::string& cell) {
  // Commas inside parentheses belong to one item, so 'a, f(b, c)' counts 2. An empty cell still
  // counts as one item.
  if (cell == "none") return 0;
  int32_t count = 1;
  int depth = 0;
  for (char c : cell) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) ++count;
  }
  return count;
}

// The rows of the manual's method table; an empty interface cell repeats the one above.
std::map<TMethodKey, TManualMethod> ManualMethods(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::map<TMethodKey, TManualMethod> methods;
  std::string line;
  bool inTable = false;
  std::string interface;
  while (std::getline(file, line)) {
    // The header row is found by its start; the next getline skips the separator row below it.
    if (line.rfind("| Interface | # | Method | Arguments | Values back | Writes |", 0) == 0) {
      inTable = true;
      std::getline(file, line);
      continue;
    }
    if (!inTable) continue;
    // The table ends at the first empty line or line not starting with a bar.
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    // Splitting after the leading bar yields one cell per column, since getline gives no empty
    // cell after the closing bar.
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() != 6) {
      ADD_FAILURE() << "a row of the method table has " << cells.size() << " cells, not 6: " << line;
      continue;
    }
    // An empty interface cell keeps the interface of the row above.
    if (!cells[0].empty()) interface = Unquoted(cells[0]);
    // stoi throws on a # cell that is not a number, which fails the test.
    const TMethodKey key{interface, std::stoi(cells[1])};
    if (methods.count(key)) ADD_FAILURE() << "the manual lists " << interface << " method " << key.second << " twice";
    // A duplicate row is reported and then overwrites the earlier one.
    methods[key] = {Unquoted(cells[2]), CountItems(cells[3]), CountItems(cells[4]), cells[5]};
  }
  EXPECT_TRUE(inTable) << path << " has no method table";
  return methods;
}

}  // namespace

TEST(DOProtocol, ManualListsTheCodesMethods) {
  std::map<TMethodKey, TManualMethod> manual = ManualMethods(QUORB_REMOTE_CALLS_MANUAL);
  // Every code method found in the manual is erased from the map, so whatever remains afterwards
  // is a row the code's table lacks.
  for (const TQbDOMethod& method : QbDOMethods) {
    const TMethodKey key{std::string(method.Interface), method.Number};
    const TManualMethod code{std::string(method.Name), method.Args, method.Values, WritesText(method.Writes)};
    const auto found = manual.find(key);
    if (found == manual.end()) {
      ADD_FAILURE() << "the manual lacks " << key.first << " method " << key.second << ": " << Describe(code);
      continue;
    }
    EXPECT_EQ(Describe(found->second), Describe(code)) << key.first << " method " << key.second;
    manual.erase(found);
  }
  for (const auto& [key, method] : manual)
    ADD_FAILURE() << "the manual lists " << key.first << " method " << key.second << " (" << Describe(method)
                  << ") that the code's table does not";
}

// The numbers are the order of each interface's method table: from 1 (0 for
// IUnknown's own), with no gap and no name twice.
TEST(DOProtocol, EachInterfaceNumbersItsMethodsInOrder) {
  std::map<std::string, std::vector<std::string>> names;
  for (const TQbDOMethod& method : QbDOMethods) {
    std::vector<std::string>& listed = names[std::string(method.Interface)];
    // The expected number is the count of methods already seen under the same interface plus its
    // first number: an interface's third row must carry 3, or 2 under IUnknown.
    const int32_t first = method.InterfaceID == IID_IUnknown ? 0 : 1;
    EXPECT_EQ(method.Number, first + static_cast<int32_t>(listed.size())) << method.Interface << "." << method.Name;
    for (const std::string& name : listed) EXPECT_NE(name, method.Name) << method.Interface;
    listed.emplace_back(method.Name);
  }
}

TEST(DOProtocol, FindsAMethodOnlyUnderItsOwnInterface) {
  struct TCase {
    GUID Interface;
    int32_t Number;
    const char* Name;  // null: no such method
  };
  // Null cases cover 0 under an interface numbered from 1, numbers above those found, a negative
  // number and interfaces with nothing at that number.
  const TCase cases[] = {
      {IID_IQbComStorage, 7, "WriteValuesEx"},      {IID_IQbComStorage, 12, "GetLastErrorText"},
      {IID_IQbComLocks, 3, "GetLastErrorText"},     {IID_IQbProviderManager, 2, "Logon"},
      {IID_IUnknown, 0, "QueryInterface"},          {IID_IQbComStorage, 0, nullptr},
      {IID_IQbComStorage, 16, nullptr},             {IID_IQbComLocks, 4, nullptr},
      {IID_IQbProviderManager, -1, nullptr},        {IID_IUnknown, 1, nullptr},
      {IID_IQbClassFactory, 1, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(GUIDToString(c.Interface) + " " + std::to_string(c.Number));
    const TQbDOMethod* found = QbFindDOMethod(c.Interface, c.Number);
    if (!c.Name) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name, c.Name);
  }
}
