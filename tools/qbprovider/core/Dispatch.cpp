/*
 * Routes a client's call on a storage or lock object to the interface method its number names.
 * Each call first goes through CheckedMethod, which finds the method's entry in the protocol table
 * and refuses an unknown number or a wrong argument count. That is why the switches below can
 * index the arguments without bounds checks. Results come back as a vector of variants and the
 * interface's HRESULT through hr. The storage route also keeps the caller's root value in step
 * with SetRootKey and OpenStorage.
 */
#include "Dispatch.h"

#include <string>

#include "Format.h"
#include "uError.h"
#include "uRepObj.h"

namespace provider {

const TQbDOMethod& CheckedMethod(const GUID& interfaceID, int32_t method, const std::vector<Variant>& args) {
  const TQbDOMethod* entry = QbFindDOMethod(interfaceID, method);
  // Both refusals raise EDOError before the object is touched, so a malformed call never reaches
  // the interface.
  if (!entry) throw EDOError(Format("Unknown method %d", {method}));
  if (args.size() != static_cast<std::size_t>(entry->Args))
    throw EDOError(Format("The method takes %d arguments, not %d", {entry->Args, static_cast<int32_t>(args.size())}));
  return *entry;
}

std::vector<Variant> CallLocks(IQbComLocks& l, int32_t method, const std::vector<Variant>& a, HRESULT& hr) {
  CheckedMethod(IID_IQbComLocks, method, a);
  bool granted = false;
  std::string text;
  switch (method) {
    case QbDOLocks::Lock.Number: hr = l.Lock(a[0].AsString(), &granted); return {Variant(granted)};
    case QbDOLocks::Unlock.Number: hr = l.Unlock(a[0].AsString()); return {};
    // Any other number the table admits for the lock interface lands here and returns the last
    // error text.
    default: hr = l.GetLastErrorText(&text); return {Variant(text)};
  }
}

std::vector<Variant> CallStorage(IQbComStorage& s, int32_t& root, bool classRegistration, int32_t method,
                                 const std::vector<Variant>& a, HRESULT& hr) {
  // A method writes if its entry says Always, or says IfCanCreate and its second argument is true;
  // an IfCanCreate method called with a[1] false only reads and passes at the class root.
  const TQbDOMethod& entry = CheckedMethod(IID_IQbComStorage, method, a);
  // Writing a class registration decides which library the provider loads.
  const bool writes =
      entry.Writes == TQbDOWrites::Always || (entry.Writes == TQbDOWrites::IfCanCreate && a[1].AsBoolean());
  // Only the class root is guarded, and the check runs before the switch, so a refused write never
  // reaches the storage.
  if (writes && root == QbClassRoot && !classRegistration)
    throw EDOError("Class registrations cannot be written through the provider");
  bool flag = false;
  Variant value;
  std::string text;
  switch (method) {
    case QbDOStorage::SetRootKey.Number:
      hr = s.SetRootKey(a[0].AsInteger());
      // The root moves only when the storage accepted it, so after a failed SetRootKey the
      // class-root check still sees the old root.
      if (hr == S_OK) root = a[0].AsInteger();
      return {};
    case QbDOStorage::CloseKey.Number: hr = s.CloseKey(); return {};
    case QbDOStorage::OpenStorage.Number:
      // The provider serves the store it is configured for, shared.
      if (!a[0].AsString().empty()) throw EDOError("The provider opens its own storage only; name no file");
      if (a[1].AsBoolean()) throw EDOError("The provider's storage cannot be opened exclusively by a client");
      // The empty file name and shared mode are forced here whatever the client sent; only the
      // last two arguments pass through.
      hr = s.OpenStorage("", false, a[2].AsString(), a[3].AsString());
      // The storage's root is reset to 0 after OpenStorage, whether or not it succeeded.
      root = 0;
      return {};
    case QbDOStorage::OpenKey.Number: hr = s.OpenKey(a[0].AsString(), a[1].AsBoolean(), &flag); return {Variant(flag)};
    case QbDOStorage::ReadValue.Number: hr = s.ReadValue(a[0].AsString(), &value); return {value};
    case QbDOStorage::ReadValuesEx.Number:
      hr = s.ReadValuesEx(a[0].AsString(), a[1].AsBoolean(), a[2].AsBoolean(), a[3].AsString(), &value, &flag);
      return {value, Variant(flag)};
    case QbDOStorage::WriteValuesEx.Number:
      hr = s.WriteValuesEx(a[0].AsString(), a[1].AsBoolean(), a[2].AsBoolean(), a[3].AsString(), a[4], &flag);
      return {Variant(flag)};
    case QbDOStorage::GetKeyNames.Number: hr = s.GetKeyNames(a[0].AsString(), &value); return {value};
    case QbDOStorage::GetValueNames.Number: hr = s.GetValueNames(a[0].AsString(), &value); return {value};
    case QbDOStorage::DeleteValue.Number:
      hr = s.DeleteValue(a[0].AsString(), a[1].AsString(), &flag);
      return {Variant(flag)};
    case QbDOStorage::DeleteKey.Number: hr = s.DeleteKey(a[0].AsString(), &flag); return {Variant(flag)};
    case QbDOStorage::StartTransaction.Number: hr = s.StartTransaction(); return {};
    case QbDOStorage::CommitTransaction.Number: hr = s.CommitTransaction(); return {};
    case QbDOStorage::RollbackTransaction.Number: hr = s.RollbackTransaction(); return {};
    // Every admitted number without a case of its own, GetLastErrorText included, returns the
    // storage's last error text.
    default: hr = s.GetLastErrorText(&text); return {Variant(text)};
  }
}

}  // namespace provider
