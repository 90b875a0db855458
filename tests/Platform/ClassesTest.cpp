/*
 * Exercises the platform's container and class-record code: TList index checks and reordering,
 * TObjectList ownership, TStringList text, comma-text, name=value, sorting, files and streams,
 * TInterfaceList reference counting under threads, and class names and class records. TTracked and
 * TCounted report their own destruction into a counter or flag owned by the test, so a test can
 * tell exactly which list operations free an item. Each test builds its own lists, and those
 * counters live in the test's own frame.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "Classes.h"
#include "Streams.h"
#include "TestUtil.h"

using namespace platform;

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

namespace {

// Counts its own destruction so that owning lists can be checked.
class TTracked : public TObject {
public:
  // Keeps a reference to the caller's counter, so the counter must outlive the object.
  explicit TTracked(int& destroyed) : FDestroyed(destroyed) {}
  ~TTracked() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

// Copies the items in order into a vector, so that EXPECT_EQ can compare whole lists and print
// both sides on failure.
std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> result;
  for (int i = 0; i < list.Count(); ++i) result.push_back(list[i]);
  return result;
}

// Orders by the address values as integers and returns -1, 0 or 1, as the Sort comparator expects;
// P(3) against P(9) gives -1.
int ComparePointers(void* a, void* b) {
  const auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Turns small integers into distinct pointer values that are never dereferenced, so lists of void*
// can be checked with readable numbers.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

TEST(List, IndexErrorsNameTheIndex) {
  TList list;
  list.Add(P(1));
  try {
    list.Get(5);
    FAIL() << "no error";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (5)");
  }
  // With one item, -1, 3 and the Move target 1 all lie outside the list, and a capacity of 0 is
  // below its count of 1.
  EXPECT_THROW(list.Delete(-1), EListError);
  EXPECT_THROW(list.Insert(3, P(2)), EListError);
  EXPECT_THROW(list.Move(0, 1), EListError);
  EXPECT_THROW(list.SetCapacity(0), EListError);
  TList empty;
  EXPECT_THROW(empty.First(), EListError);
}

TEST(List, ReordersAndRemoves) {
  TList list;
  for (intptr_t v : {5, 3, 9, 1}) list.Add(P(v));
  list.Move(0, 3);  // 3 9 1 5
  EXPECT_EQ(list[0], P(3));
  EXPECT_EQ(list[3], P(5));
  list.Exchange(0, 1);  // 9 3 1 5
  EXPECT_EQ(list.First(), P(9));
  // Remove returns the index where the item was found (1 sat at index 2 in 9 3 1 5) and -1 once it
  // is gone.
  EXPECT_EQ(list.Remove(P(1)), 2);
  EXPECT_EQ(list.Remove(P(1)), -1);
  // This gives 9 nil 3 5 nil; Pack drops both nil entries and leaves three items.
  list.Insert(1, nullptr);
  list.Add(nullptr);
  list.Pack();
  EXPECT_EQ(list.Count(), 3);
  // Ascending by address this gives 3 5 9, so 5 sits at index 1.
  list.Sort(ComparePointers);
  EXPECT_EQ(list[0], P(3));
  EXPECT_EQ(list.Last(), P(9));
  EXPECT_EQ(list.IndexOf(P(5)), 1);
}

TEST(ObjectList, FreesOwnedObjectsWhereverTheyLeave) {
  int destroyed = 0;
  {
    TObjectList list;
    for (int i = 0; i < 6; ++i) list.Add(new TTracked(destroyed));
    list.Delete(0);
    EXPECT_EQ(destroyed, 1);
    TObject* second = list[0];
    EXPECT_EQ(list.Remove(second), 0);
    EXPECT_EQ(destroyed, 2);
    list.Put(0, new TTracked(destroyed));
    EXPECT_EQ(destroyed, 3) << "replacing frees the old object";
    TObject* kept = list.Extract(list.Last());
    EXPECT_EQ(destroyed, 3) << "extracting does not free";
    delete kept;
    EXPECT_EQ(destroyed, 4);
    // Three items remain after Extract, so cutting to one frees two: 4 + 2 = 6.
    list.SetCount(1);
    EXPECT_EQ(destroyed, 6) << "shrinking frees the items cut off";
    list.Add(new TTracked(destroyed));
    // Clear frees the one kept item and the one just added: 6 + 2 = 8.
    list.Clear();
    EXPECT_EQ(destroyed, 8);
    list.Add(new TTracked(destroyed));
  }
  EXPECT_EQ(destroyed, 9) << "the destructor frees the rest";
}

TEST(ObjectList, NotOwningLeavesObjectsAlone) {
  int destroyed = 0;
  TTracked a(destroyed), b(destroyed);
  {
    // With false the list must not delete its items; a and b live on the stack, so freeing them
    // would be undefined behaviour, not just a wrong count.
    TObjectList list(false);
    list.Add(&a);
    list.Add(&b);
    list.Delete(0);
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(StringList, SetTextSplitsAtEveryLineEnd) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<std::string> Lines;
  };
  // A final line end closes the last line without starting an empty one, so "\r\n" is one empty
  // line while "" is none.
  const Case cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"LF", "a\nb", {"a", "b"}},
      {"CR", "a\rb\r", {"a", "b"}},
      {"empty lines kept", "a\r\n\r\n\nb", {"a", "", "", "b"}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
      {"nothing", "", {}},
      {"only a line end", "\r\n", {""}},
      {"blanks kept", " a \t\r\n", {" a \t"}},
      {"NUL is data", std::string("a\0b", 3), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringList list;
    list.SetText(c.Text);
    EXPECT_EQ(Lines(list), c.Lines);
  }
  // Text ends every line with CR LF, the last one included, whatever line ends the input used.
  TStringList list;
  list.SetText("x\ny\rz");
  EXPECT_EQ(list.Text(), "x\r\ny\r\nz\r\n");
}

TEST(StringList, SortedListAppliesTheDuplicatesRule) {
  struct Case {
    TDuplicates Rule;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {dupIgnore, {"apple", "Banana", "cherry"}},
      {dupAccept, {"apple", "banana", "Banana", "cherry"}},
  };
  for (const Case& c : cases) {
    // The sorted order ignores case, so "Banana" falls between "apple" and "cherry". With
    // dupIgnore the later "banana" counts as a duplicate and is dropped. With dupAccept it is kept
    // and sits at index 1. Either way IndexOf finds index 1.
    SCOPED_TRACE(c.Rule);
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.Rule);
    list.Add("cherry");
    list.Add("Banana");
    list.Add("apple");
    list.Add("banana");
    EXPECT_EQ(Lines(list), c.Expected);
    EXPECT_EQ(list.IndexOf("BANANA"), 1);
  }
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  list.Add("one");
  try {
    list.Add("ONE");
    FAIL() << "duplicate accepted";
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "String list does not allow duplicates");
  }
  // "zero" duplicates nothing, yet both calls raise on a sorted list.
  EXPECT_THROW(list.Insert(0, "zero"), EStringListError);
  EXPECT_THROW(list.Put(0, "zero"), EStringListError);
}

TEST(StringList, SortingWhenSortedIsSet) {
  TStringList list;
  for (const char* s : {"delta", "Alpha", "charlie", "bravo"}) list.Add(s);
  // Turning Sorted on reorders the items already present, ignoring case.
  list.SetSorted(true);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"Alpha", "bravo", "charlie", "delta"}));
  int index = -1;
  // On a miss, Find still sets the index where the string would be inserted: "beta" goes between
  // "Alpha" and "bravo", at 1.
  EXPECT_FALSE(list.Find("beta", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(list.Find("CHARLIE", index));
  EXPECT_EQ(index, 2);
}

TEST(StringList, IndexOfFoldsCaseUnlessCaseSensitive) {
  TStringList list;
  list.Add("Čaj");
  list.Add("kava");
  // Case folding covers non-ASCII letters too: "Č" and "č" match.
  EXPECT_EQ(list.IndexOf("čAJ"), 0);
  EXPECT_EQ(list.IndexOf("KAVA"), 1);
  EXPECT_EQ(list.IndexOf("voda"), -1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("čAJ"), -1);
  EXPECT_EQ(list.IndexOf("Čaj"), 0);
}

TEST(StringList, IndexErrorsAreStringListErrors) {
  TStringList list;
  list.Add("a");
  try {
    list.Get(1);
    FAIL() << "no error";
  } catch (const EStringListError& e) {
    // The message is the same as TList's, but the class is EStringListError.
    EXPECT_EQ(e.Message(), "List index out of bounds (1)");
  }
  EXPECT_THROW(list.Objects(-1), EStringListError);
  EXPECT_THROW(list.Delete(2), EStringListError);
}

TEST(StringList, CommaTextBothWays) {
  struct Case {
    std::vector<std::string> Lines;
    std::string Text;
  };
  // Items are quoted when they hold a blank, a comma or a quote, and inner quotes are doubled. A
  // lone empty item is quoted as "\"\"", because "" parses back to no items at all. An empty item
  // between others needs no quotes.
  const Case cases[] = {
      {{"a", "b", "c"}, "a,b,c"},
      {{"with blank", "x"}, "\"with blank\",x"},
      {{"say \"hi\"", "a,b"}, "\"say \"\"hi\"\"\",\"a,b\""},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a,,b"},
      {{"čaj"}, "čaj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    TStringList list;
    for (const std::string& s : c.Lines) list.Add(s);
    EXPECT_EQ(list.CommaText(), c.Text);
    TStringList back;
    back.SetCommaText(c.Text);
    EXPECT_EQ(Lines(back), c.Lines);
  }
  struct ParseCase {
    std::string Text;
    std::vector<std::string> Lines;
  };
  // A bare blank separates items as a comma does, and blanks around items are dropped. A trailing
  // comma adds an empty last item. An unclosed quote takes the rest of the text as the item.
  const ParseCase parses[] = {
      {"a b", {"a", "b"}},
      {"  a ,  b  ", {"a", "b"}},
      {"a,", {"a", ""}},
      {"", {}},
      {"\"open", {"open"}},
  };
  for (const ParseCase& c : parses) {
    SCOPED_TRACE(c.Text);
    TStringList list;
    list.SetCommaText(c.Text);
    EXPECT_EQ(Lines(list), c.Lines);
  }
}

TEST(StringList, NamesAndValues) {
  TStringList list;
  list.SetText("Path=/opt/k7\nMode = fast\nnovalue\nEmpty=\n");
  EXPECT_EQ(list.Names(0), "Path");
  // Names are matched ignoring case but otherwise exactly, blanks included. So "Mode " finds the
  // line and its value keeps the leading blank, while "Mode" finds nothing. A line without "=" has
  // an empty name and value.
  EXPECT_EQ(list.Values("PATH"), "/opt/k7");
  EXPECT_EQ(list.Values("Mode "), " fast");
  EXPECT_EQ(list.Values("Mode"), "");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.IndexOfName("empty"), 3);
  // Setting an existing name rewrites the whole line with the caller's spelling. A new name is
  // appended. An empty value deletes the line, taking the count from 5 to 4.
  list.SetValues("path", "/srv");
  EXPECT_EQ(list[0], "path=/srv");
  list.SetValues("New", "1");
  EXPECT_EQ(list[4], "New=1");
  list.SetValues("Path", "");
  EXPECT_EQ(list.IndexOfName("Path"), -1);
  EXPECT_EQ(list.Count(), 4);
}

TEST(StringList, FilesAndStreams) {
  ScratchDir dir;
  TStringList list;
  list.Add("první");
  list.Add("second");
  list.SaveToFile(dir / "list.txt");
  // Lines are saved with CR LF, and non-ASCII text is written byte for byte.
  EXPECT_EQ(ReadFile(dir / "list.txt"), "první\r\nsecond\r\n");

  WriteFile(dir / "unix.txt", "one\ntwo\n");
  // The name differs in case from the file written, and the load still finds it.
  list.LoadFromFile(dir / "UNIX.TXT");
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"one", "two"}));

  TStringStream stream("skip|x\ny");
  // Loading from a stream starts at its position, which is just past "skip|".
  stream.SetPosition(5);
  list.LoadFromStream(stream);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"x", "y"}));
}

TEST(StringList, ObjectsTravelWithTheirStrings) {
  int destroyed = 0;
  TTracked a(destroyed), b(destroyed);
  TStringList list;
  list.AddObject("b", &b);
  list.AddObject("a", &a);
  list.Sort();
  EXPECT_EQ(list.Objects(0), &a);
  EXPECT_EQ(list.IndexOfObject(&b), 1);
  TStringList copy;
  // Assign copies the object pointers along with the strings, without copying the objects
  // themselves.
  copy.Assign(list);
  EXPECT_EQ(copy.Objects(1), &b);
  list.Clear();
  EXPECT_EQ(destroyed, 0) << "a string list owns no objects by default";
}

namespace {

// Reference counted through TInterfacedObject; the flag shows when the last reference has gone.
class TCounted : public TInterfacedObject {
public:
  explicit TCounted(bool& destroyed) : FDestroyed(destroyed) {}
  ~TCounted() override { FDestroyed = true; }

private:
  bool& FDestroyed;
};

}  // namespace

TEST(InterfaceList, HoldsAReferenceOnEachItem) {
  bool destroyed = false;
  auto* list = new TInterfaceList;
  ComPtr<TInterfaceList> holder(list);
  {
    ComPtr<TCounted> item(new TCounted(destroyed));
    list->Add(item.get());
    list->Add(item.get());
    // One reference from item and one from each Add gives 3; IndexOf reports the first of the two
    // entries.
    EXPECT_EQ(item->RefCount(), 3);
    EXPECT_EQ(list->IndexOf(item.get()), 0);
  }
  EXPECT_FALSE(destroyed);
  // Remove drops one entry and its reference. The other entry still keeps the object alive, and
  // that entry is now the only index, 0.
  EXPECT_EQ(list->Remove(list->First().get()), 0);
  EXPECT_FALSE(destroyed);
  EXPECT_THROW(list->Get(1), EListError);
  list->Delete(0);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(list->Count(), 0);
}

TEST(InterfaceList, ParallelAddsAreAllKept) {
  TInterfaceList list;
  bool destroyed[4] = {};
  ComPtr<TCounted> items[4];
  for (int i = 0; i < 4; ++i) items[i] = new TCounted(destroyed[i]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, &items, t] {
      for (int n = 0; n < 500; ++n) list.Add(items[t].get());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(list.Count(), 2000);
  // Four threads each add their item 500 times, so items[0] carries 500 list references plus its
  // own.
  list.Lock();
  EXPECT_EQ(items[0]->RefCount(), 501);
  list.Unlock();
  list.Clear();
  // Clear releases every list reference, leaving only the one in items.
  EXPECT_EQ(items[3]->RefCount(), 1);
}

namespace sample {
class TSampleItem : public TObject {};
template <class T>
class TBox : public TObject {};
}  // namespace sample

TEST(ClassesTest, ClassNamesAndClassReferences) {
  EXPECT_EQ(ClassNameOf(TStringList()), "TStringList");
  EXPECT_EQ(ClassNameOf(sample::TSampleItem()), "TSampleItem");
  // For a plain class the namespace is dropped, but inside a template argument it is kept.
  EXPECT_EQ(ClassNameOf(sample::TBox<sample::TSampleItem>()), "TBox<sample::TSampleItem>");
  // The records are built at compile time with a name and a parent pointer. NewInstance constructs
  // the record's own type, which IsExactly accepts while rejecting the parent's record.
  static constexpr TClassRec kObject = ClassRecOf<TObject>("TObject", nullptr);
  static constexpr TClassRec kItem = ClassRecOf<sample::TSampleItem>("TSampleItem", &kObject);
  std::unique_ptr<TObject> made(kItem.NewInstance());
  EXPECT_TRUE(IsExactly(*made, &kItem));
  EXPECT_FALSE(IsExactly(*made, &kObject));
  EXPECT_EQ(kItem.ClassParent, &kObject);
  EXPECT_EQ(testutil::ExceptionText<EAbstractError>([] { throw EAbstractError(); }), "Abstract Error");
}
