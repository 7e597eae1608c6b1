/*
 * Turns a DialogTemplate, whose positions and sizes are in dialog units, into Qt widgets at fixed
 * pixel positions. BuildDialog sets the template's font on the dialog, measures that same font to
 * get the unit size, creates the controls, then makes a second pass for tab order, stacking and
 * label shortcuts. The result pairs layout and controls by index, which BuiltDialog::Find relies
 * on. The widgets are children of the dialog, which owns them; BuiltDialog only points to them.
 */
#include "tool/DialogTemplate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <limits>

#include "tool/ProgramIcon.h"

namespace envoy {

namespace {

// The average character width is measured over the 52 letters, as dialog managers do.
constexpr const char* kAverageWidthSample = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr const char* kFallbackFamily = "DejaVu Sans";
// A group box's frame runs through the middle of its title, as in the templates' layout, so
// that the title takes no room of its own above the controls it frames.
constexpr const char* kGroupBoxStyle =
    "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
    " left: 0.5em; padding: 0 2px; }";

// One answer serves three uses: the focus policy, the tab chain and the choice of a label's buddy.
bool TakesFocus(ControlKind kind) {
  switch (kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefaultPushButton:
    case ControlKind::kEdit:
    case ControlKind::kPasswordEdit:
    case ControlKind::kReadOnlyEdit:
    case ControlKind::kCheckBox:
    case ControlKind::kReportList:
    case ControlKind::kDropDownList:
      return true;
    default:
      return false;
  }
}

QWidget* MakeControl(QDialog* dialog, const ControlTemplate& item, const QRect& rect) {
  const QString text = QString::fromUtf8(item.text);
  QWidget* widget = nullptr;
  switch (item.kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefaultPushButton: {
      auto* button = new QPushButton(text, dialog);
      // With autoDefault, Enter presses the button that has the focus; when no such button has it,
      // Enter presses the default button.
      button->setAutoDefault(true);
      button->setDefault(item.kind == ControlKind::kDefaultPushButton);
      widget = button;
      break;
    }
    case ControlKind::kLabel:
    case ControlKind::kRightLabel:
    case ControlKind::kPlainLabel: {
      auto* label = new QLabel(dialog);
      // Set before the text, so that QLabel does not guess at rich text and markup characters show
      // as they are.
      label->setTextFormat(Qt::PlainText);
      label->setText(text);
      label->setWordWrap(item.kind != ControlKind::kRightLabel);
      label->setAlignment((item.kind == ControlKind::kRightLabel ? Qt::AlignRight : Qt::AlignLeft) |
                          Qt::AlignTop);
      widget = label;
      break;
    }
    case ControlKind::kEdit:
    case ControlKind::kPasswordEdit:
    case ControlKind::kReadOnlyEdit: {
      auto* edit = new QLineEdit(dialog);
      // No field has a length limit (QLineEdit's own is 32767 characters).
      edit->setMaxLength(std::numeric_limits<int>::max());
      if (item.kind == ControlKind::kPasswordEdit) edit->setEchoMode(QLineEdit::Password);
      if (item.kind == ControlKind::kReadOnlyEdit) edit->setReadOnly(true);
      widget = edit;
      break;
    }
    case ControlKind::kCheckBox:
      widget = new QCheckBox(text, dialog);
      break;
    case ControlKind::kGroupBox: {
      auto* group = new QGroupBox(text, dialog);
      // The group box is a sibling of the controls it frames, not their parent, so it must not
      // catch clicks meant for them.
      group->setAttribute(Qt::WA_TransparentForMouseEvents);
      group->setStyleSheet(QString::fromLatin1(kGroupBoxStyle));
      group->setFocusPolicy(Qt::NoFocus);
      widget = group;
      break;
    }
    case ControlKind::kReportList: {
      auto* list = new QTreeWidget(dialog);
      list->setRootIsDecorated(false);
      list->setItemsExpandable(false);
      list->setExpandsOnDoubleClick(false);
      list->setUniformRowHeights(true);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setSelectionBehavior(QAbstractItemView::SelectRows);
      list->setEditTriggers(QAbstractItemView::NoEditTriggers);
      list->setAllColumnsShowFocus(true);
      list->setSortingEnabled(false);
      list->header()->setSectionsClickable(false);
      list->header()->setSectionsMovable(false);
      list->header()->setStretchLastSection(false);
      list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      list->setColumnCount(0);
      widget = list;
      break;
    }
    case ControlKind::kDropDownList: {
      auto* list = new QComboBox(dialog);
      list->setEditable(false);
      // Items are separated by '|': "A|B|C" gives items 0 to 2. Code that maps an index to a value
      // depends on this order.
      list->addItems(text.split(u'|'));
      widget = list;
      break;
    }
    case ControlKind::kIcon: {
      auto* label = new QLabel(dialog);
      int side = std::min(rect.width(), rect.height());
      label->setPixmap(ProgramIcon().pixmap(side, side));
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      widget = label;
      break;
    }
  }
  widget->setGeometry(rect);
  if (item.id != kStaticControlId) widget->setObjectName(QStringLiteral("control%1").arg(item.id));
  if (!TakesFocus(item.kind)) widget->setFocusPolicy(Qt::NoFocus);
  return widget;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  QFontMetrics metrics(font);
  const int sample_width = metrics.horizontalAdvance(QString::fromLatin1(kAverageWidthSample));
  // Averages over the 52 letters with rounding, in integers: a sample 390 pixels wide gives 390 /
  // 26 = 15, then 16 / 2 = 8 for an average of 7.5.
  base_width_ = (sample_width / 26 + 1) / 2;
  base_height_ = metrics.height();
}

// Four horizontal units make one base width and eight vertical units one base height; the added 2
// and 4 round to the nearest pixel. With a base width of 7, 10 units give 72 / 4 = 18.
int DialogUnits::ToPixelsX(int units) const { return (units * base_width_ + 2) / 4; }
int DialogUnits::ToPixelsY(int units) const { return (units * base_height_ + 4) / 8; }

QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
  return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(width), ToPixelsY(height));
}

// Qt tries the families in order, so the fallback serves when the template's own font is not
// installed.
QFont TemplateFont(const DialogTemplate& dialog_template) {
  QFont font;
  QStringList families;
  families << QString::fromUtf8(dialog_template.font_family)
           << QString::fromLatin1(kFallbackFamily);
  font.setFamilies(families);
  font.setPointSize(dialog_template.point_size);
  return font;
}

// Returns the first control with the id, or null. Callers that cast the result without a check
// need an id that the template has.
QWidget* BuiltDialog::Find(int id) const {
  for (size_t i = 0; i < layout.size() && i < controls.size(); ++i) {
    if (layout[i].id == id) return controls[i];
  }
  return nullptr;
}

BuiltDialog BuildDialog(QDialog* dialog, const DialogTemplate& dialog_template) {
  BuiltDialog built;
  built.layout = dialog_template.controls;
  const QFont font = TemplateFont(dialog_template);
  dialog->setFont(font);
  dialog->setWindowTitle(QString::fromUtf8(dialog_template.caption));
  const DialogUnits units(font);
  dialog->setFixedSize(units.ToPixelsX(dialog_template.width),
                       units.ToPixelsY(dialog_template.height));

  for (const ControlTemplate& item : dialog_template.controls) {
    built.controls.push_back(
        MakeControl(dialog, item, units.ToPixels(item.x, item.y, item.width, item.height)));
  }

  // This pass needs all widgets to exist, since a label's buddy comes after it in the template.
  // Tab order follows template order.
  QWidget* previous = nullptr;
  for (size_t i = 0; i < built.controls.size(); ++i) {
    QWidget* widget = built.controls[i];
    const ControlKind kind = built.layout[i].kind;
    // Sent to the bottom of the stack, so that it does not cover controls created before it.
    if (kind == ControlKind::kGroupBox) widget->lower();
    if (TakesFocus(kind)) {
      if (previous != nullptr) QWidget::setTabOrder(previous, widget);
      previous = widget;
    }
    // An ampersand marks a shortcut, which QLabel honours only with a buddy: here the next control
    // that takes focus. A kPlainLabel gets no buddy and so shows its ampersand literally.
    if ((kind == ControlKind::kLabel || kind == ControlKind::kRightLabel) &&
        QString::fromUtf8(built.layout[i].text).contains(u'&')) {
      for (size_t j = i + 1; j < built.controls.size(); ++j) {
        if (TakesFocus(built.layout[j].kind)) {
          static_cast<QLabel*>(widget)->setBuddy(built.controls[j]);
          break;
        }
      }
    }
  }
  return built;
}

}  // namespace envoy
