#include "tool/ServiceDescriptionDialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include "config/ServiceMapEntry.h"
#include "tool/MessageBox.h"
#include "tool/ProgramIcon.h"
#include "tool/RecordText.h"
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
  const ServiceMapEntry entry = ParseServiceMapEntry(record);
  const RecordFields split = SplitRecordText(record);
  for (const RecordFieldControl& control : kRecordFieldControls) {
    const bool present = split.Present(control.field);
    const std::string& text = ServiceMapField(entry, control.field);
    if (control.is_check_box) {
      Box(control.control_id)->setChecked(present && FlagFromText(text));
    } else if (!present) {
      Field(control.control_id)->clear();
    } else {
      const std::string& shown = control.field == kPasswordField ? entry.ClearPassword : text;
      Field(control.control_id)->setText(QString::fromStdString(shown));
    }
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
  chooser.setNameFilters({QString::fromUtf8(kLogFileFilter), QString::fromUtf8(kAllFilesFilter)});
  chooser.setDefaultSuffix(QString::fromUtf8(kLogFileDefaultSuffix));
  if (!file_name.isEmpty()) chooser.selectFile(file_name);
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (!chosen.isEmpty()) path_field->setText(chosen.first());
}

bool ServiceDescriptionDialog::BuildRecord() {
  ServiceMapEntry entry;
  for (const RecordFieldControl& control : kRecordFieldControls) {
    if (control.is_check_box) continue;
    QLineEdit* field = Field(control.control_id);
    std::string text = field->text().toStdString();
    // The password goes into the record protected (base64), so it may hold any character.
    if (control.field != kPasswordField && text.find(kServiceMapSeparator) != std::string::npos) {
      ShowMessage(
          this, QString::fromUtf8(kSemicolonRefusedMessage).arg(QString::fromUtf8(control.label)));
      field->setFocus();
      field->selectAll();
      return false;
    }
    if (control.field == kPasswordField) {
      entry.ClearPassword = std::move(text);
    } else {
      ServiceMapField(entry, control.field) = std::move(text);
    }
  }
  entry.Enabled = Box(kEnabledBoxId)->isChecked();
  entry.LoggingEnabled = Box(kLoggingEnabledBoxId)->isChecked();
  entry.VerboseMode = Box(kVerboseModeBoxId)->isChecked();
  std::string record;
  std::string err;
  if (!JoinServiceMapRecord(entry, &record, &err)) {
    ShowMessage(this, QString::fromUtf8(kEntryRefusedMessage).arg(QString::fromStdString(err)));
    return false;
  }
  name_ = Field(kNameFieldId)->text().toStdString();
  record_ = std::move(record);
  return true;
}

void ServiceDescriptionDialog::accept() {
  if (BuildRecord()) QDialog::accept();
}

}  // namespace envoy
