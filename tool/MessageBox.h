// The tool's message boxes: modal, with the warning icon and the caption "envoycfg".
//
// Threads: the UI thread only.
#pragma once

#include <QMessageBox>
#include <QString>

namespace envoy {

// Shows `text` with `buttons` and returns the button that closed the box.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace envoy
