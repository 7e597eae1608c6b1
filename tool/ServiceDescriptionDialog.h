// ServiceDescriptionDialog: the modal editor of one service map entry, its name and the sixteen
// fields of its record.
//
// The add variant (template 129) starts with "110" and "25" in the two port fields and every
// other field empty, every box unticked. The edit variant (template 130) starts empty; the caller
// fills it with SetName and SetFieldsFromRecord, and its name field is read-only.
//
// OK builds the record (BuildRecord) and closes the dialog; name() and record() then hold the
// result. The dialog never touches the store.
//
// Stored bytes are kept. A field the caller filled and the user left as it was shown goes back
// into the record with exactly the bytes it was filled from, the password with its stored form
// (protected or not); a box left as it was keeps its stored text ("10" stays "10"). When
// nothing at all was changed, the record is handed back exactly as it came, odd shapes (fewer
// or more than fifteen separators) included. A field the user changed goes in as UTF-8, a
// changed password protected. Bytes that are not UTF-8 are shown with replacement characters
// and the field is marked (ShownText.h); they too are kept unless the field is changed. No
// field has a length limit.
//
// "Authentication..." opens the entry's sign-in settings (AuthenticationDialog.h), as the caller
// gave them with SetSignIn; OK there keeps them in this dialog, and sign_in_edited() tells the
// caller to save them with the record.
//
// OK is refused, with a message and the focus on the field, when a changed name is longer than
// kMaxEntryNameLength bytes (envoyd could not read the entry), when a changed field that goes
// into the record as typed holds ';' (the record has no escape for it) or a NUL byte, or when a
// changed password cannot be protected (a typed password is never stored in the clear), or when
// sign-in settings were edited for a name that cannot have them (one holding a backslash).
//
// Threads: the UI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <string>
#include <string_view>

#include "config/EntrySenderProof.h"
#include "config/EntrySignIn.h"
#include "config/ServiceMapEntry.h"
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
  // is ticked when its field is present and on. Remembers the record and every field's bytes,
  // so that what the user leaves alone is handed back unchanged.
  void SetFieldsFromRecord(std::string_view record);

  // After OK: the entry's name and its complete record text.
  const std::string& name() const { return name_; }
  const std::string& record() const { return record_; }

  // The entry's sign-in settings, before the dialog runs. `problem` (not empty) says why the
  // stored ones cannot be shown; "Authentication..." then says so and opens nothing.
  void SetSignIn(const EntrySignIn& sign_in, const std::string& problem = "");
  const EntrySignIn& sign_in() const { return sign_in_; }
  // Whether the Authentication dialog was closed with OK.
  bool sign_in_edited() const { return sign_in_edited_; }

  // "Authentication..." clicked.
  void EditAuthentication();

  // The entry's sender settings, before the dialog runs; `problem` as for SetSignIn.
  void SetSenderProof(const SenderProofSettings& settings, const std::string& problem = "");
  const SenderProofSettings& sender_proof() const { return sender_proof_; }
  // Whether the Senders dialog was closed with OK.
  bool sender_proof_edited() const { return sender_proof_edited_; }
  // "Senders..." clicked.
  void EditSenders();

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
  // What a field was filled with: the stored bytes and the text the widget then held. The
  // field counts as changed once its text differs from `shown`.
  struct Filled {
    bool set = false;
    std::string stored;
    QString shown;
  };
  void Fill(QLineEdit* field, const std::string& shown_bytes, std::string stored, Filled* filled);
  static bool Unchanged(const QLineEdit* field, const Filled& filled);
  // Shows `text` for the field with the focus on it, its text selected.
  bool Refuse(QLineEdit* field, const QString& text);

  Variant variant_;
  BuiltDialog built_;
  std::string name_;
  std::string record_;

  Filled filled_name_;
  bool filled_record_ = false;  // SetFieldsFromRecord ran
  std::string stored_record_;
  std::array<Filled, kServiceMapFieldCount> filled_fields_;  // text fields, by record field
  // Boxes, by record field: the state they were filled with, and whether the field was there.
  std::array<bool, kServiceMapFieldCount> filled_ticked_{};
  std::array<bool, kServiceMapFieldCount> filled_present_{};

  EntrySignIn sign_in_;
  std::string sign_in_problem_;
  bool sign_in_edited_ = false;
  SenderProofSettings sender_proof_;
  std::string sender_proof_problem_;
  bool sender_proof_edited_ = false;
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
// The reason of kEntryRefusedMessage for a password that cannot be protected; then the cause.
inline constexpr const char* kPasswordNotProtectedReason =
    "the password cannot be protected, so it is not stored: ";
// The reason of kEntryRefusedMessage for a NUL byte; %1: the field's label.
inline constexpr const char* kNulRefusedReason = "the field \"%1\" must not contain a NUL byte";
// %1: why the stored sign-in settings cannot be shown.
inline constexpr const char* kSignInUnreadableMessage =
    "The sign-in settings of this entry cannot be shown (%1).\nThey are kept as they are "
    "stored; envoyreg can correct them.";
// %1: the entry's name.
inline constexpr const char* kSignInNameRefusedMessage =
    "The entry \"%1\" cannot have sign-in settings: its name holds a backslash, which a key "
    "name cannot. Choose another name, or set the sign-in back to its defaults.";
// %1: the limit (kMaxEntryNameLength), %2: the name's length in bytes.
inline constexpr const char* kNameTooLongMessage =
    "The service description name is too long: envoyd reads names of at most %1 bytes (UTF-8, "
    "one byte for each plain ASCII character), and this one has %2.";

}  // namespace envoy
