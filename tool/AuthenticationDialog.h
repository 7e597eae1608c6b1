// AuthenticationDialog: the modal editor of one entry's sign-in settings (template 131): the
// mailbox's sign-in (password or OAuth 2.0), SMTP AUTH, the OAuth 2.0 client, and the
// credentials for the SOAP service (config/EntrySignIn.h).
//
// The caller fills it with SetSignIn and, after OK, takes sign_in(). The dialog never touches
// the store: the control panel writes the settings with the entry's record, in one transaction,
// when it is closed with OK.
//
// Stored bytes are kept. A field the user left as it was filled goes back with exactly the bytes
// it was filled from; a secret (SMTP password, client secret, refresh token, SOAP password) is
// shown masked and, when left alone, comes back as the same secret, which WriteEntrySignIn then
// keeps in its stored form byte for byte. A changed field goes in as UTF-8. Bytes that are not
// UTF-8 are shown with replacement characters and marked (ShownText.h).
//
// OK is refused, with a message and the focus on the field, when a changed field holds a NUL
// byte (a stored text ends at its first NUL).
//
// Only the fields the chosen sign-in uses can be edited (UpdateEnabled): the SMTP password and
// sign-in once there is an SMTP user (the password for a password sign-in only), the OAuth 2.0
// client when some connection signs in with OAuth, the SOAP user and password for HTTP Basic,
// the bearer scope for a bearer token. A field that cannot be edited keeps its text, and it is
// stored as before. The "..." buttons beside the client certificate and key files choose them
// with a file chooser that starts where the field points.
//
// "Authorize..." (enabled with the OAuth 2.0 client) runs the device grant for the client as it
// stands in the fields (DeviceAuthorizationBox.h), showing the verification address and the
// user code; the refresh token it gives goes into the refresh-token field, as a changed field,
// and is stored with the rest when the entry editor is closed with OK. A field with a NUL byte
// is refused first, as OK refuses it.
//
// Threads: the UI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <string>

#include "config/EntrySignIn.h"
#include "tool/DialogTemplate.h"

class QComboBox;
class QLineEdit;

namespace envoy {

class AuthenticationDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AuthenticationDialog(QWidget* parent = nullptr);

  // Puts every setting into its control and remembers the bytes behind each field.
  void SetSignIn(const EntrySignIn& sign_in);
  // The entry's name, for the texts of the device grant.
  void SetEntryName(const std::string& name) { entry_name_ = name; }
  // After OK: the settings as edited.
  const EntrySignIn& sign_in() const { return sign_in_; }

  QWidget* Control(int id) const { return built_.Find(id); }
  QLineEdit* Field(int id) const;
  QComboBox* Choice(int id) const;

  // Takes every control into sign_in(). false when the input is refused; the reason has been
  // shown and the field has the focus.
  bool BuildSignIn();

  // OK: BuildSignIn, then close with OK.
  void accept() override;

  // Enables the fields the sign-in chosen in the controls uses, and disables the others.
  void UpdateEnabled();

  // The text fields of the dialog, by control id, with where each lives in EntrySignIn.
  struct TextField {
    int control_id;
    const char* label;  // for messages
    std::string* (*text)(EntrySignIn&);
  };
  static const std::array<TextField, 13>& TextFields();

 private:
  struct Filled {
    std::string stored;
    QString shown;
  };

  // The "..." of `field_id`: a chooser of the file, its path into the field.
  void ChooseFile(int field_id, const char* title);
  // "Authorize...": the device grant, its refresh token into the field.
  void Authorize();

  BuiltDialog built_;
  EntrySignIn sign_in_;
  std::array<Filled, 13> filled_;
  std::string entry_name_;
};

// The titles and filters of the file choosers.
inline constexpr const char* kClientCertChooserTitle = "Client Certificate File";
inline constexpr const char* kClientKeyChooserTitle = "Client Key File";
inline constexpr const char* kPemFilesFilter = "PEM Files (*.pem *.crt *.key)";

// The reason of kEntryRefusedMessage (ServiceDescriptionDialog.h) for a NUL byte; %1: the field.
inline constexpr const char* kSignInNulRefusedReason =
    "the field \"%1\" must not contain a NUL byte";

}  // namespace envoy
