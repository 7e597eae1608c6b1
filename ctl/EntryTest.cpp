#include "ctl/EntryTest.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/EntrySignIn.h"
#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "net/ConnectionFailure.h"
#include "net/HostLookup.h"
#include "net/HttpClient.h"
#include "net/ImapClient.h"
#include "net/ImapText.h"
#include "net/OAuthTokenSource.h"
#include "net/Pop3Client.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/TlsContext.h"
#include "platform/AsciiCase.h"
#include "platform/LogEvent.h"
#include "platform/SettingsStore.h"
#include "session/MailboxSession.h"
#include "session/RequestPipeline.h"

namespace envoy {

namespace {

// The clients' reports of a step, kept to be shown under it (they would otherwise go to standard
// output as they happen, before the step's line). Written by the one thread that runs the steps.
class StepReports : public LogSink {
 public:
  StepReports() : previous_(SetLogSink(this)) {}
  ~StepReports() override { SetLogSink(previous_); }
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(texts_);
    return taken;
  }

 private:
  LogSink* previous_;
  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
};

struct Step {
  std::string what = {};  // "mail server pop.example:110 (POP3)"
  bool ok = false;
  std::string text = {};  // what happened
};

std::string Port(const std::string& text, int default_port) {
  return std::to_string(PortFromText(text, default_port));
}

Step TestPop3(const ServiceMapEntry& entry, const MailboxSignIn& sign_in) {
  const MailServerField split = SplitMailServerField(entry.PopServerHost, "pop3s", "pop3+starttls");
  Step step{.what = "mail server " + split.host + ":" +
                Port(entry.PopServerPort,
                     split.tls == TlsMode::kImplicit ? kPop3ImplicitTlsPort : kPop3DefaultPort) +
                " (POP3)"};
  Pop3Client pop3;
  pop3.SetSignIn(sign_in);
  Pop3Hooks hooks;
  size_t messages = 0;
  // Every message stays where it is: announced, never retrieved or deleted.
  hooks.message_announced = [&messages](int32_t, const std::string&, uint64_t) {
    ++messages;
    return Pop3Disposition::kKeep;
  };
  pop3.SetHooks(std::move(hooks));
  const bool connected =
      pop3.Connect(entry.PopServerHost, entry.PopServerPort, entry.MailboxName,
                   entry.ClearPassword);
  if (!connected || pop3.LastFailure() != Pop3Failure::kNone) {
    const char* why = PopFailureText(pop3.LastFailure());
    step.text = std::string("no connection: ") + (why ? why : "TLS could not be set up");
  } else if (const char* refusal = pop3.SignInRefusal()) {
    step.text = std::string("signing in failed: ") + refusal;
  } else {
    step.ok = true;
    step.text = "signed in as " + entry.MailboxName + (sign_in.UsesOAuth() ? " (OAuth)" : "") +
                "; " + std::to_string(messages) + " messages waiting, left as they are";
  }
  return step;
}

Step TestImap(const ServiceMapEntry& entry, const MailboxSignIn& sign_in) {
  ImapServerField field;
  ParseImapServerField(entry.PopServerHost, &field);
  const std::string& port_text = PortFromText(entry.PopServerPort, 0) > 0 ? entry.PopServerPort
                                                                           : field.port;
  Step step{.what = "mail server " + field.host + ":" +
            Port(port_text,
                 field.tls == TlsMode::kImplicit ? kImapImplicitTlsPort : kImapDefaultPort) +
            " (IMAP)"};
  ImapClient imap;
  imap.SetSignIn(sign_in);
  ImapHooks hooks;
  size_t messages = 0;
  hooks.message_announced = [&messages](const std::string&, uint32_t, uint64_t) {
    ++messages;
    return ImapDisposition::kKeep;
  };
  hooks.before_expunge = [](const std::vector<std::string>&) { return false; };
  hooks.after_cycle = [] { return false; };  // one look, then LOGOUT
  imap.SetHooks(std::move(hooks));
  const bool connected =
      imap.Connect(entry.PopServerHost, entry.PopServerPort, entry.MailboxName,
                   entry.ClearPassword);
  if (const char* refusal = imap.SignInRefusal()) {
    step.text = std::string("signing in failed: ") + refusal;
  } else if (!connected) {
    step.text = std::string("no connection: ") +
                ConnectionFailureReason(imap.LastError(), imap.TlsFailed());
  } else if (!imap.LoggedIn()) {
    step.text = "the server ended the conversation before the sign-in";
  } else {
    step.ok = true;
    step.text = "signed in as " + entry.MailboxName + (sign_in.UsesOAuth() ? " (OAuth)" : "") +
                "; " + std::to_string(messages) + " messages waiting, left as they are";
  }
  return step;
}

Step TestSmtp(const ServiceMapEntry& entry, const EntrySignIn& sign_in,
              AccessTokenSource* tokens) {
  const MailServerField split = SplitMailServerField(entry.SmtpServerHost, "smtps", "smtp+starttls");
  Step step{.what = "SMTP server " + split.host + ":" +
            Port(entry.SmtpServerPort,
                 split.tls == TlsMode::kImplicit ? kSmtpImplicitTlsPort : kSmtpDefaultPort)};
  SmtpClient smtp;
  smtp.SetSignIn(SmtpSignInOf(sign_in, tokens, entry.MailboxName));
  if (smtp.SignInOnly(entry.SmtpServerHost, entry.SmtpServerPort, entry.SmtpClientHostName)) {
    step.ok = true;
    step.text = sign_in.smtp_user.empty() ? "greeted, HELO taken (no sign-in); nothing sent"
                                          : "signed in as " + sign_in.smtp_user +
                                                "; nothing sent";
  } else {
    step.text = smtp.LastFailureText();
  }
  return step;
}

Step TestSoap(const ServiceMapEntry& entry, const EntrySignIn& sign_in,
              AccessTokenSource* tokens) {
  Step step{.what = "SOAP service " + entry.SoapServiceUrl};
  std::string host, path;
  int port = 0;
  bool tls = false;
  if (!SplitServiceUrl(entry.SoapServiceUrl, &host, &port, &path, &tls)) {
    step.text = "not an http:// or https:// URL";
    return step;
  }
  const HttpSignIn http = SoapSignInOf(sign_in, tokens);
  HttpClient client;
  client.SetSignIn(http);
  if (!client.Request(port, "HEAD", host, path, "", "", "", tls)) {
    if (!client.SignInFailure().empty()) {
      step.text = client.SignInFailure();
    } else if (tls && client.TlsFailed()) {
      step.text = kSoapHttpsFailedPrefix + client.TlsFailure();
    } else {
      step.text = std::string("no connection: ") +
                  ConnectionFailureReason(client.LastError(), client.TlsFailed());
    }
    return step;
  }
  const int status = client.StatusCode();
  if (status == 401 || status == 403) {
    step.text = "signing in failed: HEAD answered " + std::to_string(status);
    return step;
  }
  step.ok = true;
  step.text = "reached; HEAD answered " + std::to_string(status) +
              (http.method == HttpSignIn::Method::kNone ? "" : " to the credentials") +
              "; no SOAP request sent";
  return step;
}

}  // namespace

ControlStatus RunEntryTest(const std::string& entry_name, std::ostream& out, std::ostream& err) {
  std::unique_ptr<SettingsStore> store;
  std::string why;
  if (SettingsStore::Open(SettingsStore::DefaultPath(), &store, &why) != kStoreOk) {
    err << "envoyctl: cannot open the settings store: " << why << "\n";
    return kControlFailed;
  }
  GatewayConfig config;
  if (!config.ReadSettings(store.get())) {
    err << "envoyctl: the settings cannot be read from " << SettingsStore::DefaultPath() << "\n";
    return kControlFailed;
  }
  std::string name;
  std::string record;
  for (const auto& [stored, text] : config.Entries) {
    if (EqualsIgnoringAsciiCase(stored, entry_name)) {
      name = stored;
      record = text;
    }
  }
  if (name.empty()) {
    err << "envoyctl: no such entry: " << entry_name << "\n";
    return kControlNotFound;
  }
  SetTlsCaFile(config.TlsCaFile);
  const ServiceMapEntry entry = ParseServiceMapEntry(record);
  EntrySignIn sign_in;
  std::shared_ptr<AccessTokenSource> tokens =
      MakeEntryTokenSource(SettingsStore::DefaultPath(), name, &sign_in, store.get());
  MailboxSignIn mailbox_sign_in;
  if (sign_in.mailbox == SignInMethod::kOAuth2) mailbox_sign_in = {tokens, ""};

  out << "Entry " << name << (entry.Enabled ? "" : " (disabled)") << ":\n";
  bool all = true;
  StepReports reports;
  auto show = [&out, &all, &reports](const Step& step) {
    out << "  " << (step.ok ? "ok      " : "FAILED  ") << step.what << ": " << step.text << "\n";
    for (const std::string& text : reports.Take()) out << "          " << text << "\n";
    out.flush();
    all = all && step.ok;
  };
  show(ParseImapServerField(entry.PopServerHost, nullptr) ? TestImap(entry, mailbox_sign_in)
                                                          : TestPop3(entry, mailbox_sign_in));
  show(TestSmtp(entry, sign_in, tokens.get()));
  show(TestSoap(entry, sign_in, tokens.get()));
  return all ? kControlOk : kControlFailed;
}

}  // namespace envoy
