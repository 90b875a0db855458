// qbprovider: the provider process. It serves the objects of this computer's
// repository to remote clients over TCP, one thread per connection, and
// shows itself to clients on this computer as a window of class
// "TProviderForm".
#include <cstdio>
#include <span>
#include <string>
#include <thread>

#include "Format.h"
#include "Messages.h"
#include "Process.h"
#include "Provider.h"
#include "QbUnits.h"
#include "Socket.h"
#include "ToolSupport.h"
#include "uObjects.h"
#include "uSettings.h"
#include "uVers.h"

namespace {

using namespace tool;

// Printed on standard output for -h or --help.
const char* const kUsage =
    "Usage: qbprovider [OPTIONS]\n"
    "\n"
    "Serves the objects of this computer's repository to remote clients (the\n"
    "programs started with -REMOTE or -SELFREMOTE) on the port of the [Server]\n"
    "setting Port, on loopback unless ListenAddress names another address.\n"
    "Runs until SIGTERM or SIGINT. See docs/qbprovider.md.\n"
    "\n"
    "Options:\n"
    "  --trace                print each request and reply on standard error\n"
    "  --require-version TEXT the version text clients must log on with\n"
    "                         (default: this program's version)\n"
    "  --print-settings       print every setting in effect, one per line, with\n"
    "                         where it was read, and end\n"
    "  -h, --help             show this text\n"
    "  --version              show the version\n"
    "\n"
    "Exit codes:\n"
    "  0  ended by a signal, or the settings printed\n"
    "  1  could not start (settings, port in use, window)\n"
    "  2  wrong usage\n";

struct TOptions {
  bool Trace = false;
  bool Help = false;
  bool Version = false;
  bool PrintSettings = false;
  std::string RequiredVersion;
};

// Switches that IsFrameworkSwitch accepts are passed over. A --require-version with no text after
// it is refused as an unknown argument, and a later --require-version replaces an earlier one.
TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  // Defaults to this program's version, so a client that sends other version text is refused at
  // logon unless the option overrides it.
  options.RequiredVersion = QbGetVersionString();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (IsFrameworkSwitch(a)) continue;
    if (a == "--trace") options.Trace = true;
    else if (a == "-h" || a == "--help") options.Help = true;
    else if (a == "--version") options.Version = true;
    else if (a == "--print-settings") options.PrintSettings = true;
    else if (a == "--require-version" && i + 1 < argc) options.RequiredVersion = argv[++i];
    else throw TUsageError{"unknown argument " + a};
  }
  return options;
}

// Every setting in effect, as "Section.Name = value (from: origin)". The
// scramble key stays out of sight: it guards the repository's passwords.
void PrintSettings(const TQbManagerSettings& settings) {
  const std::span<const TQbSetting> table = QbSettings();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TQbSetting& setting = table[i];
    // Every setting of the Security section is shown as (hidden), not only the scramble key.
    const std::string value =
        std::string(setting.Section) == "Security" ? "(hidden)" : QbSettingValueText(setting, settings);
    // Origins is read at the table's index, and an empty origin prints as default; at raises if
    // Origins is shorter than the table.
    const std::string& origin = settings.Origins.at(i);
    std::printf("%s.%s = %s (from: %s)\n", setting.Section, setting.Name, value.c_str(),
                origin.empty() ? "default" : origin.c_str());
  }
}

// Help, version and settings printing all return before anything is started. The checks after them
// raise TInputError before any socket is opened.
int Run(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  if (options.Help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (options.Version) {
    std::printf("qbprovider %s\n", QbGetVersionString().c_str());
    return kExitOk;
  }
  const TQbManagerSettings& settings = QbManagerSettings();
  if (options.PrintSettings) {
    PrintSettings(settings);
    return kExitOk;
  }
  // Settings that name another provider would have this process connect to another provider or to
  // itself, so it refuses to start.
  if (!settings.IsSelfProvider)
    throw TInputError{"the settings name another provider (ProviderEXE " + settings.Server.ProviderEXE +
                      ", ServerName " + settings.Client.ServerName + "); this program would call itself"};
  // Listening on an address other than loopback is refused unless AllowedClients names at least
  // one item.
  if (!provider::IsLoopback(settings.Server.ListenAddress) && provider::SplitList(settings.Server.AllowedClients).empty())
    throw TInputError{"listening on " + settings.Server.ListenAddress + " needs AllowedClients in [Server]"};
  if (!CatchStopSignals()) throw TInputError{"the stop signals cannot be caught"};
  KeepFreedMemoryUntilGivenBack();

  // The provider, with its admission and connections, is built before the listener exists.
  provider::TProvider provider(options.RequiredVersion, options.Trace);
  TTcpListener listener(settings.Server.Port, settings.Server.ListenAddress, 64);
  WNDCLASS windowClass;
  windowClass.lpszClassName = QbProviderWindowClass;
  windowClass.lpfnWndProc = DefWindowProc;
  RegisterClass(windowClass);
  // Clients look for the window before they connect, so it comes after the listener.
  const HWND window = CreateWindow(QbProviderWindowClass);
  provider.Log("listening on " + listener.Address() + " port " + std::to_string(listener.Port()));
  // Logged only when the descriptor limit lowered the number served below MaxConnections.
  if (provider.MaxConnections() < settings.Server.MaxConnections)
    provider.Log(Format("serving at most %d connections at once, as the descriptor limit is %d",
                        {provider.MaxConnections(), DescriptorLimit()}));
  // Accepting runs on a thread of its own while this thread runs the message loop.
  std::thread acceptor([&] { provider.AcceptLoop(listener); });
  RunConsoleMessageLoop(nullptr);
  // Shutdown follows the message loop in a fixed order. The window goes first, so local clients
  // stop finding the provider. Then the listener stops, which ends AcceptLoop. Only after the
  // acceptor thread is joined does provider.Stop wait for the connections already being served.
  DestroyWindow(window);
  listener.Stop();
  acceptor.join();
  provider.Stop();
  provider.Log("ended");
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  TQbUnitsScope units(argc, argv, TQbProgramKind::CommandLineTool);
  return tool::Run("qbprovider", [&] { return Run(argc, argv); });
}
