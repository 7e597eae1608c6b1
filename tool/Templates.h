// Templates: the dialogs of envoycfg as data (the About box 100, the control panel 102, the
// add and edit variants 129 and 130 of the service description dialog, and the entry's
// Authentication dialog 131 and Senders dialog 132), with their control ids and the program's fixed texts.
//
// Each table lists the controls in template order, which is also the tab order; positions and
// sizes are dialog units (see DialogTemplate.h).
#pragma once

#include "tool/DialogTemplate.h"

namespace envoy {

// Template ids.
inline constexpr int kAboutTemplateId = 100;
inline constexpr int kControlPanelTemplateId = 102;
inline constexpr int kAddServiceTemplateId = 129;
inline constexpr int kEditServiceTemplateId = 130;
inline constexpr int kAuthenticationTemplateId = 131;
inline constexpr int kSendersTemplateId = 132;

// Controls shared by every dialog.
inline constexpr int kOkId = 1;
inline constexpr int kCancelId = 2;

// The control panel (template 102).
inline constexpr int kAddButtonId = 1054;
inline constexpr int kEditButtonId = 1055;
inline constexpr int kDeleteButtonId = 1056;
inline constexpr int kPollingIntervalId = 1014;
inline constexpr int kPollingTimeoutId = 1015;
inline constexpr int kEntryListId = 1053;

// The service description dialog (templates 129 and 130).
inline constexpr int kNameFieldId = 1001;
inline constexpr int kPopHostFieldId = 1000;
inline constexpr int kPopPortFieldId = 1002;
inline constexpr int kMailboxFieldId = 1003;
inline constexpr int kPasswordFieldId = 1004;
inline constexpr int kEnabledBoxId = 1005;
inline constexpr int kSmtpHostFieldId = 1006;
inline constexpr int kSmtpPortFieldId = 1007;
inline constexpr int kSmtpClientHostFieldId = 1008;
inline constexpr int kSmtpClientAddressFieldId = 1009;
inline constexpr int kLogFilePathFieldId = 1010;
inline constexpr int kLoggingEnabledBoxId = 1011;
inline constexpr int kVerboseModeBoxId = 1012;
inline constexpr int kBrowseButtonId = 1013;
inline constexpr int kSoapUrlFieldId = 1014;
inline constexpr int kSoapActionFieldId = 1015;
inline constexpr int kInputFilterFieldId = 1016;
inline constexpr int kOutputFilterFieldId = 1017;
inline constexpr int kAuthenticationButtonId = 1018;
inline constexpr int kSendersButtonId = 1019;

// The Authentication dialog (template 131): the entry's sign-in settings (EntrySignIn.h).
inline constexpr int kMailboxSignInId = 1101;
inline constexpr int kSmtpUserId = 1102;
inline constexpr int kSmtpPasswordId = 1103;
inline constexpr int kSmtpSignInId = 1104;
inline constexpr int kOAuthTokenUrlId = 1105;
inline constexpr int kOAuthClientIdId = 1106;
inline constexpr int kOAuthClientSecretId = 1107;
inline constexpr int kOAuthScopeId = 1108;
inline constexpr int kOAuthDeviceUrlId = 1109;
inline constexpr int kOAuthRefreshTokenId = 1110;
inline constexpr int kSoapAuthId = 1111;
inline constexpr int kSoapUserId = 1112;
inline constexpr int kSoapPasswordId = 1113;
inline constexpr int kSoapScopeId = 1114;
inline constexpr int kTlsClientCertFileId = 1115;
inline constexpr int kTlsClientKeyFileId = 1116;
inline constexpr int kTlsClientCertBrowseId = 1117;  // "..." beside the certificate file
inline constexpr int kTlsClientKeyBrowseId = 1118;   // "..." beside the key file
inline constexpr int kOAuthAuthorizeId = 1119;       // runs the device grant

// The Senders dialog (template 132): who may call the entry's service (EntrySenderProof.h).
inline constexpr int kSenderProofId = 1201;
inline constexpr int kSenderWarningId = 1202;
inline constexpr int kAllowedSendersId = 1203;
inline constexpr int kAuthServIdId = 1204;
inline constexpr int kAuthResRequireId = 1205;
inline constexpr int kDkimResolverId = 1206;
inline constexpr int kSmimeCaFileId = 1207;
inline constexpr int kRefusalReplyId = 1208;

// The About command of the window's context menu (string 101, command 16).
inline constexpr const char* kAboutMenuText =
    "&About the Corvane SOAP Gateway Configuration Tool...";
inline constexpr int kAboutCommandId = 16;

// Caption of every message box: the program's file name.
inline constexpr const char* kMessageCaption = "envoycfg";

const DialogTemplate& AboutTemplate();
const DialogTemplate& ControlPanelTemplate();
const DialogTemplate& AddServiceTemplate();
const DialogTemplate& EditServiceTemplate();
const DialogTemplate& AuthenticationTemplate();
const DialogTemplate& SendersTemplate();

// The record fields and the controls that edit them, in record order (field 0 first).
struct RecordFieldControl {
  int field;
  int control_id;
  bool is_check_box;
  const char* label;            // the control's label or box text, for messages
  const char* add_start_value;  // the add variant's starting text (boxes start unticked)
};
inline constexpr int kPasswordField = 3;
extern const RecordFieldControl kRecordFieldControls[16];

}  // namespace envoy
