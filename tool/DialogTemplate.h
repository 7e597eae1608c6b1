// DialogTemplate: a dialog described as data, and the code that turns it into Qt widgets.
//
// A template lists the dialog's controls in template order, which is also their tab order: for
// each one its id, kind, text, position and size. Positions and sizes are in dialog units, which
// follow the dialog font: one horizontal unit is a quarter of the font's average character
// width, one vertical unit an eighth of its height. So a dialog keeps its proportions on any
// font and screen.
//
// BuildDialog creates one child widget per control, in template order, sets the tab order to
// that order, gives every label with a mnemonic the next control that takes the focus as its
// buddy (so Alt+letter moves there), and sizes the dialog. Group boxes are drawn beneath the
// other controls and let the mouse through, since they only frame them.
//
// Threads: the UI thread only. The widgets belong to the dialog (Qt parent ownership).
#pragma once

#include <QFont>
#include <QRect>
#include <span>
#include <vector>

class QDialog;
class QWidget;

namespace envoy {

// The id of controls that the program never addresses (labels, group boxes).
inline constexpr int kStaticControlId = -1;

enum class ControlKind {
  kPushButton,
  kDefaultPushButton,
  kLabel,         // left-aligned, wraps, '&' marks a mnemonic
  kRightLabel,    // right-aligned, '&' marks a mnemonic
  kPlainLabel,    // left-aligned, wraps, the text shown exactly as it is (no mnemonic)
  kEdit,          // bordered, scrolls sideways, no length limit
  kPasswordEdit,  // as kEdit, showing one mask character per character
  kReadOnlyEdit,  // as kEdit, read-only
  kCheckBox,
  kGroupBox,
  kReportList,  // report view, single selection, selection shown without focus, bordered
  kIcon,        // the program icon
  kDropDownList,  // a choice of fixed items, the text listing them separated by '|'
};

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;
  int x, y, width, height;  // dialog units
};

struct DialogTemplate {
  int id;
  const char* caption;
  int width, height;  // dialog units
  const char* font_family;
  int point_size;
  std::span<const ControlTemplate> controls;
};

// Dialog units to pixels for one font.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  // Base units in pixels: the average character width and the character height.
  int base_width() const { return base_width_; }
  int base_height() const { return base_height_; }
  int ToPixelsX(int units) const;
  int ToPixelsY(int units) const;
  QRect ToPixels(int x, int y, int width, int height) const;

 private:
  int base_width_;
  int base_height_;
};

// The dialog font of a template: its family when installed, else the usual sans-serif.
QFont TemplateFont(const DialogTemplate& dialog_template);

// The widgets of a built dialog.
struct BuiltDialog {
  std::vector<QWidget*> controls;  // one per template control, in template order
  QWidget* Find(int id) const;     // the first control with `id`; nullptr when none
  std::span<const ControlTemplate> layout;
};

// Builds the template's controls into `dialog` (caption, font, fixed size, children, tab order).
BuiltDialog BuildDialog(QDialog* dialog, const DialogTemplate& dialog_template);

}  // namespace envoy
