#include "Provider.h"

#include "QbBase.h"

#include <algorithm>

#include "Listener.h"
#include "Process.h"

namespace provider {

namespace {

// Descriptors kept free of connections: for the storages' files, the log,
// and the connection that accept takes only to close it again.
constexpr int32_t kDescriptorReserve = 32;

TProviderRules RulesOf(const TQbManagerSettings& settings, const std::string& requiredVersion) {
  const TQbServerSettings& server = settings.Server;
  TProviderRules rules;
  rules.Version = requiredVersion;
  rules.AllowedUsers = SplitList(server.AllowedUsers);
  rules.AllowClassRegistration = server.AllowClassRegistration;
  std::vector<std::string> folders{settings.ApplicationFolder, QbPluginFolder()};
  for (const std::string& folder : SplitList(server.TrustedLibraryFolders)) folders.push_back(folder);
  rules.TrustedFolders = TrustedFolderList(folders);
  rules.StorageLibrary = server.StorageDLL;
  return rules;
}

// Every connection holds a descriptor; connections beyond what the
// descriptor limit leaves are refused like those beyond MaxConnections, so
// that accept does not run out.
int32_t ConnectionsServed(const TQbServerSettings& server) {
  return std::min(server.MaxConnections, std::max(DescriptorLimit() - kDescriptorReserve, 1));
}

TAdmissionCaps CapsOf(const TQbServerSettings& server, int32_t maxConnections) {
  return TAdmissionCaps{SplitList(server.AllowedClients), maxConnections, server.MaxConnectionsPerPeer,
                        server.MaxSilentConnections, server.ShutdownGrace};
}

}  // namespace

TProvider::TProvider(const std::string& requiredVersion, bool trace)
    : FSettings(QbManagerSettings().Server),
      FRules(RulesOf(QbManagerSettings(), requiredVersion)),
      FMaxConnections(ConnectionsServed(FSettings)),
      FAdmission(CapsOf(FSettings, FMaxConnections), FLog),
      FConnections(FSettings, FRules, trace, FLog, FAdmission) {}

void TProvider::AcceptLoop(TTcpListener& listener) {
  AcceptConnections(listener, FLog, FAdmission, [this](std::shared_ptr<TTcpConnection> connection) {
    FAdmission.Admit(std::move(connection),
                     [this](const std::shared_ptr<TClient>& client) { FConnections.Start(client); });
  });
}

}  // namespace provider
