// SendersDialog: the modal editor of who may call one entry's service (template 132): the sender
// proof, the allowed senders, the trusted authserv-ids and what they must show, the DNS server
// for DKIM keys, the CA file for signed requests, and whether a refused proven sender gets the
// error reply (config/EntrySenderProof.h).
//
// The caller fills it with SetSenderProof and, after OK, takes settings(). The dialog never
// touches the store: the control panel writes the settings with the entry's record, in one
// transaction, when it is closed with OK. While the proof is None the dialog says what that
// means (kSenderProofNoneWarning).
//
// OK is refused, with the reason (UsableSenderProof) and the focus on the field it names, when
// the settings cannot be used: authres without authserv-ids, smime without a readable CA file,
// an allowed sender or a DNS server that does not read.
//
// Threads: the UI thread only.
#pragma once

#include <QDialog>

#include "config/EntrySenderProof.h"
#include "tool/DialogTemplate.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace envoy {

class SendersDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SendersDialog(QWidget* parent = nullptr);

  void SetSenderProof(const SenderProofSettings& settings);
  const SenderProofSettings& settings() const { return settings_; }

  QWidget* Control(int id) const { return built_.Find(id); }
  QLineEdit* Field(int id) const;
  QComboBox* Choice(int id) const;
  QLabel* Warning() const;

  // Takes every control into settings(). false when they cannot be used; the reason has been
  // shown and the field has the focus.
  bool BuildSettings();
  void accept() override;

 private:
  void ShowWarning();

  BuiltDialog built_;
  SenderProofSettings settings_;
};

// The message of a refused OK; %1: why (UsableSenderProof).
inline constexpr const char* kSendersRefusedMessage =
    "The sender settings cannot be used: %1.";

}  // namespace envoy
