#include "tool/ServiceDescriptionDialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "platform/DataProtection.h"
#include "tool/AuthenticationDialog.h"
#include "tool/MessageBox.h"
#include "tool/ProgramIcon.h"
#include "tool/RecordText.h"
#include "tool/SendersDialog.h"
#include "tool/ShownText.h"
#include "tool/Templates.h"

namespace envoy {

ServiceDescriptionDialog::ServiceDescriptionDialog(Variant variant, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      variant_(variant) {
  built_ =
      BuildDialog(this, variant == Variant::kAdd ? AddServiceTemplate() : EditServiceTemplate());
  setWindowIcon(ProgramIcon());
  if (variant == Variant::kAdd) {
    for (const RecordFieldControl& control : kRecordFieldControls) {
      if (!control.is_check_box) {
        Field(control.control_id)->setText(QString::fromUtf8(control.add_start_value));
      }
    }
  }
  connect(static_cast<QPushButton*>(Control(kOkId)), &QPushButton::clicked, this,
          &ServiceDescriptionDialog::accept);
  connect(static_cast<QPushButton*>(Control(kCancelId)), &QPushButton::clicked, this,
          &ServiceDescriptionDialog::reject);
  connect(static_cast<QPushButton*>(Control(kBrowseButtonId)), &QPushButton::clicked, this,
          &ServiceDescriptionDialog::BrowseLogFile);
  connect(static_cast<QPushButton*>(Control(kAuthenticationButtonId)), &QPushButton::clicked,
          this, &ServiceDescriptionDialog::EditAuthentication);
  connect(static_cast<QPushButton*>(Control(kSendersButtonId)), &QPushButton::clicked, this,
          &ServiceDescriptionDialog::EditSenders);
}

void ServiceDescriptionDialog::SetSenderProof(const SenderProofSettings& settings,
                                              const std::string& problem) {
  sender_proof_ = settings;
  sender_proof_problem_ = problem;
}

void ServiceDescriptionDialog::EditSenders() {
  if (!sender_proof_problem_.empty()) {
    ShowMessage(this, QString::fromUtf8(kSignInUnreadableMessage)
                          .arg(QString::fromStdString(sender_proof_problem_)));
    return;
  }
  SendersDialog dialog(this);
  dialog.SetSenderProof(sender_proof_);
  if (dialog.exec() != QDialog::Accepted) return;
  sender_proof_ = dialog.settings();
  sender_proof_edited_ = true;
}

// Leaves sign_in_edited_ alone: receiving settings from the caller is not an edit.
void ServiceDescriptionDialog::SetSignIn(const EntrySignIn& sign_in, const std::string& problem) {
  sign_in_ = sign_in;
  sign_in_problem_ = problem;
}

void ServiceDescriptionDialog::EditAuthentication() {
  if (!sign_in_problem_.empty()) {
    ShowMessage(this, QString::fromUtf8(kSignInUnreadableMessage)
                          .arg(QString::fromStdString(sign_in_problem_)));
    return;
  }
  AuthenticationDialog dialog(this);
  dialog.SetSignIn(sign_in_);
  dialog.SetEntryName(Field(kNameFieldId)->text().toStdString());
  if (dialog.exec() != QDialog::Accepted) return;
  sign_in_ = dialog.sign_in();
  sign_in_edited_ = true;
}

// Null when the control is not a line edit.
QLineEdit* ServiceDescriptionDialog::Field(int id) const {
  return qobject_cast<QLineEdit*>(Control(id));
}

QCheckBox* ServiceDescriptionDialog::Box(int id) const {
  return qobject_cast<QCheckBox*>(Control(id));
}

// The shown and stored bytes are separate parameters because a password is displayed in the clear
// but has to return to the record in its stored form.
void ServiceDescriptionDialog::Fill(QLineEdit* field, const std::string& shown_bytes,
                                    std::string stored, Filled* filled) {
  const QString text = ShownText(shown_bytes);
  field->setText(text);
  filled->set = true;
  filled->stored = std::move(stored);
  // Read back from the widget because QLineEdit can alter the text it is given, for instance by a
  // maximum length; a comparison with the original text would then report a change the user never
  // made.
  filled->shown = field->text();
  SetNotTextMark(field, !ShowsExactly(shown_bytes), filled->shown);
}

// Compares texts, not editing history: a character typed and deleted again leaves the field
// unchanged. A field that was never filled counts as changed.
bool ServiceDescriptionDialog::Unchanged(const QLineEdit* field, const Filled& filled) {
  return filled.set && field->text() == filled.shown;
}

// The result is always false, so BuildRecord can return this call directly.
bool ServiceDescriptionDialog::Refuse(QLineEdit* field, const QString& text) {
  ShowMessage(this, text);
  field->setFocus();
  field->selectAll();
  return false;
}

void ServiceDescriptionDialog::SetName(const std::string& name) {
  Fill(Field(kNameFieldId), name, name, &filled_name_);
}

// Reads the record twice: ParseServiceMapEntry supplies the texts and the clear password,
// SplitRecordText tells which fields are present.
void ServiceDescriptionDialog::SetFieldsFromRecord(std::string_view record) {
  const ServiceMapEntry entry = ParseServiceMapEntry(record);
  const RecordFields split = SplitRecordText(record);
  filled_record_ = true;
  stored_record_ = std::string(record);
  for (const RecordFieldControl& control : kRecordFieldControls) {
    const bool present = split.Present(control.field);
    const std::string& text = ServiceMapField(entry, control.field);
    if (control.is_check_box) {
      const bool ticked = present && FlagFromText(text);
      Box(control.control_id)->setChecked(ticked);
      filled_ticked_[control.field] = ticked;
      // Kept apart from the tick because an absent field and a stored "off" look the same in the
      // box, yet BuildRecord treats them differently.
      filled_present_[control.field] = present;
      filled_fields_[control.field].stored = text;
      continue;
    }
    const std::string& shown = !present                          ? std::string()
                               : control.field == kPasswordField ? entry.ClearPassword
                                                                 : text;
    Fill(Field(control.control_id), shown, present ? text : std::string(),
         &filled_fields_[control.field]);
  }
}

void ServiceDescriptionDialog::BrowseLogFile() {
  QLineEdit* path_field = Field(kLogFilePathFieldId);
  const QString current = path_field->text();
  // "/var/log/a.log" gives "/var/log/" and "a.log". Without a slash the index is -1, so the
  // directory is empty and the whole text becomes the file name.
  const qsizetype slash = current.lastIndexOf(u'/');
  const QString directory = slash >= 0 ? current.left(slash + 1) : QString();
  const QString file_name = current.mid(slash + 1);

  QFileDialog chooser(this, QString::fromUtf8(kLogFileChooserTitle), directory);
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  // Accepts a name that does not exist yet, since the log file may still have to be created.
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setNameFilters({QString::fromUtf8(kLogFileFilter), QString::fromUtf8(kAllFilesFilter)});
  chooser.setDefaultSuffix(QString::fromUtf8(kLogFileDefaultSuffix));
  if (!file_name.isEmpty()) chooser.selectFile(file_name);
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (!chosen.isEmpty()) path_field->setText(chosen.first());
}

bool ServiceDescriptionDialog::BuildRecord() {
  QLineEdit* name_field = Field(kNameFieldId);
  std::string name;
  if (Unchanged(name_field, filled_name_)) {
    name = filled_name_.stored;
  } else {
    name = name_field->text().toStdString();
    if (name.size() > kMaxEntryNameLength) {
      return Refuse(name_field, QString::fromUtf8(kNameTooLongMessage)
                                    .arg(static_cast<qulonglong>(kMaxEntryNameLength))
                                    .arg(static_cast<qulonglong>(name.size())));
    }
  }

  std::array<std::string, kServiceMapFieldCount> fields;
  bool changed = !filled_record_;
  bool password_typed = !filled_record_;
  std::string clear_password;
  for (const RecordFieldControl& control : kRecordFieldControls) {
    const size_t index = static_cast<size_t>(control.field);
    if (control.is_check_box) {
      const bool ticked = Box(control.control_id)->isChecked();
      if (filled_record_ && ticked == filled_ticked_[index] && filled_present_[index]) {
        fields[index] = filled_fields_[index].stored;
      } else {
        fields[index].assign(1, ticked ? '1' : '0');
        if (!filled_record_ || ticked != filled_ticked_[index]) changed = true;
      }
      continue;
    }
    QLineEdit* field = Field(control.control_id);
    if (filled_record_ && Unchanged(field, filled_fields_[index])) {
      fields[index] = filled_fields_[index].stored;  // the password: its stored form
      continue;
    }
    changed = true;
    std::string text = field->text().toStdString();
    if (control.field == kPasswordField) {
      // Stored protected (base64), so it may hold any character.
      clear_password = std::move(text);
      password_typed = true;
      continue;
    }
    const QString label = QString::fromUtf8(control.label);
    if (text.find(kServiceMapSeparator) != std::string::npos) {
      return Refuse(field, QString::fromUtf8(kSemicolonRefusedMessage).arg(label));
    }
    // A reader ends the record at its first NUL byte.
    if (text.find('\0') != std::string::npos) {
      return Refuse(field, QString::fromUtf8(kEntryRefusedMessage)
                               .arg(QString::fromUtf8(kNulRefusedReason).arg(label)));
    }
    fields[index] = std::move(text);
  }

  if (((sign_in_edited_ && !IsDefaultSignIn(sign_in_)) ||
       (sender_proof_edited_ && sender_proof_.method != SenderProofMethod::kNone)) &&
      !CanHaveSignInKey(name)) {
    return Refuse(name_field, QString::fromUtf8(kSignInNameRefusedMessage).arg(ShownText(name)));
  }
  if (!changed) {
    name_ = std::move(name);
    record_ = stored_record_;
    return true;
  }
  if (password_typed) {
    std::string err;
    if (!ProtectSecret(clear_password, &fields[kPasswordField], &err)) {
      return Refuse(
          Field(kPasswordFieldId),
          QString::fromUtf8(kEntryRefusedMessage)
              .arg(QString::fromUtf8(kPasswordNotProtectedReason) + QString::fromStdString(err)));
    }
  }
  std::string record;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record += kServiceMapSeparator;
    record += fields[i];
  }
  name_ = std::move(name);
  record_ = std::move(record);
  return true;
}

// When BuildRecord refuses, the base class is not called and the dialog stays open with the user's
// input.
void ServiceDescriptionDialog::accept() {
  if (BuildRecord()) QDialog::accept();
}

}  // namespace envoy
