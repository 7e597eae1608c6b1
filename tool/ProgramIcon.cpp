/*
 * Paints the icon once for each size and collects the pixmaps in one QIcon, from which Qt picks by
 * the size a widget asks for.
 */
#include "tool/ProgramIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace envoy {

namespace {

QPixmap DrawIcon(int side) {
  QPixmap pixmap(side, side);
  // A new QPixmap has undefined content; without this the corners outside the rounded square would
  // show it.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  // The square behind the letter.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x2b, 0x5d, 0x9c));
  painter.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 8, s / 8);
  // The letter: a white envelope with its flap.
  const QRectF envelope(s * 0.16, s * 0.3, s * 0.68, s * 0.44);
  painter.setBrush(Qt::white);
  // The outline grows with the icon but never gets thinner than 1: side 16 gives 1, side 48 gives
  // 2.
  painter.setPen(QPen(QColor(0x1b, 0x3a, 0x63), std::max(1.0, s / 24)));
  painter.drawRect(envelope);
  QPainterPath flap;
  flap.moveTo(envelope.topLeft());
  flap.lineTo(envelope.center().x(), envelope.top() + envelope.height() * 0.55);
  flap.lineTo(envelope.topRight());
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(flap);
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int side : {16, 32, 48}) icon.addPixmap(DrawIcon(side));
  return icon;
}

}  // namespace envoy
