// envoycfg: the configuration tool of envoy. Opens the control panel on the settings store and
// ends when it closes. Of the command line only --help and --version, alone, are read (before
// Qt starts, so they need no display); every other argument is left to Qt. Without a display
// for Qt's platform it says so in one line and ends with status 1, before Qt would abort.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Whether one of Qt's platforms in `names` ("xcb", "wayland;xcb", "offscreen:fontengine=...")
// can start: xcb needs DISPLAY, the wayland ones WAYLAND_DISPLAY; any other (offscreen, minimal,
// linuxfb, vnc, eglfs) needs no display server, and Qt itself judges it.
bool PlatformCanStart(const std::string& names) {
  size_t begin = 0;
  while (begin <= names.size()) {
    size_t end = names.find(';', begin);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(begin, end - begin);
    name = name.substr(0, name.find(':'));
    if (name == "xcb") {
      if (IsSet("DISPLAY")) return true;
    } else if (name.rfind("wayland", 0) == 0) {
      if (IsSet("WAYLAND_DISPLAY")) return true;
    } else if (!name.empty()) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

// The platform Qt will use: the -platform (or --platform) argument, QT_QPA_PLATFORM, or, with
// neither, the X or Wayland display that is there.
bool DisplayAvailable(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
      return PlatformCanStart(argv[i + 1]);
    }
  }
  if (IsSet("QT_QPA_PLATFORM")) return PlatformCanStart(std::getenv("QT_QPA_PLATFORM"));
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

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
  if (!DisplayAvailable(argc, argv)) {
    std::fputs(
        "envoycfg: cannot open a display: DISPLAY (or WAYLAND_DISPLAY) is not set; envoyreg "
        "edits the settings store without one\n",
        stderr);
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("envoycfg"));
  QApplication::setApplicationVersion(QString::fromLatin1(envoy::kEnvoyVersion));
  envoy::ControlPanelDialog dialog;
  dialog.exec();
  return 0;
}
