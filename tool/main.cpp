// envoycfg: the configuration tool of envoy. Opens the control panel on the settings store and
// ends when it closes. Of the command line only --help and --version, alone, are read (before
// Qt starts, so they need no display); every other argument is left to Qt.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "EnvoyVersion.h"
#include "tool/ControlPanelDialog.h"

namespace {

constexpr const char* kUsage =
    "Usage: envoycfg [--help | --version]\n"
    "Edits the configuration of envoy's gateway daemon envoyd: the polling settings and the\n"
    "service map entries, in the settings store $ENVOY_ROOT/var/lib/envoy/registry.db.\n"
    "Changes are saved when the window is closed with OK and take effect when envoyd starts\n"
    "again. Run it as root (the store belongs to the daemon's user and root). See envoycfg(1).\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("envoycfg %s\n", envoy::kEnvoyVersion);
    return 0;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("envoycfg"));
  QApplication::setApplicationVersion(QString::fromLatin1(envoy::kEnvoyVersion));
  envoy::ControlPanelDialog dialog;
  dialog.exec();
  return 0;
}
