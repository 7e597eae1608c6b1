/*
 * Decodes stored bytes for display, tells whether the decoding can be reversed, and marks a line
 * edit where it cannot. The mark is an action found by its object name, so later calls reuse it.
 */
#include "tool/ShownText.h"

#include <QAction>
#include <QLineEdit>
#include <QStyle>

namespace envoy {

QString ShownText(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool ShowsExactly(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return true;
  // The byte E9 in "caf\xE9" becomes U+FFFD, which encodes back as the three bytes EF BF BD, so
  // the comparison fails.
  const QByteArray back = ShownText(bytes).toUtf8();
  return std::string_view(back.constData(), static_cast<size_t>(back.size())) == bytes;
}

void SetNotTextMark(QLineEdit* field, bool marked, const QString& shown) {
  QAction* mark = field->findChild<QAction*>(QString::fromLatin1(kNotTextMarkName));
  // The earlier connection compares against an older shown text and would otherwise go on
  // switching the mark.
  if (mark != nullptr) QObject::disconnect(field, &QLineEdit::textChanged, mark, nullptr);
  if (!marked) {
    if (mark != nullptr) mark->setVisible(false);
    field->setToolTip(QString());
    return;
  }
  const QString tip = QString::fromUtf8(kNotTextMark);
  if (mark == nullptr) {
    mark = field->addAction(field->style()->standardIcon(QStyle::SP_MessageBoxWarning),
                            QLineEdit::TrailingPosition);
    mark->setObjectName(QString::fromLatin1(kNotTextMarkName));
    mark->setToolTip(tip);
  }
  mark->setVisible(true);
  field->setToolTip(tip);
  // With the mark as context object, the disconnect above can find this connection. Typing the
  // shown text again brings the mark back.
  QObject::connect(field, &QLineEdit::textChanged, mark,
                   [field, mark, shown, tip](const QString& text) {
                     const bool unchanged = text == shown;
                     mark->setVisible(unchanged);
                     field->setToolTip(unchanged ? tip : QString());
                   });
}

bool IsMarkedNotText(const QLineEdit* field) {
  const QAction* mark = field->findChild<QAction*>(QString::fromLatin1(kNotTextMarkName));
  return mark != nullptr && mark->isVisible();
}

}  // namespace envoy
