/*
 * Moves one entry's sign-in settings between an EntrySignIn and the dialog's controls. SetSignIn
 * copies the settings into sign_in_, fills the controls and records in filled_ the bytes and the
 * shown text of each text field. BuildSignIn reads the controls back against that record and
 * replaces sign_in_ only when every field is accepted. Both walk TextFields() by index, so
 * filled_[i] belongs to TextFields()[i]. OK and the device grant both pass through BuildSignIn
 * first.
 */
#include "tool/AuthenticationDialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include "tool/DeviceAuthorizationBox.h"
#include "tool/MessageBox.h"
#include "tool/ProgramIcon.h"
#include "tool/ServiceDescriptionDialog.h"
#include "tool/ShownText.h"
#include "tool/Templates.h"

namespace envoy {

namespace {

// Makes a plain function from a member pointer fixed at compile time: TextField::text is a bare
// function pointer and cannot carry the member as state.
template <std::string EntrySignIn::*member>
std::string* Top(EntrySignIn& s) {
  return &(s.*member);
}
template <std::string OAuthClientSettings::*member>
std::string* OAuth(EntrySignIn& s) {
  return &(s.oauth.*member);
}

// The order of the choices in the lists (Templates.cpp).
constexpr SignInMethod kSignInChoices[] = {SignInMethod::kPassword, SignInMethod::kOAuth2};
// The position here is the list's index, so index 2 stands for kBearer. Reordering the list's
// items without this array would store a method other than the one shown.
constexpr SoapAuthMethod kSoapAuthChoices[] = {SoapAuthMethod::kNone, SoapAuthMethod::kBasic,
                                               SoapAuthMethod::kBearer};

// A value missing from the table gives 0, so the list shows the first choice and BuildSignIn then
// stores that one.
template <typename T, size_t N>
int IndexOf(const T (&choices)[N], T value) {
  for (size_t i = 0; i < N; ++i) {
    if (choices[i] == value) return static_cast<int>(i);
  }
  return 0;
}

// QComboBox reports -1 when nothing is selected. That and an index past the end give the first
// choice: 2 in the two-entry kSignInChoices gives kPassword.
template <typename T, size_t N>
T ChoiceAt(const T (&choices)[N], int index) {
  return index >= 0 && static_cast<size_t>(index) < N ? choices[index] : choices[0];
}

}  // namespace

// The size 13 is also the size of filled_, so a new field means raising both and adding a row.
// With fewer rows than 13 the rest would be zeroed, and both loops would call a null accessor.
const std::array<AuthenticationDialog::TextField, 13>& AuthenticationDialog::TextFields() {
  static const std::array<TextField, 13> fields = {{
      {kSmtpUserId, "SMTP user:", Top<&EntrySignIn::smtp_user>},
      {kSmtpPasswordId, "SMTP password:", Top<&EntrySignIn::smtp_password>},
      {kOAuthTokenUrlId, "Token URL:", OAuth<&OAuthClientSettings::token_url>},
      {kOAuthClientIdId, "Client ID:", OAuth<&OAuthClientSettings::client_id>},
      {kOAuthClientSecretId, "Client secret:", OAuth<&OAuthClientSettings::client_secret>},
      {kOAuthScopeId, "Scope:", OAuth<&OAuthClientSettings::scope>},
      {kOAuthDeviceUrlId, "Device URL:", OAuth<&OAuthClientSettings::device_url>},
      {kOAuthRefreshTokenId, "Refresh token:", OAuth<&OAuthClientSettings::refresh_token>},
      {kSoapUserId, "SOAP user:", Top<&EntrySignIn::soap_user>},
      {kSoapPasswordId, "SOAP password:", Top<&EntrySignIn::soap_password>},
      {kSoapScopeId, "Bearer scope:", Top<&EntrySignIn::soap_scope>},
      {kTlsClientCertFileId, "Client certificate file:", Top<&EntrySignIn::tls_client_cert_file>},
      {kTlsClientKeyFileId, "Client key file:", Top<&EntrySignIn::tls_client_key_file>},
  }};
  return fields;
}

AuthenticationDialog::AuthenticationDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  // Must come first: each Control() lookup below searches built_.
  built_ = BuildDialog(this, AuthenticationTemplate());
  setWindowIcon(ProgramIcon());
  connect(static_cast<QPushButton*>(Control(kOkId)), &QPushButton::clicked, this,
          &AuthenticationDialog::accept);
  connect(static_cast<QPushButton*>(Control(kCancelId)), &QPushButton::clicked, this,
          &AuthenticationDialog::reject);
  connect(static_cast<QPushButton*>(Control(kTlsClientCertBrowseId)), &QPushButton::clicked, this,
          [this] { ChooseFile(kTlsClientCertFileId, kClientCertChooserTitle); });
  connect(static_cast<QPushButton*>(Control(kTlsClientKeyBrowseId)), &QPushButton::clicked, this,
          [this] { ChooseFile(kTlsClientKeyFileId, kClientKeyChooserTitle); });
  connect(static_cast<QPushButton*>(Control(kOAuthAuthorizeId)), &QPushButton::clicked, this,
          &AuthenticationDialog::Authorize);
  for (int id : {kMailboxSignInId, kSmtpSignInId, kSoapAuthId}) {
    connect(Choice(id), &QComboBox::currentIndexChanged, this,
            &AuthenticationDialog::UpdateEnabled);
  }
  connect(Field(kSmtpUserId), &QLineEdit::textChanged, this, &AuthenticationDialog::UpdateEnabled);
  // Gives filled_ and the enabled states a defined start, so BuildSignIn has a record to compare
  // with even before the caller's SetSignIn.
  SetSignIn(EntrySignIn());
}

// Works from what the controls show now, not from sign_in_, which lags behind until BuildSignIn.
void AuthenticationDialog::UpdateEnabled() {
  const bool smtp_user = !Field(kSmtpUserId)->text().isEmpty();
  const SignInMethod smtp = ChoiceAt(kSignInChoices, Choice(kSmtpSignInId)->currentIndex());
  const SoapAuthMethod soap = ChoiceAt(kSoapAuthChoices, Choice(kSoapAuthId)->currentIndex());
  // The SMTP choice counts only with an SMTP user. With the user empty, the mailbox on password
  // and SOAP on none, an SMTP list left on OAuth 2.0 does not enable the client fields.
  const bool oauth =
      ChoiceAt(kSignInChoices, Choice(kMailboxSignInId)->currentIndex()) == SignInMethod::kOAuth2 ||
      (smtp_user && smtp == SignInMethod::kOAuth2) || soap == SoapAuthMethod::kBearer;
  const struct {
    int id;
    bool enabled;
  } rules[] = {
      {kSmtpSignInId, smtp_user},
      {kSmtpPasswordId, smtp_user && smtp == SignInMethod::kPassword},
      {kOAuthTokenUrlId, oauth},
      {kOAuthClientIdId, oauth},
      {kOAuthClientSecretId, oauth},
      {kOAuthScopeId, oauth},
      {kOAuthDeviceUrlId, oauth},
      {kOAuthRefreshTokenId, oauth},
      {kOAuthAuthorizeId, oauth},
      {kSoapUserId, soap == SoapAuthMethod::kBasic},
      {kSoapPasswordId, soap == SoapAuthMethod::kBasic},
      {kSoapScopeId, soap == SoapAuthMethod::kBearer},
  };
  for (const auto& rule : rules) Control(rule.id)->setEnabled(rule.enabled);
}

// For "/etc/a.pem" the last slash is at 4, so the chooser opens in "/etc/" with "a.pem" selected.
// A bare "a.pem" has no slash and gives neither a directory nor a selection.
void AuthenticationDialog::ChooseFile(int field_id, const char* title) {
  QLineEdit* field = Field(field_id);
  const QString current = field->text();
  const int slash = current.lastIndexOf('/');
  QFileDialog chooser(this, QString::fromUtf8(title), slash >= 0 ? current.left(slash + 1)
                                                                 : QString());
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setFileMode(QFileDialog::AnyFile);  // a path typed in is taken as it stands
  chooser.setNameFilters({QString::fromUtf8(kPemFilesFilter), QString::fromUtf8(kAllFilesFilter)});
  if (slash >= 0 && slash + 1 < current.size()) chooser.selectFile(current.mid(slash + 1));
  if (chooser.exec() != QDialog::Accepted) return;
  const QStringList chosen = chooser.selectedFiles();
  if (!chosen.isEmpty()) field->setText(chosen.first());
}

// A successful BuildSignIn updates sign_in_ here, before OK. filled_ stays as SetSignIn left it,
// so later comparisons still run against the text first shown.
void AuthenticationDialog::Authorize() {
  if (!BuildSignIn()) return;
  DeviceAuthorizationRun run;
  run.entry = entry_name_;
  run.sign_in = sign_in_;
  run.user_agent = "envoycfg";
  DeviceAuthorizationBox box(std::move(run), this);
  if (box.exec() != QDialog::Accepted) return;
  // Only the field is set; sign_in_ takes the token at the next BuildSignIn.
  Field(kOAuthRefreshTokenId)->setText(QString::fromStdString(box.refresh_token()));
}

// Null when the control is of another type. The callers here dereference the result at once, so
// the id must be a line edit's.
QLineEdit* AuthenticationDialog::Field(int id) const {
  return qobject_cast<QLineEdit*>(Control(id));
}

QComboBox* AuthenticationDialog::Choice(int id) const {
  return qobject_cast<QComboBox*>(Control(id));
}

void AuthenticationDialog::SetSignIn(const EntrySignIn& sign_in) {
  sign_in_ = sign_in;
  Choice(kMailboxSignInId)->setCurrentIndex(IndexOf(kSignInChoices, sign_in.mailbox));
  Choice(kSmtpSignInId)->setCurrentIndex(IndexOf(kSignInChoices, sign_in.smtp));
  Choice(kSoapAuthId)->setCurrentIndex(IndexOf(kSoapAuthChoices, sign_in.soap_auth));
  for (size_t i = 0; i < TextFields().size(); ++i) {
    const TextField& text_field = TextFields()[i];
    // The accessors take a non-const EntrySignIn, hence the read from the member copy and not from
    // the parameter.
    const std::string& bytes = *text_field.text(sign_in_);
    QLineEdit* field = Field(text_field.control_id);
    field->setText(ShownText(bytes));
    // The shown text is read back from the field because QLineEdit may cut what setText gives it
    // to its maximum length. Comparing with the uncut text would make an untouched field look
    // changed.
    filled_[i] = {bytes, field->text()};
    SetNotTextMark(field, !ShowsExactly(bytes), filled_[i].shown);
  }
  // Needed even though the lists' signals call it: no signal comes when an index stays the same,
  // and one that does come runs before the later fields are filled.
  UpdateEnabled();
}

bool AuthenticationDialog::BuildSignIn() {
  // Edits go into a copy, so a refused field leaves sign_in_ whole. Starting from sign_in_ carries
  // along whatever no control shows.
  EntrySignIn built = sign_in_;
  built.mailbox = ChoiceAt(kSignInChoices, Choice(kMailboxSignInId)->currentIndex());
  built.smtp = ChoiceAt(kSignInChoices, Choice(kSmtpSignInId)->currentIndex());
  built.soap_auth = ChoiceAt(kSoapAuthChoices, Choice(kSoapAuthId)->currentIndex());
  auto take = [this](QLineEdit* field, const QString& shown, const std::string& stored,
                     const char* label, std::string* into) {
    // The bytes come from filled_, not from built: after Authorize, sign_in_ may hold an earlier
    // edit, and typing the first text back must bring the first bytes back.
    if (field->text() == shown) {
      *into = stored;
      return true;
    }
    std::string text = field->text().toStdString();
    if (text.find('\0') != std::string::npos) {
      ShowMessage(
          this, QString::fromUtf8(kEntryRefusedMessage)
                    .arg(QString::fromUtf8(kSignInNulRefusedReason).arg(QString::fromUtf8(label))));
      field->setFocus();
      field->selectAll();
      return false;
    }
    *into = std::move(text);
    return true;
  };
  for (size_t i = 0; i < TextFields().size(); ++i) {
    const TextField& text_field = TextFields()[i];
    if (!take(Field(text_field.control_id), filled_[i].shown, filled_[i].stored, text_field.label,
              text_field.text(built))) {
      return false;
    }
  }
  sign_in_ = std::move(built);
  return true;
}

void AuthenticationDialog::accept() {
  if (BuildSignIn()) QDialog::accept();
}

}  // namespace envoy
