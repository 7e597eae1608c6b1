/*
 * Builds a fixed-size dialog from AboutTemplate, gives it the program icon and wires its one
 * command, the button kOkId, to accept, which closes the box.
 */
#include "tool/AboutDialog.h"

#include <QPushButton>

#include "tool/ProgramIcon.h"
#include "tool/Templates.h"

namespace envoy {

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  built_ = BuildDialog(this, AboutTemplate());
  setWindowIcon(ProgramIcon());
  connect(static_cast<QPushButton*>(Control(kOkId)), &QPushButton::clicked, this,
          &AboutDialog::accept);
}

}  // namespace envoy
