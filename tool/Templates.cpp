#include "tool/Templates.h"

namespace envoy {

namespace {

using K = ControlKind;
// Id shared by the labels, the group boxes and the About icon. Several rows of one table carry it,
// so a lookup by this id cannot single out one of them. A control whose text or state has to be
// read or set needs an id of its own, different from the others in its table.
constexpr int S = kStaticControlId;
// Face used by all five templates. Dialog units are measured from the dialog's font, so another
// face rescales the windows and their controls together, and the label texts may then no longer
// fit the widths in the tables.
constexpr const char* kFont = "MS Sans Serif";
// Together with the face, the point size fixes how large a dialog unit is: a horizontal unit is a
// quarter of the font's average character width, a vertical one an eighth of its height. Where
// those are 6 and 13 pixels, a button of 50 by 14 units becomes 50 * 6 / 4 = 75 pixels wide and 14
// * 13 / 8, about 23, pixels high.
constexpr int kFontPoints = 8;

// clang-format off
constexpr ControlTemplate kAboutControls[] = {
  // id     kind                    text                                                   x    y    w    h
  {S,       K::kIcon,               "",                                                   11,  26,  21,  20},
  {S,       K::kPlainLabel,         "Corvane SOAP POP/HTTP/SMTP Gateway Configuration Tool  Version 1.0",
                                                                                           40,  10, 119,  25},
  {kOkId,   K::kDefaultPushButton,  "OK",                                                183,  33,  50,  14},
};

constexpr ControlTemplate kControlPanelControls[] = {
  // id                   kind                    text                     x    y    w    h
  {kAddButtonId,          K::kPushButton,         "&Add...",              19, 119,  46,  15},
  {kEditButtonId,         K::kPushButton,         "&Edit...",             73, 119,  46,  15},
  {kDeleteButtonId,       K::kPushButton,         "&Delete",             127, 119,  46,  15},
  {S,                     K::kRightLabel,         "Polling &Interval:",   13, 156,  61,  11},
  {kPollingIntervalId,    K::kEdit,               "",                     83, 155,  33,  12},
  {S,                     K::kRightLabel,         "Polling &Timeout:",    13, 173,  61,  11},
  {kPollingTimeoutId,     K::kEdit,               "",                     83, 172,  33,  12},
  {kOkId,                 K::kDefaultPushButton,  "OK",                  337, 161,  50,  14},
  {kCancelId,             K::kPushButton,         "Cancel",              337, 178,  50,  14},
  {kEntryListId,          K::kReportList,         "",                     19,  22, 358,  91},
  {S,                     K::kGroupBox,           "Service Map Entries",   9,   9, 378, 130},
  {S,                     K::kGroupBox,           "General Settings",      7, 143, 153,  49},
  {S,                     K::kLabel,              "sec.",                123, 156,  21,  11},
  {S,                     K::kLabel,              "sec.",                123, 173,  21,  11},
};

constexpr ControlTemplate kAddServiceControls[] = {
  // id                         kind                    text                            x    y    w    h
  {S,                             K::kRightLabel,         "Service Description &Name:",  13,  19,  92,  10},
  {kNameFieldId,                  K::kEdit,               "",                           111,  17,  87,  12},
  {kEnabledBoxId,                 K::kCheckBox,           "&Enabled",                   234,  17,  51,  12},
  {S,                             K::kRightLabel,         "SOAP Service &URL:",          13,  34,  92,  10},
  {kSoapUrlFieldId,               K::kEdit,               "",                           111,  32, 196,  12},
  {S,                             K::kRightLabel,         "&SOAPAction:",                13,  49,  92,  10},
  {kSoapActionFieldId,            K::kEdit,               "",                           111,  47, 196,  12},
  {S,                             K::kRightLabel,         "Mail Se&rver Host Name:",     13,  79,  92,  10},
  {kPopHostFieldId,               K::kEdit,               "",                           111,  77, 126,  12},
  {S,                             K::kRightLabel,         "Port Nbr:",                  241,  79,  35,  10},
  {kPopPortFieldId,               K::kEdit,               "",                           280,  77,  27,  12},
  {S,                             K::kRightLabel,         "&Mailbox Name:",              13, 109,  92,  10},
  {kMailboxFieldId,               K::kEdit,               "",                           111, 107,  86,  12},
  {S,                             K::kRightLabel,         "Pass&word:",                 199, 109,  42,  10},
  {kPasswordFieldId,              K::kPasswordEdit,       "",                           245, 107,  62,  12},
  {S,                             K::kRightLabel,         "SMTP Server &Host Name:",     13, 139,  92,  10},
  {kSmtpHostFieldId,              K::kEdit,               "",                           111, 137, 126,  12},
  {S,                             K::kRightLabel,         "Port Nbr:",                  241, 139,  35,  10},
  {kSmtpPortFieldId,              K::kEdit,               "",                           280, 137,  27,  12},
  {S,                             K::kRightLabel,         "SMTP &Client Host Name:",     13, 169,  92,  10},
  {kSmtpClientHostFieldId,        K::kEdit,               "",                           111, 168, 126,  12},
  {S,                             K::kRightLabel,         "SMTP Client &Address:",       13, 184,  92,  10},
  {kSmtpClientAddressFieldId,     K::kEdit,               "",                           111, 183, 126,  12},
  {S,                             K::kRightLabel,         "&Input Filter ProgID:",       13, 216,  92,  10},
  {kInputFilterFieldId,           K::kEdit,               "",                           111, 214, 126,  12},
  {S,                             K::kRightLabel,         "&Output Filter ProgID:",      13, 232,  92,  10},
  {kOutputFilterFieldId,          K::kEdit,               "",                           111, 230, 126,  12},
  {S,                             K::kRightLabel,         "Log File &Path:",             13, 262,  92,  10},
  {kLogFilePathFieldId,           K::kEdit,               "",                           111, 260, 120,  12},
  {kBrowseButtonId,               K::kPushButton,         "...",                        234, 260,  17,  12},
  {kLoggingEnabledBoxId,          K::kCheckBox,           "&Logging Enabled",           111, 279,  76,  10},
  {kVerboseModeBoxId,             K::kCheckBox,           "&Verbose Mode",              190, 279,  64,  10},
  {kAuthenticationButtonId,       K::kPushButton,         "Authen&tication...",         262, 226,  53,  14},
  {kSendersButtonId,              K::kPushButton,         "Sen&ders...",                262, 244,  53,  14},
  {kOkId,                         K::kDefaultPushButton,  "OK",                         265, 263,  50,  14},
  {kCancelId,                     K::kPushButton,         "Cancel",                     265, 280,  50,  14},
  {S,                             K::kGroupBox,           "Mail Server Info",             7,  67, 308,  27},
  {S,                             K::kGroupBox,           "SMTP Server Info",             7, 127, 308,  28},
  {S,                             K::kGroupBox,           "Logging",                      7, 250, 251,  44},
  {S,                             K::kGroupBox,           "SOAP Service Info",            7,   7, 308,  58},
  {S,                             K::kGroupBox,           "Message Filtering",            7, 205, 251,  43},
  {S,                             K::kGroupBox,           "Mailbox Info",                 7,  97, 308,  27},
  {S,                             K::kGroupBox,           "SMTP Client Info",             7, 158, 308,  43},
};

// The labels and fields of each section line up in two columns (labels end at 105, fields start
// at 111); the mail server may be POP3 or IMAP, so its rows say "Mail Server".
//
// The edit variant: the name label loses its mnemonic, the name field is read-only, and both
// come after Cancel, so that the tab order begins at "&Enabled" and ends at the name.
constexpr ControlTemplate kEditServiceControls[] = {
  // id                         kind                    text                            x    y    w    h
  {kEnabledBoxId,                 K::kCheckBox,           "&Enabled",                   234,  17,  51,  12},
  {S,                             K::kRightLabel,         "SOAP Service &URL:",          13,  34,  92,  10},
  {kSoapUrlFieldId,               K::kEdit,               "",                           111,  32, 196,  12},
  {S,                             K::kRightLabel,         "&SOAPAction:",                13,  49,  92,  10},
  {kSoapActionFieldId,            K::kEdit,               "",                           111,  47, 196,  12},
  {S,                             K::kRightLabel,         "Mail Se&rver Host Name:",     13,  79,  92,  10},
  {kPopHostFieldId,               K::kEdit,               "",                           111,  77, 126,  12},
  {S,                             K::kRightLabel,         "Port Nbr:",                  241,  79,  35,  10},
  {kPopPortFieldId,               K::kEdit,               "",                           280,  77,  27,  12},
  {S,                             K::kRightLabel,         "&Mailbox Name:",              13, 109,  92,  10},
  {kMailboxFieldId,               K::kEdit,               "",                           111, 107,  86,  12},
  {S,                             K::kRightLabel,         "Pass&word:",                 199, 109,  42,  10},
  {kPasswordFieldId,              K::kPasswordEdit,       "",                           245, 107,  62,  12},
  {S,                             K::kRightLabel,         "SMTP Server &Host Name:",     13, 139,  92,  10},
  {kSmtpHostFieldId,              K::kEdit,               "",                           111, 137, 126,  12},
  {S,                             K::kRightLabel,         "Port Nbr:",                  241, 139,  35,  10},
  {kSmtpPortFieldId,              K::kEdit,               "",                           280, 137,  27,  12},
  {S,                             K::kRightLabel,         "SMTP &Client Host Name:",     13, 169,  92,  10},
  {kSmtpClientHostFieldId,        K::kEdit,               "",                           111, 168, 126,  12},
  {S,                             K::kRightLabel,         "SMTP Client &Address:",       13, 184,  92,  10},
  {kSmtpClientAddressFieldId,     K::kEdit,               "",                           111, 183, 126,  12},
  {S,                             K::kRightLabel,         "&Input Filter ProgID:",       13, 216,  92,  10},
  {kInputFilterFieldId,           K::kEdit,               "",                           111, 214, 126,  12},
  {S,                             K::kRightLabel,         "&Output Filter ProgID:",      13, 232,  92,  10},
  {kOutputFilterFieldId,          K::kEdit,               "",                           111, 230, 126,  12},
  {S,                             K::kRightLabel,         "Log File &Path:",             13, 262,  92,  10},
  {kLogFilePathFieldId,           K::kEdit,               "",                           111, 260, 120,  12},
  {kBrowseButtonId,               K::kPushButton,         "...",                        234, 260,  17,  12},
  {kLoggingEnabledBoxId,          K::kCheckBox,           "&Logging Enabled",           111, 279,  76,  10},
  {kVerboseModeBoxId,             K::kCheckBox,           "&Verbose Mode",              190, 279,  64,  10},
  {kAuthenticationButtonId,       K::kPushButton,         "Authen&tication...",         262, 226,  53,  14},
  {kSendersButtonId,              K::kPushButton,         "Sen&ders...",                262, 244,  53,  14},
  {kOkId,                         K::kDefaultPushButton,  "OK",                         265, 263,  50,  14},
  {kCancelId,                     K::kPushButton,         "Cancel",                     265, 280,  50,  14},
  {S,                             K::kRightLabel,         "Service Description Name:",   13,  19,  92,  10},
  {kNameFieldId,                  K::kReadOnlyEdit,       "",                           111,  17,  87,  12},
  {S,                             K::kGroupBox,           "Mail Server Info",             7,  67, 308,  27},
  {S,                             K::kGroupBox,           "SMTP Server Info",             7, 127, 308,  28},
  {S,                             K::kGroupBox,           "Logging",                      7, 250, 251,  44},
  {S,                             K::kGroupBox,           "SOAP Service Info",            7,   7, 308,  58},
  {S,                             K::kGroupBox,           "Message Filtering",            7, 205, 251,  43},
  {S,                             K::kGroupBox,           "Mailbox Info",                 7,  97, 308,  27},
  {S,                             K::kGroupBox,           "SMTP Client Info",             7, 158, 308,  43},
};

// The sign-in settings of one entry, opened by the service description dialog's
// "Authentication..." button.
constexpr ControlTemplate kAuthenticationControls[] = {
  // id                         kind                    text                            x    y    w    h
  {S,                           K::kRightLabel,         "&Mailbox sign-in:",           11,  19,  84,  10},
  {kMailboxSignInId,            K::kDropDownList,       "Password|OAuth 2.0",          99,  17,  90,  12},
  {S,                           K::kRightLabel,         "SMTP &user:",                 11,  50,  84,  10},
  {kSmtpUserId,                 K::kEdit,               "",                            99,  48, 120,  12},
  {S,                           K::kRightLabel,         "SMTP pass&word:",             11,  65,  84,  10},
  {kSmtpPasswordId,             K::kPasswordEdit,       "",                            99,  63, 120,  12},
  {S,                           K::kRightLabel,         "SMTP si&gn-in:",              11,  80,  84,  10},
  {kSmtpSignInId,               K::kDropDownList,       "Password|OAuth 2.0",          99,  78,  90,  12},
  {S,                           K::kRightLabel,         "&Token URL:",                 11, 113,  84,  10},
  {kOAuthTokenUrlId,            K::kEdit,               "",                            99, 111, 190,  12},
  {S,                           K::kRightLabel,         "Client &ID:",                 11, 128,  84,  10},
  {kOAuthClientIdId,            K::kEdit,               "",                            99, 126, 120,  12},
  {S,                           K::kRightLabel,         "Client se&cret:",             11, 143,  84,  10},
  {kOAuthClientSecretId,        K::kPasswordEdit,       "",                            99, 141, 120,  12},
  {S,                           K::kRightLabel,         "&Scope:",                     11, 158,  84,  10},
  {kOAuthScopeId,               K::kEdit,               "",                            99, 156, 190,  12},
  {S,                           K::kRightLabel,         "&Device URL:",                11, 173,  84,  10},
  {kOAuthDeviceUrlId,           K::kEdit,               "",                            99, 171, 132,  12},
  {kOAuthAuthorizeId,           K::kPushButton,         "Auth&orize...",              235, 170,  54,  14},
  {S,                           K::kRightLabel,         "&Refresh token:",             11, 188,  84,  10},
  {kOAuthRefreshTokenId,        K::kPasswordEdit,       "",                            99, 186, 190,  12},
  {S,                           K::kRightLabel,         "SOAP &authentication:",       11, 221,  84,  10},
  {kSoapAuthId,                 K::kDropDownList,       "None|HTTP Basic|Bearer token", 99, 219, 90,  12},
  {S,                           K::kRightLabel,         "SOAP us&er:",                 11, 236,  84,  10},
  {kSoapUserId,                 K::kEdit,               "",                            99, 234, 120,  12},
  {S,                           K::kRightLabel,         "SOAP &password:",             11, 251,  84,  10},
  {kSoapPasswordId,             K::kPasswordEdit,       "",                            99, 249, 120,  12},
  {S,                           K::kRightLabel,         "&Bearer scope:",              11, 266,  84,  10},
  {kSoapScopeId,                K::kEdit,               "",                            99, 264, 190,  12},
  {S,                           K::kRightLabel,         "Client certificate &file:",   11, 281,  84,  10},
  {kTlsClientCertFileId,        K::kEdit,               "",                            99, 279, 170,  12},
  {kTlsClientCertBrowseId,      K::kPushButton,         "...",                        272, 279,  17,  12},
  {S,                           K::kRightLabel,         "Client &key file:",           11, 296,  84,  10},
  {kTlsClientKeyFileId,         K::kEdit,               "",                            99, 294, 170,  12},
  {kTlsClientKeyBrowseId,       K::kPushButton,         "...",                        272, 294,  17,  12},
  {kOkId,                       K::kDefaultPushButton,  "OK",                         189, 318,  50,  14},
  {kCancelId,                   K::kPushButton,         "Cancel",                     243, 318,  50,  14},
  {S,                           K::kGroupBox,           "Mailbox",                      7,   7, 286,  28},
  {S,                           K::kGroupBox,           "SMTP AUTH",                    7,  38, 286,  58},
  {S,                           K::kGroupBox,           "OAuth 2.0 Client",             7, 101, 286, 103},
  {S,                           K::kGroupBox,           "SOAP Service",                 7, 209, 286, 103},
};

// Who may call the entry's service, opened by the service description dialog's "Senders..."
// button. The choices are listed in the order of their words (EntrySenderProof.h).
constexpr ControlTemplate kSendersControls[] = {
  // id                         kind                    text                            x    y    w    h
  {S,                           K::kRightLabel,         "Sender &proof:",              11,  19,  84,  10},
  {kSenderProofId,              K::kDropDownList,       "None|Authentication-Results|DKIM|S/MIME", 99, 17, 120, 12},
  {kSenderWarningId,            K::kLabel,              "",                            99,  33, 190,  18},
  {S,                           K::kRightLabel,         "&Allowed senders:",           11,  56,  84,  10},
  {kAllowedSendersId,           K::kEdit,               "",                            99,  54, 190,  12},
  {S,                           K::kRightLabel,         "Authserv-&ids:",              11,  87,  84,  10},
  {kAuthServIdId,               K::kEdit,               "",                            99,  85, 190,  12},
  {S,                           K::kRightLabel,         "&Require:",                   11, 102,  84,  10},
  {kAuthResRequireId,           K::kDropDownList,       "DMARC pass|Aligned DKIM pass", 99, 100, 120, 12},
  {S,                           K::kRightLabel,         "DNS &server:",                11, 133,  84,  10},
  {kDkimResolverId,             K::kEdit,               "",                            99, 131, 190,  12},
  {S,                           K::kRightLabel,         "Trusted &CA file:",           11, 164,  84,  10},
  {kSmimeCaFileId,              K::kEdit,               "",                            99, 162, 190,  12},
  {S,                           K::kRightLabel,         "Re&fusals:",                  11, 188,  84,  10},
  {kRefusalReplyId,             K::kDropDownList,       "No reply|Error reply to a proven sender", 99, 186, 160, 12},
  {kOkId,                       K::kDefaultPushButton,  "OK",                         189, 210,  50,  14},
  {kCancelId,                   K::kPushButton,         "Cancel",                     243, 210,  50,  14},
  {S,                           K::kGroupBox,           "Authentication-Results",       7,  73, 286,  45},
  {S,                           K::kGroupBox,           "DKIM",                         7, 121, 286,  28},
  {S,                           K::kGroupBox,           "S/MIME",                       7, 152, 286,  28},
};

constexpr DialogTemplate kAbout = {
  kAboutTemplateId, "About the Corvane SOAP Gateway Configuration Tool", 240, 60, kFont,
  kFontPoints, kAboutControls};
constexpr DialogTemplate kControlPanel = {
  kControlPanelTemplateId, "Corvane SOAP SMTP/HTTP Gateway Control Panel", 394, 199, kFont,
  kFontPoints, kControlPanelControls};
constexpr DialogTemplate kAddService = {
  kAddServiceTemplateId, "Add New Service Description", 322, 303, kFont, kFontPoints,
  kAddServiceControls};
constexpr DialogTemplate kEditService = {
  kEditServiceTemplateId, "Edit Service Description", 322, 302, kFont, kFontPoints,
  kEditServiceControls};
constexpr DialogTemplate kAuthentication = {
  kAuthenticationTemplateId, "Authentication", 300, 338, kFont, kFontPoints,
  kAuthenticationControls};
constexpr DialogTemplate kSenders = {
  kSendersTemplateId, "Senders", 300, 230, kFont, kFontPoints, kSendersControls};
// clang-format on

}  // namespace

// clang-format off
const RecordFieldControl kRecordFieldControls[16] = {
  // field  control                     box    label                       add variant's start
  { 0,  kPopHostFieldId,              false, "Mail Server Host Name:",  ""},
  { 1,  kPopPortFieldId,              false, "Port Nbr:",               "110"},
  { 2,  kMailboxFieldId,              false, "Mailbox Name:",           ""},
  { 3,  kPasswordFieldId,             false, "Password:",               ""},
  { 4,  kSoapUrlFieldId,              false, "SOAP Service URL:",       ""},
  { 5,  kSoapActionFieldId,           false, "SOAPAction:",             ""},
  { 6,  kSmtpHostFieldId,             false, "SMTP Server Host Name:",  ""},
  { 7,  kSmtpPortFieldId,             false, "Port Nbr:",               "25"},
  { 8,  kSmtpClientHostFieldId,       false, "SMTP Client Host Name:",  ""},
  { 9,  kSmtpClientAddressFieldId,    false, "SMTP Client Address:",    ""},
  {10,  kEnabledBoxId,                true,  "Enabled",                 ""},
  {11,  kLogFilePathFieldId,          false, "Log File Path:",          ""},
  {12,  kLoggingEnabledBoxId,         true,  "Logging Enabled",         ""},
  {13,  kVerboseModeBoxId,            true,  "Verbose Mode",            ""},
  {14,  kInputFilterFieldId,          false, "Input Filter ProgID:",    ""},
  {15,  kOutputFilterFieldId,         false, "Output Filter ProgID:",   ""},
};
// clang-format on

const DialogTemplate& AboutTemplate() { return kAbout; }
const DialogTemplate& ControlPanelTemplate() { return kControlPanel; }
const DialogTemplate& AddServiceTemplate() { return kAddService; }
const DialogTemplate& EditServiceTemplate() { return kEditService; }
const DialogTemplate& AuthenticationTemplate() { return kAuthentication; }
const DialogTemplate& SendersTemplate() { return kSenders; }

}  // namespace envoy
