/*
 * Runs a stack-allocated warning box, blocking the caller until it closes.
 */
#include "tool/MessageBox.h"

#include "tool/Templates.h"

namespace envoy {

QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                        QMessageBox::StandardButtons buttons) {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kMessageCaption), text, buttons, parent);
  // Without this, Qt's default auto-detection could render markup in `text`.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace envoy
