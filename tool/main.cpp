// envoycfg: the configuration tool of envoy. Opens the control panel on the settings store and
// ends when it closes. The command line is not read.
#include <QApplication>

#include "tool/ControlPanelDialog.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("envoycfg"));
  QApplication::setApplicationVersion(QStringLiteral("1.0"));
  envoy::ControlPanelDialog dialog;
  dialog.exec();
  return 0;
}
