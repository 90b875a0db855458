// What a client may do: the rules the provider's settings give every
// session, and the checks of library folders they name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace provider {

struct TProviderRules {
  // The version text a client must send with Logon.
  std::string Version;
  // User names that may log on; empty admits everyone.
  std::vector<std::string> AllowedUsers;
  // Objects one client may hold at once, and storages among them (each
  // holds open files).
  std::size_t MaxObjects = 1024;
  std::size_t MaxStorages = 32;
  // Whether clients may write class registrations (root 3).
  bool AllowClassRegistration = false;
  // Folders (with their trailing delimiter) from which class libraries are
  // loaded, and the storage library the settings name, which is trusted
  // wherever it lies.
  std::vector<std::string> TrustedFolders;
  std::string StorageLibrary;
};

// The folders as full paths with their trailing delimiter.
std::vector<std::string> TrustedFolderList(const std::vector<std::string>& folders);
// Whether the library lies in one of the folders or beneath.
bool IsInTrustedFolder(const std::string& library, const std::vector<std::string>& folders);

// Splits a list setting at ";" and ",", dropping blanks around the items.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace provider
