#include "tool/ServiceDescriptionDialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <array>

#include "platform/DataProtection.h"
#include "tool/MessageBox.h"
#include "tool/ProgramIcon.h"
#include "tool/RecordText.h"
#include "tool/Templates.h"

namespace envoy {

ServiceDescriptionDialog::ServiceDescriptionDialog(Variant variant, QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      variant_(variant) {
  built_ = BuildDialog(this, variant == Variant::kAdd ? AddServiceTemplate()
                                                      : EditServiceTemplate());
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
}

QLineEdit* ServiceDescriptionDialog::Field(int id) const {
  return qobject_cast<QLineEdit*>(Control(id));
}

QCheckBox* ServiceDescriptionDialog::Box(int id) const {
  return qobject_cast<QCheckBox*>(Control(id));
}

void ServiceDescriptionDialog::SetName(const std::string& name) {
  Field(kNameFieldId)->setText(QString::fromStdString(name));
}

void ServiceDescriptionDialog::SetFieldsFromRecord(std::string_view record) {
  const RecordFields split = SplitRecordText(record);
  for (const RecordFieldControl& control : kRecordFieldControls) {
    const bool present = split.Present(control.field);
    const std::string& text = split.fields[control.field];
    if (control.is_check_box) {
      Box(control.control_id)->setChecked(present && RecordFlagOn(text));
      continue;
    }
    std::string shown = text;
    if (control.field == kPasswordField && present) {
      std::string password;
      if (UnprotectSecret(text, &password)) shown = password;
    }
    Field(control.control_id)->setText(present ? QString::fromStdString(shown) : QString());
  }
}

void ServiceDescriptionDialog::BrowseLogFile() {
  QLineEdit* path_field = Field(kLogFilePathFieldId);
  const QString current = path_field->text();
  const qsizetype slash = current.lastIndexOf(u'/');
  const QString directory = slash >= 0 ? current.left(slash + 1) : QString();
  const QString file_name = current.mid(slash + 1);

  QFileDialog chooser(this, QString::fromUtf8(kLogFileChooserTitle), directory);
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setNameFilters(
      {QString::fromUtf8(kLogFileFilter), QString::fromUtf8(kAllFilesFilter)});
  chooser.setDefaultSuffix(QString::fromUtf8(kLogFileDefaultSuffix));
  if (!file_name.isEmpty()) chooser.selectFile(file_name);
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (!chosen.isEmpty()) path_field->setText(chosen.first());
}

bool ServiceDescriptionDialog::BuildRecord() {
  std::array<std::string, kRecordFields> fields;
  for (const RecordFieldControl& control : kRecordFieldControls) {
    if (control.is_check_box) {
      fields[control.field].assign(1, Box(control.control_id)->isChecked() ? '1' : '0');
      continue;
    }
    QLineEdit* field = Field(control.control_id);
    fields[control.field] = field->text().toStdString();
    // The password goes into the record protected (base64), so it may hold any character.
    if (control.field != kPasswordField && fields[control.field].find(';') != std::string::npos) {
      ShowMessage(this, QString::fromUtf8(kSemicolonRefusedMessage)
                            .arg(QString::fromUtf8(control.label)));
      field->setFocus();
      field->selectAll();
      return false;
    }
  }
  std::string protected_password;
  std::string err;
  if (!ProtectSecret(fields[kPasswordField], &protected_password, &err)) {
    ShowMessage(this, QString::fromUtf8(kPasswordNotProtectedMessage).arg(QString::fromStdString(err)));
    Field(kPasswordFieldId)->setFocus();
    return false;
  }
  fields[kPasswordField] = std::move(protected_password);
  name_ = Field(kNameFieldId)->text().toStdString();
  record_ = JoinRecordText(fields);
  return true;
}

void ServiceDescriptionDialog::accept() {
  if (BuildRecord()) QDialog::accept();
}

}  // namespace envoy
