// Writes PNG pictures of envoycfg's dialogs, filled with a few sample entries, into the folder
// given as the only argument: control-panel.png, add-service.png, edit-service.png,
// edit-not-text.png, authentication.png, authorize.png, about.png.
// Uses a scratch settings store and the offscreen platform unless another one is chosen; the
// Authorize box asks a scripted authorization server on 127.0.0.1 for its code.
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <cstdio>

#include "net/testing/ScriptedServer.h"
#include "tool/AboutDialog.h"
#include "tool/AuthenticationDialog.h"
#include "tool/ControlPanelDialog.h"
#include "tool/DeviceAuthorizationBox.h"
#include "tool/GuiTestSupport.h"
#include "tool/ServiceDescriptionDialog.h"
#include "tool/Templates.h"

namespace {

bool Save(QWidget* widget, const QString& folder, const char* name) {
  widget->show();
  QApplication::processEvents();
  const QString path = folder + "/" + name;
  if (!widget->grab().save(path, "PNG")) {
    fprintf(stderr, "envoycfg_screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  widget->hide();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: envoycfg_screenshots FOLDER\n");
    return 2;
  }
  envoy::PrepareHeadlessQt();
  QApplication application(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);

  envoy::ScratchRoot root;
  const struct {
    const char* name;
    std::array<std::string, 16> fields;
  } samples[] = {
      {"Orders",
       {"pop.example.com", "110", "orders", "", "http://soap.example.com/orders",
        "urn:orders#Submit", "smtp.example.com", "25", "gateway.example.com", "gateway@example.com",
        "1", "/var/log/envoy/orders.log", "1", "0", "", ""}},
      {"Quotes",
       {"pop.example.com", "110", "quotes", "", "http://soap.example.com/quotes",
        "urn:quotes#GetQuote", "smtp.example.com", "25", "gateway.example.com",
        "gateway@example.com", "1", "/var/log/envoy/quotes.log", "1", "1", "", ""}},
      {"archive",
       {"10.0.0.7", "1110", "archive", "", "http://10.0.0.8:8080/archive", "urn:archive#Store",
        "10.0.0.7", "25", "gateway.example.com", "archive@example.com", "0", "", "0", "0", "", ""}},
  };
  for (const auto& sample : samples) root.PutEntry(sample.name, envoy::MakeRecord(sample.fields));

  bool ok = true;
  envoy::ControlPanelDialog panel;
  panel.EntryList()->topLevelItem(1)->setSelected(true);
  ok &= Save(&panel, folder, "control-panel.png");

  envoy::ServiceDescriptionDialog adder(envoy::ServiceDescriptionDialog::Variant::kAdd, &panel);
  adder.Field(envoy::kNameFieldId)->setText("Invoices");
  adder.Field(envoy::kSoapUrlFieldId)->setText("http://soap.example.com/invoices");
  ok &= Save(&adder, folder, "add-service.png");

  envoy::ServiceDescriptionDialog editor(envoy::ServiceDescriptionDialog::Variant::kEdit, &panel);
  editor.SetName(samples[1].name);
  std::array<std::string, 16> fields = samples[1].fields;
  fields[3] = "password";
  editor.SetFieldsFromRecord(envoy::MakeRecord(fields));
  ok &= Save(&editor, folder, "edit-service.png");

  // A mailbox and a log path stored in ISO-8859-1: shown with replacement characters, marked.
  envoy::ServiceDescriptionDialog latin1(envoy::ServiceDescriptionDialog::Variant::kEdit, &panel);
  latin1.SetName("Caf\xC3\xA9");
  fields[2] = "caf\xE9";
  fields[11] = "/var/log/envoy/caf\xE9.log";
  latin1.SetFieldsFromRecord(envoy::MakeRecord(fields));
  ok &= Save(&latin1, folder, "edit-not-text.png");

  // The sign-in of a hosted mailbox: OAuth 2.0 with a refresh token from envoyreg authorize,
  // SMTP AUTH by token, and a bearer token for the SOAP service.
  envoy::EntrySignIn sign_in;
  sign_in.mailbox = envoy::SignInMethod::kOAuth2;
  sign_in.smtp_user = "quotes@example.com";
  sign_in.smtp = envoy::SignInMethod::kOAuth2;
  sign_in.oauth = {.token_url = "https://login.example.com/oauth2/token",
                   .client_id = "envoy-gateway-quotes",
                   .client_secret = "",
                   .scope = "mail.imap mail.smtp offline_access",
                   .refresh_token = "stored-refresh-token",
                   .device_url = "https://login.example.com/oauth2/device"};
  sign_in.soap_auth = envoy::SoapAuthMethod::kBearer;
  sign_in.soap_scope = "soap.quotes";
  envoy::AuthenticationDialog authentication(&editor);
  authentication.SetSignIn(sign_in);
  ok &= Save(&authentication, folder, "authentication.png");

  // The Authorize button's box, once the device endpoint has given its code.
  envoy::testing::ScriptedServer device([](envoy::testing::ScriptedConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send(
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
        R"({"device_code":"d","user_code":"WDJB-MJHT","expires_in":900,"interval":60,)"
        R"("verification_uri":"https://login.example.com/device"})");
    c.Close();
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(device.port());
  envoy::DeviceAuthorizationRun run;
  run.entry = "Quotes";
  run.sign_in = sign_in;
  run.sign_in.oauth.device_url = base + "/device";
  run.sign_in.oauth.token_url = base + "/token";
  {
    envoy::DeviceAuthorizationBox box(std::move(run), &authentication);
    box.show();
    QDeadlineTimer deadline(30000);
    while (!box.CodeLabel()->isVisible() && !deadline.hasExpired()) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ok &= box.CodeLabel()->isVisible() && Save(&box, folder, "authorize.png");
  }

  envoy::AboutDialog about(&panel);
  ok &= Save(&about, folder, "about.png");
  return ok ? 0 : 1;
}
