/*
 * Checks the repository layer: a pool of reusable storages, TQbRepository's use of one pooled
 * storage and its current key path, name and key-path checks, lock prefixes, and descriptors that
 * read, cache, flush and update named values. Most tests hold a ScopedFakeStorage, whose storage
 * sits in the pool, so the repository they create takes it and its recorded Calls and Writes can
 * be inspected. Descriptors reach the storage only inside Begin/EndRepository brackets, and must
 * be opened on a key before GetData, Flush or an update. UpdateTest adds a scratch database for
 * named locks and a short lock timeout, so a second TQbLocks can hold or probe a key.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeStorage.h"
#include "QbErrors.h"
#include "TestUtil.h"
#include "uError.h"
#include "uFunc.h"
#include "uMixFunc.h"
#include "uObjects.h"
#include "uRepos.h"

#include "Classes.h"

namespace {

using testutil::ScopedFakeStorage;
using testutil::TFakeStorage;

// A descriptor of the base class with a time-stamp hook the test answers.
class TTestDescriptor : public TQbCustomDescriptor {
public:
  // The hook returns this answer; a test sets tcReport, tcIgnore or tcRefresh to choose what a
  // changed time stamp leads to.
  uint8_t ConflictAnswer = tcReport;
  // Counts hook calls, so a test can see that each new stamp asks the hook once.
  int Conflicts = 0;
  uint8_t TimeStampConflict() override {
    ++Conflicts;
    return ConflictAnswer;
  }
};

TEST(StoragePool, KeepsTheNewestTwentyAndHandsOutTheOldestFirst) {
  ScopedFakeStorage guard;  // empties the pool before and after
  // The guard's storage is the one pooled entry, so one pull succeeds and the next finds the pool
  // empty.
  ASSERT_TRUE(QbPullStorageFromBuffer());
  EXPECT_FALSE(QbPullStorageFromBuffer());

  std::vector<ComPtr<TFakeStorage>> storages;
  // Pushes QbMaxPooledStorages + 1 storages, one more than the pool keeps, so the oldest must be
  // dropped.
  for (int i = 0; i <= QbMaxPooledStorages; ++i) {
    storages.emplace_back(new TFakeStorage);
    QbPushStorageToBuffer(storages.back().get());
  }
  // The 21st push released the first: only the test holds it now.
  EXPECT_EQ(storages[0]->RefCount(), 1);
  // Storage 1 is still pooled: one reference from the vector, one from the pool.
  EXPECT_EQ(storages[1]->RefCount(), 2);
  // Pulls come out in push order, storages 1 to 20, oldest first, after which the pool is empty.
  for (int i = 1; i <= QbMaxPooledStorages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<IQbComStorage*>(storages[i].get()), QbPullStorageFromBuffer().get());
  }
  EXPECT_FALSE(QbPullStorageFromBuffer());
}

TEST(Repository, TakesAPooledStorageAndGivesItBack) {
  ScopedFakeStorage storage;
  {
    TQbRepository repository;
    EXPECT_EQ(repository.Storage(), static_cast<IQbComStorage*>(&*storage));
    // The open string is built from "|0|", the computer name and the user name, joined by bars.
    EXPECT_EQ(storage->OpenedFor, "|0|" + QbGetComputerName() + "|" + QbGetUserName());
    EXPECT_FALSE(QbPullStorageFromBuffer()) << "the storage is in use, not in the pool";
  }
  // Destroying the repository closes the key as its last storage call and only then returns the
  // storage to the pool.
  EXPECT_EQ(storage->Calls.back(), "CloseKey");
  EXPECT_EQ(QbPullStorageFromBuffer().get(), static_cast<IQbComStorage*>(&*storage));
}

TEST(Repository, AStorageThatCannotCloseItsKeyIsNotPooled) {
  ScopedFakeStorage storage;
  // When CloseKey fails the repository drops the storage instead of pooling it.
  storage->CloseKeyResult = E_FAIL;
  { TQbRepository repository; }
  EXPECT_FALSE(QbPullStorageFromBuffer());
}

TEST(Repository, CurrentPathFollowsTheKeysTheStorageOpened) {
  ScopedFakeStorage storage;
  // Key 3 holds \A, so opening \A succeeds and \Missing does not.
  storage->Key(3, "\\A");
  TQbRepository repository;
  repository.SetRootKey(3);
  // Right after SetRootKey the current path is the root itself.
  EXPECT_EQ(repository.CurrentPath(), "\\");

  EXPECT_TRUE(repository.OpenKey("\\A", false));
  EXPECT_EQ(repository.CurrentPath(), "\\A");
  const auto calls = storage->Calls.size();
  EXPECT_TRUE(repository.OpenKey("\\A", false));
  EXPECT_EQ(storage->Calls.size(), calls) << "the current path itself needs no storage call";

  // A failed open leaves no current path, the empty string, rather than keeping \A.
  EXPECT_FALSE(repository.OpenKey("\\Missing", false));
  EXPECT_EQ(repository.CurrentPath(), "");
  Variant values;
  // The third argument is changeCurrent; the relative key B resolves against the empty current
  // path, giving \B.
  EXPECT_TRUE(repository.ReadValuesEx("B", true, true, "X", values));
  EXPECT_EQ(repository.CurrentPath(), "\\B");
  EXPECT_TRUE(repository.WriteValuesEx("C", true, false, "X", values));
  EXPECT_EQ(repository.CurrentPath(), "\\B") << "without changeCurrent the path stays";
  // With changeCurrent set, C resolves against \B and becomes \B\C.
  EXPECT_TRUE(repository.WriteValuesEx("C", true, true, "X", values));
  EXPECT_EQ(repository.CurrentPath(), "\\B\\C");
}

TEST(Repository, AFailedStorageCallRaisesWithTheStoragesText) {
  ScopedFakeStorage storage;
  // The storage fails this call and reports the given text, which the raised QbError must carry
  // with code QbErrStorageFailed.
  storage->FailingCall = "ReadValuesEx";
  storage->LastError = "database is locked";
  TQbRepository repository;
  repository.SetRootKey(0);
  Variant values;
  try {
    repository.ReadValuesEx("\\A", true, false, "X", values);
    FAIL() << "no error";
  } catch (const QbError& e) {
    EXPECT_EQ(e.ErrorCode(), QbErrStorageFailed);
    EXPECT_NE(e.Message().find("database is locked"), std::string::npos) << e.Message();
  }
}

TEST(Repository, StoredValuesAreCheckedBeforeUse) {
  ScopedFakeStorage storage;
  TQbRepository repository;
  repository.SetRootKey(0);
  Variant values;
  // A read answer of the wrong shape, here the plain integer 5, is refused with
  // QbErrRepositoryBadValue before the caller can use it.
  storage->ForcedReadAnswer = Variant(5);
  EXPECT_EQ(testutil::QbErrorCode([&] { repository.ReadValuesEx("\\A", true, false, "X", values); }),
            QbErrRepositoryBadValue);
  // A byte array stored where ReadString expects a string is refused the same way.
  storage->Key(0, "\\").emplace("Blob", Variant::ByteArray("ab", 2));
  EXPECT_EQ(testutil::QbErrorCode([&] { repository.ReadString("Blob"); }), QbErrRepositoryBadValue);
}

TEST(Repository, NamesThatCannotStandInANameListAreRefused) {
  const struct {
    const char* Name;
    bool Valid;
  } names[] = {{"Path", true}, {"", false}, {"A;B", false}, {"A\nB", false}, {"Název", true}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.Name);
    EXPECT_EQ(testutil::QbErrorCode([&] { QbCheckValueName(n.Name); }), n.Valid ? 0 : QbErrRepositoryBadName);
  }
  const struct {
    const char* Key;
    bool Valid;
  } keys[] = {{"\\", true}, {"\\A\\B", true}, {"A\\B", true}, {"", true},
              {"\\A\\", false}, {"\\A\\\\B", false}, {"\\\\", false}, {"\\A\tB", false}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.Key);
    EXPECT_EQ(testutil::QbErrorCode([&] { QbCheckKeyPath(k.Key); }), k.Valid ? 0 : QbErrRepositoryBadName);
  }
}

TEST(Locks, PrefixHasFiveDigits) {
  // Numbers are zero-padded to five digits; a longer number such as 123456 is kept whole.
  EXPECT_EQ(TQbLocks(1).Prefix(), "00001");
  EXPECT_EQ(TQbLocks(123456).Prefix(), "123456");
}

class DescriptorTest : public ::testing::Test {
protected:
  // Each descriptor test starts with one pooled storage and an empty call log.
  ScopedFakeStorage FStorage;
};

TEST_F(DescriptorTest, WithoutAKeyOpeningFailsAndReadsNothing) {
  TTestDescriptor d;
  // With no key the open fails before any storage call, so Calls stays empty.
  EXPECT_FALSE(d.OpenNoParams(omReadWrite));
  EXPECT_FALSE(d.Opened());
  EXPECT_TRUE(FStorage->Calls.empty());
}

TEST_F(DescriptorTest, OpeningForUpdateReadsTheTimeStampAndReadOnlyDoesNot) {
  GUID stamp;
  ASSERT_EQ(QbCreateGuid(stamp), S_OK);
  // The stamp is stored packed as a string under key \K of root 2, where opening reads it.
  FStorage->Key(2, "\\K")["TimeStamp"] = Variant(QbPackGUID(stamp));
  const struct {
    uint8_t Mode;
    bool ReadsStamp;
  } cases[] = {{omRead, false}, {omReadOnly, false}, {omReadWrite, true}, {omWriteOnly, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Mode));
    FStorage->Calls.clear();
    TTestDescriptor d;
    EXPECT_TRUE(d.OpenParams(c.Mode, 2, "\\K"));
    EXPECT_EQ(FStorage->Count("ReadValuesEx \\K TimeStamp"), c.ReadsStamp ? 1 : 0);
    EXPECT_EQ(d.TimeStamp() == stamp, c.ReadsStamp);
    // Opening takes the repository inside its own bracket and ends it, so nothing stays held.
    EXPECT_EQ(d.RepositoryCount(), 0) << "the repository lives only inside a bracket";
  }
}

TEST_F(DescriptorTest, GetDataReadsOnceAndThenAnswersFromTheCache) {
  FStorage->Key(0, "\\K")["Count"] = Variant(42);
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omRead, 0, "\\K"));
  TQbParameter* first = d.GetData("Count", dtInteger);
  EXPECT_EQ(first->GetAsInteger(), 42);
  // Names match regardless of case and the cached parameter is returned whatever type is asked, so
  // the second call makes no storage read.
  TQbParameter* second = d.GetData("count", dtString);
  EXPECT_EQ(second, first) << "the cached parameter, whatever type is asked";
  EXPECT_EQ(FStorage->Count("ReadValuesEx \\K Count"), 1);
  // A value that does not exist is empty.
  EXPECT_EQ(d.GetData("Missing", dtBoolean)->GetAsBoolean(), false);
}

TEST_F(DescriptorTest, GetDataTakesEachTypeFromTheStoredVariant) {
  TQbParameter* p;
  auto& values = FStorage->Key(0, "\\K");
  values["S"] = Variant("text");
  values["I"] = Variant(-7);
  values["B"] = Variant(true);
  values["F"] = Variant(2.5);
  values["C"] = Variant::FromCurrency(12345);
  values["D"] = Variant::FromDate(45000.25);
  values["G"] = Variant::ByteArray("\x01\x02", 2);
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omRead, 0, "\\K"));
  EXPECT_EQ(d.GetData("S", dtString)->GetAsString(), "text");
  EXPECT_EQ(d.GetData("I", dtInteger)->GetAsInteger(), -7);
  EXPECT_TRUE(d.GetData("B", dtBoolean)->GetAsBoolean());
  EXPECT_EQ(d.GetData("F", dtFloat)->GetAsFloat(), 2.5);
  EXPECT_EQ(d.GetData("C", dtCurrency)->GetAsCurrency(), 12345);
  EXPECT_EQ(d.GetData("D", dtDateTime)->GetAsDateTime(), 45000.25);
  // Each dt type takes its value from the stored variant kind; bytes 01 and 02 read back as the
  // hex text "0102".
  p = d.GetData("G", dtVarBytes);
  EXPECT_EQ(p->GetAsHex(), "0102");
}

TEST_F(DescriptorTest, AStoredValueOfTheWrongKindIsRefusedWithoutShowingIt) {
  // A string cannot be read as dtInteger.
  FStorage->Key(0, "\\K")["Secret"] = Variant("hunter2");
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omRead, 0, "\\K"));
  try {
    d.GetData("Secret", dtInteger);
    FAIL() << "no error";
  } catch (const QbError& e) {
    EXPECT_EQ(e.ErrorCode(), QbErrRepositoryBadValue);
    // The error message must not echo the stored value.
    EXPECT_EQ(e.Message().find("hunter2"), std::string::npos) << e.Message();
  }
  // A failed read leaves no parameter in the cache and ends its repository bracket.
  EXPECT_EQ(d.DataParams().GetLocalMemberCount(), 0) << "nothing half-read stays cached";
  EXPECT_EQ(d.RepositoryCount(), 0);
}

TEST_F(DescriptorTest, FlushSendsEveryNameWithASemicolonAndOneSpareElement) {
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omWriteOnly, 1, "\\K"));
  d.AddParam("A", Variant("x"), dtString);
  d.AddParam("B", Variant(7), dtInteger);
  d.Flush();
  ASSERT_EQ(FStorage->Writes.size(), 1u);
  const auto& w = FStorage->Writes[0];
  EXPECT_EQ(w.Key, "\\K");
  // Every name ends with a semicolon, so two names give "A;B;".
  EXPECT_EQ(w.Names, "A;B;");
  ASSERT_EQ(w.Values.LowBound(1), 0);
  // The value array runs from 0 to the name count, one element more than the values; that spare
  // last element stays empty.
  ASSERT_EQ(w.Values.HighBound(1), 2);
  EXPECT_EQ(w.Values.Get(0).VarType(), varString);
  EXPECT_EQ(w.Values.Get(0).AsString(), "x");
  EXPECT_EQ(w.Values.Get(1).VarType(), varInteger);
  EXPECT_EQ(w.Values.Get(1).AsInteger(), 7);
  EXPECT_TRUE(w.Values.Get(2).IsEmpty());
  // Flush empties the cache, which is why a second Flush writes nothing.
  EXPECT_EQ(d.DataParams().GetLocalMemberCount(), 0);

  FStorage->Writes.clear();
  d.Flush();
  EXPECT_TRUE(FStorage->Writes.empty()) << "nothing cached, nothing written";
}

TEST_F(DescriptorTest, FlushWritesEachTypeAsItsOwnVariant) {
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omWriteOnly, 1, "\\K"));
  const struct {
    const char* Name;
    Variant Value;
    uint8_t DataType;
    TVarType Stored;
  } cases[] = {
      {"S", Variant("t"), dtString, varString},         {"I", Variant(3), dtInteger, varInteger},
      {"B", Variant(true), dtBoolean, varBoolean},      {"F", Variant(1.5), dtFloat, varDouble},
      {"C", Variant::FromCurrency(5), dtCurrency, varCurrency},
      {"D", Variant::FromDate(2.0), dtDateTime, varDate}, {"W", Variant(9), dtWord, varInteger},
  };
  // dtFloat is stored as varDouble and dtWord as varInteger; the others keep the matching variant
  // kind.
  for (const auto& c : cases) d.AddParam(c.Name, c.Value, c.DataType);
  d.Flush();
  ASSERT_EQ(FStorage->Writes.size(), 1u);
  // Values sit in the array in the order they were added.
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(FStorage->Writes[0].Values.Get(i).VarType(), cases[i].Stored);
  }
}

TEST_F(DescriptorTest, UpdatesAreRefusedInReadModes) {
  for (const uint8_t mode : {omRead, omReadOnly}) {
    SCOPED_TRACE(int(mode));
    TTestDescriptor d;
    ASSERT_TRUE(d.OpenParams(mode, 0, "\\K"));
    // In read modes BeginUpdate raises QbErrDescriptorNotReadable and EndUpdate
    // QbErrDescriptorNotWritable, while SetData answers false without raising.
    EXPECT_EQ(testutil::QbErrorCode([&] { d.BeginUpdate(); }), QbErrDescriptorNotReadable);
    EXPECT_EQ(testutil::QbErrorCode([&] { d.EndUpdate(); }), QbErrDescriptorNotWritable);
    EXPECT_FALSE(d.SetData("A", Variant(1), dtInteger));
  }
}

TEST_F(DescriptorTest, RepositoryBracketsNestAndFreeTheRepositoryAtTheEnd) {
  TTestDescriptor d;
  // Only the first BeginRepository takes the pooled storage; later ones just raise the count.
  d.BeginRepository();
  d.BeginRepository();
  EXPECT_EQ(d.RepositoryCount(), 2);
  EXPECT_FALSE(QbPullStorageFromBuffer()) << "the repository holds the storage";
  d.EndRepository();
  EXPECT_FALSE(QbPullStorageFromBuffer());
  // The storage returns to the pool when the count falls back to zero, not at each EndRepository.
  d.EndRepository();
  EXPECT_EQ(d.RepositoryCount(), 0);
  d.EndRepository();
  EXPECT_EQ(d.RepositoryCount(), 0) << "an unmatched end does nothing";
  EXPECT_TRUE(QbPullStorageFromBuffer()) << "the storage went back to the pool";
}

TEST_F(DescriptorTest, NestedDescriptorsShareTheRootsRepository) {
  auto* root = new TQbCustomNestedDescriptor;
  auto* child = new TQbCustomNestedDescriptor;
  root->AddDescriptor(child);
  // Adding a root under its own child would make a cycle, so it is refused.
  EXPECT_EQ(testutil::QbErrorCode([&] { child->AddDescriptor(root); }), QbErrPersistentMemberRefused);
  // A child brackets on the root's repository and count, leaving its own count at zero.
  child->BeginRepository();
  EXPECT_EQ(root->RepositoryCount(), 1);
  EXPECT_EQ(child->RepositoryCount(), 0);
  EXPECT_EQ(&child->GetRepository(), &root->GetRepository());
  child->EndRepository();
  EXPECT_EQ(root->RepositoryCount(), 0);

  auto* other = new TQbCustomNestedDescriptor;
  // AddDescriptor takes the child out of its previous owner's list.
  other->AddDescriptor(child);
  EXPECT_EQ(root->ChildCount(), 0) << "adding moves the child";
  delete other;  // destroys its child too
  EXPECT_EQ(root->ChildCount(), 0);
  auto* second = new TQbCustomNestedDescriptor;
  root->AddDescriptor(second);
  // Deleting a child removes it from its owner, so the root's later delete does not reach it
  // again.
  delete second;  // leaves its owner's list
  EXPECT_EQ(root->ChildCount(), 0);
  delete root;
}

// Updates take their named locks from the storage library's lock service,
// as in every program; the locks live beside a scratch database.
class UpdateTest : public ::testing::Test {
protected:
  // A lock that someone else holds is refused after a short wait.
  void SetUp() override { FSavedTimeout = QbSetLockTimeoutForTesting(100); }
  // Restores the timeout saved in SetUp so later tests wait as usual.
  void TearDown() override { QbSetLockTimeoutForTesting(FSavedTimeout); }

  int32_t FSavedTimeout = 0;
  testutil::ScratchDir FDir;
  // Built after FDir, which it names; the variable points the storage at a database inside the
  // scratch directory while the fixture lives.
  testutil::ScopedEnv FEnv{"QUORB_STORAGE", FDir / "storage.db"};
  ScopedFakeStorage FStorage;

  // Probes a key with a second lock holder: refusal means someone holds it; a granted lock is
  // released at once so the probe leaves nothing held.
  static bool Locked(const std::string& key) {
    TQbLocks other(1);
    if (!other.Lock(key)) return true;
    other.Unlock(key);
    return false;
  }
  // The number of trace lines that report error number.
  static int Traced(int32_t number) {
    TStringList* trace = QbError::GetTraceList();
    int n = 0;
    for (int i = 0; i < trace->Count(); ++i)
      n += trace->Strings(i).find("(" + std::to_string(number) + ")") != std::string::npos;
    return n;
  }
};

TEST_F(UpdateTest, NestedUpdatesLockOnceAndWriteAtTheOutermostEnd) {
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omReadWrite, 1, "\\K"));
  // Only the outermost BeginUpdate takes the key's lock; the inner one just counts.
  d.BeginUpdate();
  EXPECT_TRUE(Locked("\\K"));
  d.BeginUpdate();
  EXPECT_TRUE(d.SetData("A", Variant(1), dtInteger));
  d.EndUpdate();
  EXPECT_EQ(d.UpdateCount(), 1);
  EXPECT_TRUE(Locked("\\K"));
  EXPECT_TRUE(FStorage->Writes.empty()) << "nothing is written inside the bracket";
  d.EndUpdate();
  EXPECT_EQ(d.UpdateCount(), 0);
  EXPECT_FALSE(Locked("\\K"));
  // The outermost EndUpdate writes the cached values first, then a new TimeStamp as a separate
  // write.
  ASSERT_EQ(FStorage->Writes.size(), 2u);
  EXPECT_EQ(FStorage->Writes[0].Names, "A;");
  EXPECT_EQ(FStorage->Writes[1].Names, "TimeStamp");
  GUID written;
  QbUnPackGUID(FStorage->Writes[1].Values.Get(0).AsString(), written);
  EXPECT_FALSE(QbIsNullGUID(written));
  // The descriptor adopts the stamp it wrote, so its own write is no conflict later.
  EXPECT_TRUE(d.TimeStamp() == written);
  EXPECT_EQ(d.DataParams().GetLocalMemberCount(), 0);
}

TEST_F(UpdateTest, AKeyLockedBySomeoneElseIsRefused) {
  TQbLocks holder(1);
  ASSERT_TRUE(holder.Lock("\\K"));
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omWriteOnly, 1, "\\K"));
  // A held lock makes BeginUpdate raise after the short timeout and leaves UpdateCount at zero.
  EXPECT_EQ(testutil::QbErrorCode([&] { d.BeginUpdate(); }), QbErrRepositoryLockFailed);
  // The refusal names the key and the wait.
  const std::string said = QbError::GetTraceList()->Strings(QbError::GetTraceList()->Count() - 1);
  // Only the beginning is compared, since the wait time follows it.
  EXPECT_EQ(said.rfind("(1804) Záznam repository \\K právě mění někdo jiný; čekání na něj (0", 0), 0u) << said;
  EXPECT_EQ(d.UpdateCount(), 0);
  // SetData opens its own update, so it fails while the key is held and succeeds once released,
  // unlocking again afterwards.
  EXPECT_FALSE(d.SetData("A", Variant(1), dtInteger));
  holder.Unlock("\\K");
  EXPECT_TRUE(d.SetData("A", Variant(1), dtInteger));
  EXPECT_FALSE(Locked("\\K"));
}

TEST_F(UpdateTest, AFailureInsideTheBracketReleasesTheLock) {
  TTestDescriptor d;
  ASSERT_TRUE(d.OpenParams(omReadWrite, 1, "\\K"));
  FStorage->FailingCall = "WriteValuesEx";
  // A storage failure inside SetData's own bracket makes it return false, with lock, update and
  // repository all released.
  EXPECT_FALSE(d.SetData("A", Variant(1), dtInteger));
  EXPECT_FALSE(Locked("\\K"));
  EXPECT_EQ(d.UpdateCount(), 0);
  EXPECT_EQ(d.RepositoryCount(), 0);

  FStorage->FailingCall.clear();
  // A value that cannot become an integer fails before anything is written.
  EXPECT_FALSE(d.SetData("A", Variant("not a number"), dtInteger));
  EXPECT_FALSE(Locked("\\K"));
  EXPECT_TRUE(FStorage->Writes.empty());

  d.BeginUpdate();
  // Close ends an update left open and releases its lock.
  d.Close();
  EXPECT_FALSE(Locked("\\K")) << "closing ends the update";
  EXPECT_EQ(d.UpdateCount(), 0);
}

TEST_F(UpdateTest, AChangedTimeStampInsideAnUpdateAsksTheHook) {
  const struct {
    uint8_t Answer;
    int Reported;
    bool Refreshed;
  } cases[] = {{tcReport, 1, false}, {tcIgnore, 0, false}, {tcRefresh, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Answer));
    TTestDescriptor d;
    d.ConflictAnswer = c.Answer;
    ASSERT_TRUE(d.OpenParams(omWriteOnly, 1, "\\K"));
    d.BeginUpdate();
    // The stamp BeginUpdate reads is the first the descriptor has seen, so the hook is not asked.
    EXPECT_EQ(d.Conflicts, 0) << "no update ran when the stamp was first read";
    d.AddParam("Cached", Variant(1), dtInteger);
    GUID changed;
    ASSERT_EQ(QbCreateGuid(changed), S_OK);
    // Changes the stored stamp while the update is open, so the next read sees a conflict.
    FStorage->Key(1, "\\K")["TimeStamp"] = Variant(QbPackGUID(changed));
    const int reported = Traced(QbErrRepositoryLocked);
    const auto reads = FStorage->Count("ReadValuesEx \\K TimeStamp");
    d.GetTimeStamp();
    EXPECT_EQ(d.Conflicts, 1);
    EXPECT_EQ(Traced(QbErrRepositoryLocked) - reported, c.Reported);
    EXPECT_EQ(d.DataParams().GetLocalMemberCount(), c.Refreshed ? 0 : 1);
    EXPECT_EQ(FStorage->Count("ReadValuesEx \\K TimeStamp") - reads, c.Refreshed ? 2 : 1);
    // Whatever the answer, the descriptor keeps the new stamp, so a second read asks nothing.
    EXPECT_TRUE(d.TimeStamp() == changed);
    d.GetTimeStamp();
    EXPECT_EQ(d.Conflicts, 1) << "a stamp once seen is no conflict";
    d.Close();
  }
}

}  // namespace
