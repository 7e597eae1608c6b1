/*
 * Moves one entry's sender settings between a SenderProofSettings and the dialog's controls.
 * SetSenderProof copies them in, BuildSettings reads them back and keeps them only if
 * UsableSenderProof agrees, and accept closes the dialog only after that. One table of text fields
 * serves loading, reading back and choosing the focus after a refusal, while the combo boxes are
 * handled by index.
 */
#include "tool/SendersDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tool/MessageBox.h"
#include "tool/ProgramIcon.h"
#include "tool/Templates.h"

namespace envoy {

namespace {

// The text fields, with where each lives in SenderProofSettings and the value name an error
// names it by.
struct TextField {
  int control_id;
  std::string SenderProofSettings::*text;
  const char* value_name;
};

constexpr TextField kTextFields[] = {
    {kAllowedSendersId, &SenderProofSettings::allowed_senders, kAllowedSendersValue},
    {kAuthServIdId, &SenderProofSettings::authserv_ids, kAuthServIdValue},
    {kDkimResolverId, &SenderProofSettings::dkim_resolver, kDkimResolverValue},
    {kSmimeCaFileId, &SenderProofSettings::smime_ca_file, kSmimeCaFileValue},
};

}  // namespace

SendersDialog::SendersDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  // Control, Field and Choice look widgets up in built_, so this must come before the connects.
  built_ = BuildDialog(this, SendersTemplate());
  setWindowIcon(ProgramIcon());
  connect(static_cast<QPushButton*>(Control(kOkId)), &QPushButton::clicked, this,
          &SendersDialog::accept);
  connect(static_cast<QPushButton*>(Control(kCancelId)), &QPushButton::clicked, this,
          &SendersDialog::reject);
  connect(Choice(kSenderProofId), &QComboBox::currentIndexChanged, this,
          &SendersDialog::ShowWarning);
  SetSenderProof(SenderProofSettings());
}

QLineEdit* SendersDialog::Field(int id) const { return qobject_cast<QLineEdit*>(Control(id)); }

QComboBox* SendersDialog::Choice(int id) const { return qobject_cast<QComboBox*>(Control(id)); }

QLabel* SendersDialog::Warning() const { return qobject_cast<QLabel*>(Control(kSenderWarningId)); }

void SendersDialog::ShowWarning() {
  // An empty selection has index -1 and counts as no proof, like the first item.
  const bool none = Choice(kSenderProofId)->currentIndex() <= 0;
  Warning()->setText(none ? QString::fromUtf8("Without a proof, ") +
                                QString::fromUtf8(kSenderProofNoneWarning) + "."
                          : QString());
}

void SendersDialog::SetSenderProof(const SenderProofSettings& settings) {
  settings_ = settings;
  // The enum values double as combo box positions, so the items must be listed in enum order;
  // BuildSettings casts the indexes back the same way.
  Choice(kSenderProofId)->setCurrentIndex(static_cast<int>(settings.method));
  Choice(kAuthResRequireId)->setCurrentIndex(static_cast<int>(settings.require));
  Choice(kRefusalReplyId)->setCurrentIndex(static_cast<int>(settings.refusal_reply));
  for (const TextField& field : kTextFields) {
    Field(field.control_id)->setText(QString::fromStdString(settings.*field.text));
  }
  // currentIndexChanged stays silent when the index is already the same, so the warning is
  // refreshed here in any case.
  ShowWarning();
}

bool SendersDialog::BuildSettings() {
  SenderProofSettings built;
  built.method = static_cast<SenderProofMethod>(Choice(kSenderProofId)->currentIndex());
  built.require = static_cast<AuthResRequirement>(Choice(kAuthResRequireId)->currentIndex());
  built.refusal_reply = static_cast<RefusalReplyMode>(Choice(kRefusalReplyId)->currentIndex());
  for (const TextField& field : kTextFields) {
    built.*field.text = Field(field.control_id)->text().trimmed().toStdString();
  }
  std::string why;
  if (!UsableSenderProof(built, &why)) {
    ShowMessage(this, QString::fromUtf8(kSendersRefusedMessage).arg(QString::fromStdString(why)));
    // The focus goes to the field the reason is about (the last one it names).
    QWidget* focus = Choice(kSenderProofId);
    // npos means no field name found yet; the focus then stays on the proof choice. If why names
    // one field at 4 and another at 30, the later wins.
    size_t named_at = std::string::npos;
    for (const TextField& field : kTextFields) {
      const size_t at = why.rfind(field.value_name);
      if (at != std::string::npos && (named_at == std::string::npos || at > named_at)) {
        named_at = at;
        focus = Field(field.control_id);
      }
    }
    focus->setFocus();
    return false;
  }
  // Reached only after the check, so a refused OK leaves the previous settings intact.
  settings_ = std::move(built);
  return true;
}

void SendersDialog::accept() {
  if (BuildSettings()) QDialog::accept();
}

}  // namespace envoy
