// ServiceDescriptionDialog: the modal editor of one service map entry, its name and the sixteen
// fields of its record.
//
// The add variant (template 129) starts with "110" and "25" in the two port fields and every
// other field empty, every box unticked. The edit variant (template 130) starts empty; the caller
// fills it with SetName and SetFieldsFromRecord, and its name field is read-only.
//
// OK builds the record (BuildRecord) and closes the dialog; name() and record() then hold the
// result. OK is refused, with a message, when a field that goes into the record as typed holds
// ';' (the record has no escape for it), or when the password cannot be protected (it is never
// stored in the clear). The dialog never touches the store.
//
// Threads: the UI thread only.
#pragma once

#include <QDialog>
#include <string>
#include <string_view>

#include "tool/DialogTemplate.h"

class QCheckBox;
class QLineEdit;

namespace envoy {

class ServiceDescriptionDialog : public QDialog {
  Q_OBJECT

 public:
  enum class Variant { kAdd, kEdit };

  explicit ServiceDescriptionDialog(Variant variant, QWidget* parent = nullptr);

  Variant variant() const { return variant_; }

  // The edit variant's values, set before the dialog runs.
  void SetName(const std::string& name);
  // Splits `record` and puts each present field into its control; the password field gets the
  // password back from its protected form (or the text itself when it is not protected). A box
  // is ticked when its field is present and on.
  void SetFieldsFromRecord(std::string_view record);

  // After OK: the entry's name and its complete record text.
  const std::string& name() const { return name_; }
  const std::string& record() const { return record_; }

  QWidget* Control(int id) const { return built_.Find(id); }
  QLineEdit* Field(int id) const;
  QCheckBox* Box(int id) const;

  // "..." clicked: the log file chooser, starting at the path that field 1010 shows.
  void BrowseLogFile();

  // Takes every field into name() and record(). false when the input is refused; the reason
  // has been shown and the offending field has the focus.
  bool BuildRecord();

  // OK: BuildRecord, then close with OK.
  void accept() override;

 private:
  Variant variant_;
  BuiltDialog built_;
  std::string name_;
  std::string record_;
};

// Texts of the dialog.
inline constexpr const char* kLogFileChooserTitle = "Log File Select";
inline constexpr const char* kLogFileFilter = "Log Files (*.log*)";
inline constexpr const char* kAllFilesFilter = "All Files (*)";
inline constexpr const char* kLogFileDefaultSuffix = "log";
// %1: the field's label.
inline constexpr const char* kSemicolonRefusedMessage =
    "The character ';' cannot be used in the field \"%1\": it separates the fields of the stored "
    "entry.";
// %1: why the record cannot be built, such as a password that cannot be protected.
inline constexpr const char* kEntryRefusedMessage = "The entry cannot be kept: %1";

}  // namespace envoy
