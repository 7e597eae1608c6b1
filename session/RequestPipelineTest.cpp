#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mime/Base64Codec.h"
#include "net/testing/ScriptedServer.h"
#include "platform/SettingsStore.h"
#include "platform/testing/ScratchDirectory.h"
#include "session/RequestPipeline.h"
#include "tests/session/AnswerRequest.h"

namespace envoy {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedServer;

// The tests expect this instant in two forms: the log stamps it in UTC as 05:06:07Z, and a reply's
// Date shows it with the clock's 3600 s added, as 06:06:07 +0100.
constexpr int64_t kNow = 1015218367;  // 2002-03-04T05:06:07Z

// The fields stand in the order of SendMail's arguments, because RecordingSender fills them by
// position. All are strings, so a swapped pair would still compile and the checks would compare
// the wrong values.
struct SentMail {
  std::string host, port, sender, recipient, client, message;
};

class RecordingSender : public MailSender {
 public:
  bool SendMail(const std::string& host, const std::string& port_text, const std::string& sender,
                const std::string& recipient, const std::string& client_name,
                const std::string& message) override {
    // Recorded before the result is known, so a send that is made to fail still appears in `sent`.
    sent.push_back({host, port_text, sender, recipient, client_name, message});
    return succeed;
  }
  // Follows the same flag as SendMail's result, so the two cannot contradict each other. With
  // `succeed` false the outcome is a failed connection, which UnreachableSmtpServer expects to see
  // in the summary.
  MailOutcome LastOutcome() const override {
    return succeed ? MailOutcome::kDelivered : MailOutcome::kConnectFailed;
  }
  std::vector<SentMail> sent;
  bool succeed = true;
};

// Cuts a mail at each CR LF and drops the line ends, giving the form the pipeline takes. An empty
// line stays as an empty string, which is what parts header from body: "a\r\n\r\nb" gives "a", ""
// and "b".
MessageLines Lines(const std::string& text) {
  MessageLines lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  // A last piece without CR LF still counts as a line. Text that ends in CR LF has nothing left
  // here, so no extra empty line is added.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A SOAP service that answers every request with `response` and keeps what it was sent.
ScriptedServer::Script SoapAnswer(std::string response) {
  // Captures by copy, since the script runs after SoapAnswer has returned and its parameter is
  // gone.
  return [=](ScriptedConnection& c) {
    const std::string head = c.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    // The request body is read in full before the answer goes out. 16 is the length of
    // "Content-Length: ", and stoul stops at the CR behind the digits. Without that header no body
    // is waited for.
    if (at != std::string::npos) c.ReadExactly(std::stoul(head.substr(at + 16)));
    c.Send(response);
  };
}

// Gives no Content-Length: in HTTP/1.0 the body then ends where the connection closes. The two
// bytes C3 A9 are one é in UTF-8, so a conversion too many or too few would show.
const std::string kSoapOk =
    "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n<r>caf\xC3\xA9</r>";

// The base that most tests alter by searching for exact pieces, such as "Quote request" (13
// characters) or the body "<q>caf=C3=A9</q>" (16), and replacing that many characters. If a piece
// is reworded here, find() returns npos and replace() throws, so those tests and their lengths
// must change along with it.
const std::string kQpRequest =
    "From: Alice <alice@client.example>\r\n"
    "To: SOAP gateway <soap@gateway.example>\r\n"
    "Subject: Quote request\r\n"
    "Message-Id: <req-1@client.example>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/xml; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<q>caf=C3=A9</q>\r\n";

class RequestPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // directory.
    ASSERT_TRUE(scratch_directory_.Made());
    entry_.PopServerHost = "pop.example";
    entry_.MailboxName = "soap";
    // A marker value: the first test looks for it in the log to show that the password is not
    // written there.
    entry_.ClearPassword = "never-seen";
    entry_.SmtpServerHost = "smtp.example";
    entry_.SmtpServerPort = "2525";
    entry_.SmtpClientHostName = "gateway.example";
    entry_.SmtpClientAddress = "soap@gateway.example";
    entry_.SoapAction = "urn:Quote#Get";
    entry_.LogFilePath = scratch_ + "/entry.log";
    entry_.LoggingEnabled = true;
    entry_.VerboseMode = true;
  }

  // The URL needs the port of a server that already exists, so the server is constructed first.
  // Tests call this before MakePipeline, which is handed the entry.
  void UseSoap(ScriptedServer* server) {
    entry_.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(server->port()) + "/soap";
  }

  // Writes a key named after the prog id, with one value that holds the filter's path, into the
  // same registry.db that MakePipeline passes on. The value name is "LocalServer" for a program
  // and "InprocServer" for a library. A failed ASSERT leaves this helper, not the calling test.
  void RegisterFilter(const std::string& prog_id, const std::string& name,
                      const std::string& path) {
    std::unique_ptr<SettingsStore> store;
    ASSERT_EQ(SettingsStore::Open(scratch_ + "/registry.db", &store, nullptr), kStoreOk);
    StoreKey key;
    ASSERT_EQ(store->CreateKey(Hive::ClassesRoot, prog_id, &key), kStoreOk);
    ASSERT_EQ(store->SetValue(key, name, StoreValue{kRegSz, path}), kStoreOk);
  }

  // The services hold plain pointers to fixture members. The pipeline is a local of the test body,
  // so it is gone before they are.
  std::unique_ptr<RequestPipeline> MakePipeline() {
    return std::make_unique<RequestPipeline>(
        entry_, PipelineServices{&sender_, &clock_, scratch_ + "/registry.db"});
  }

  // Answers each mail in one logged run, as a session's stages do (AnswerRequest.h); returns
  // whether the SMTP server took each reply, and leaves the last record's summary in summary_.
  std::vector<bool> Process(RequestPipeline* pipeline, const std::vector<std::string>& mails) {
    std::vector<bool> results;
    // The log is opened once around all the mails, so several requests fall into one run and their
    // records into one file.
    pipeline->log().Open();
    for (const std::string& mail : mails) {
      MessageLines lines = Lines(mail);
      results.push_back(testing::AnswerRequest(pipeline, &lines, &summary_));
    }
    pipeline->log().Close();
    return results;
  }

  // Reads in binary so that CR LF and bare LF stay distinct, as the expected records mix them. A
  // log file that does not exist reads as an empty string.
  std::string Log() {
    std::ifstream file(entry_.LogFilePath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  testing::ScratchDirectory scratch_directory_;
  // Must stay below scratch_directory_: members are initialized in the order of declaration, and
  // this one takes its path from that object.
  const std::string scratch_ = scratch_directory_.path();
  ServiceMapEntry entry_;
  RecordingSender sender_;
  FixedClock clock_{kNow, 3600};
  std::string summary_;  // of the last request answered
};

TEST_F(RequestPipelineTest, AnswersAQuotedPrintableRequest) {
  ScriptedServer soap(SoapAnswer(kSoapOk));
  UseSoap(&soap);
  auto pipeline = MakePipeline();
  EXPECT_EQ(Process(pipeline.get(), {kQpRequest}), std::vector<bool>{true});
  // The server is joined before its transcript is read, so its script has finished with the
  // connection.
  soap.Join();

  const std::string summary = "FROM: <alice@client.example> TO: <soap@gateway.example> SERVICE: <" +
                              entry_.SoapServiceUrl + ">";
  EXPECT_EQ(summary_, summary);
  EXPECT_NE(soap.Transcript().find("\r\n\r\n<q>caf\xC3\xA9</q>"), std::string::npos)
      << "the decoded request is posted";

  ASSERT_EQ(sender_.sent.size(), 1u);
  const SentMail& mail = sender_.sent[0];
  EXPECT_EQ(mail.host, "smtp.example");
  EXPECT_EQ(mail.port, "2525");
  EXPECT_EQ(mail.sender, "soap@gateway.example");
  EXPECT_EQ(mail.recipient, "alice@client.example");
  EXPECT_EQ(mail.client, "gateway.example");
  const std::string& text = mail.message;
  const size_t id_at = text.find("Message-Id: <");
  ASSERT_NE(id_at, std::string::npos);
  // The id is made by the pipeline and cannot be written down beforehand, so it is cut out of the
  // reply and put back into the expected text. 13 is the length of "Message-Id: <"; the cut ends
  // before the next '>'.
  const std::string message_id = text.substr(id_at + 13, text.find('>', id_at) - id_at - 13);
  // Comparing the whole text fixes the order of the headers, the two blanks before +0100 and the
  // missing line end after the body. Sender and recipient have changed places against the request,
  // and its Message-Id returns as In-Reply-To.
  EXPECT_EQ(text,
            "To: <alice@client.example>\r\n"
            "From: <soap@gateway.example>\r\n"
            "Date: Mon, 04 Mar 2002 06:06:07  +0100\r\n"
            "Message-Id: <" +
                message_id +
                ">\r\n"
                "In-Reply-To: <req-1@client.example>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: TEXT/XML; charset=utf-8\r\n"
                "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n"
                "Subject: Quote request\r\n"
                "Auto-Submitted: auto-replied\r\n"
                "\r\n"
                "<r>caf=C3=A9</r>");
  EXPECT_EQ(pipeline->messageCounter(), 1u);

  // The record holds both bodies decoded, not in quoted-printable. The CR LF after </q> is the
  // request's own line end; the bare LFs around it belong to the record's layout.
  EXPECT_EQ(Log(),
            "*\r\n\r\n2002-03-04T05:06:07Z " + summary +
                "\n\n[REQUEST]\n<q>caf\xC3\xA9</q>\r\n\n\n[RESPONSE]\n<r>caf\xC3\xA9</r>\n\n*\r\n");
  EXPECT_EQ(Log().find("never-seen"), std::string::npos);
}

// The reply takes its transfer encoding from the request and its charset from the SOAP response.
// The response comes with status 500 and is still passed on as a normal answer, unlike the 404 in
// EveryOutcomeHasItsSummaryAndReply.
TEST_F(RequestPipelineTest, AnswersABase64RequestInBase64) {
  // 3 + 100 + 4 = 107 bytes become 144 base64 characters, more than one line of 76 can hold, so
  // the body has to be broken: 76 and then 68.
  const std::string response = "<r>" + std::string(100, 'x') + "</r>";
  ScriptedServer soap(SoapAnswer(
      "HTTP/1.0 500 Fault\r\nContent-Type: text/xml; charset=ISO-8859-1\r\n\r\n" + response));
  UseSoap(&soap);
  std::string request = kQpRequest;
  // Both replacements below take out 16 characters: the name of the encoding and the encoded body
  // must change together, or the body would not decode.
  request.replace(request.find("quoted-printable"), 16, "base64");
  request.replace(request.find("<q>caf=C3=A9</q>"), 16, "PHE+Y2Fmw6k8L3E+");
  auto pipeline = MakePipeline();
  EXPECT_EQ(Process(pipeline.get(), {request}), std::vector<bool>{true});
  soap.Join();
  ASSERT_EQ(sender_.sent.size(), 1u);
  const std::string& text = sender_.sent[0].message;
  EXPECT_NE(text.find("Content-Type: TEXT/XML; charset=ISO-8859-1\r\n"
                      "Content-Transfer-Encoding: BASE64\r\n"),
            std::string::npos);
  std::string body;
  // The expected body comes from the project's own encoder, so this checks that the reply uses it,
  // not that the encoder is right.
  EncodeBase64Body(response, &body);
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), body);
  EXPECT_NE(body.find("\r\n"), std::string::npos) << "lines of 76 characters";
}

// Replaces the header line starting with `name` by `line` (or removes it when `line` is empty).
std::string WithHeader(std::string mail, const std::string& name, const std::string& line) {
  // Takes the first place where `name` occurs, so callers pass names that first occur at their own
  // header line. Nested calls need care: once a Reply-To line is on top, a search for "To:" would
  // stop inside it. The case with both a broken To and Auto-Submitted therefore changes To first.
  const size_t at = mail.find(name);
  // A header the mail lacks goes on top, where it is surely in the header part.
  if (at == std::string::npos) return line + "\r\n" + mail;
  // The + 2 takes in the CR LF, so removing a header leaves no empty line behind, which would end
  // the header part early.
  const size_t end = mail.find("\r\n", at) + 2;
  mail.replace(at, end - at, line.empty() ? "" : line + "\r\n");
  return mail;
}

// Walks through the ways a request can end: refused without a reply, answered with an error text,
// or answered normally. Each case checks the summary, the result and the mail sent; cases with no
// reply or an error reply check the log as well.
TEST_F(RequestPipelineTest, EveryOutcomeHasItsSummaryAndReply) {
  ScriptedServer soap(SoapAnswer(kSoapOk), 100);
  ScriptedServer not_found(
      SoapAnswer("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nnothing"), 100);
  const int unused_port = testing::UnusedPort();
  // The same probe program is linked as probe-upper in another test, where it is expected to
  // upper-case its text, while here it must fail. The link's name is the difference between them,
  // so it must be kept.
  std::filesystem::create_symlink(ENVOY_PROBE_PROGRAM, scratch_ + "/probe-fail");
  RegisterFilter("Test.Fail", "LocalServer", scratch_ + "/probe-fail");

  const std::string service = "http://127.0.0.1:" + std::to_string(soap.port()) + "/soap";
  const std::string ok_summary =
      "FROM: <alice@client.example> TO: <soap@gateway.example> SERVICE: <" + service + ">";
  // The summary and the reply's error text are separate strings and often differ: the broken
  // Message-Id has a summary without addresses, yet Alice still gets a reply. Where no reply is
  // expected, `recipient` is not looked at. An empty service_url stands for the shared working
  // service.
  struct Case {
    std::string mail;
    std::string summary;
    // Has three states: nullopt for no reply, an empty string for a normal reply, and any other
    // text for the sentence that ends the error body.
    std::optional<std::string> error;  // nullopt: no reply at all
    std::string recipient = "alice@client.example";
    std::string service_url = "";
    std::string input_filter = "";
    std::string output_filter = "";
    const char* why = "";
  } cases[] = {
      {WithHeader(kQpRequest, "To:", "To: <soap@gateway.example"),
       "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header.", std::nullopt, "", "", "", "",
       "unclosed bracket in To"},
      {WithHeader(kQpRequest, "Reply-To:", "Reply-To: nobody"),
       "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Reply-To' Header", std::nullopt, "", "", "", "",
       "Reply-To without an address"},
      {WithHeader(kQpRequest, "From:", "From: (Alice"),
       "ERROR: ILL FORMED REQUEST MESSAGE- Bad 'From' Header", std::nullopt, "", "", "", "",
       "broken From and no Reply-To"},
      {WithHeader(WithHeader(kQpRequest, "From:", "From: (Alice"),
                  "Reply-To:", "Reply-To: <bob@client.example>"),
       "FROM: <bob@client.example> TO: <soap@gateway.example> SERVICE: <" + service + ">", "",
       "bob@client.example", "", "", "", "a Reply-To means From is never read"},
      {WithHeader(kQpRequest, "MIME-Version:", ""), ok_summary + " ERROR: NOT A MIME MESSAGE",
       "ERROR: REQUEST IS NOT A MIME MESSAGE", "alice@client.example", "", "", "",
       "no MIME-Version"},
      {WithHeader(kQpRequest, "MIME-Version:", "MIME-Version: 2.0"),
       ok_summary + " ERROR: UNSUPPORTED MIME VERSION",
       "ERROR: UNSUPPORTED MIME VERSION IN REQUEST MESSAGE", "alice@client.example", "", "", "",
       "MIME-Version 2.0"},
      {WithHeader(kQpRequest, "Message-Id:", "Message-Id: req-1@client.example"),
       "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Message-Id' Header",
       "ERROR: ILL FORMED MESSAGE-ID IN REQUEST", "alice@client.example", "", "", "",
       "Message-Id without brackets"},
      {WithHeader(kQpRequest, "Content-Transfer-Encoding:", "Content-Transfer-Encoding: 7bit"),
       ok_summary + " ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY",
       "ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY", "alice@client.example", "", "", "",
       "7bit body"},
      {kQpRequest,
       "FROM: <alice@client.example> TO: <soap@gateway.example> SERVICE: <http://127.0.0.1:" +
           std::to_string(unused_port) +
           "/soap> ERROR: FAILED TO CONNECT TO SOAP SERVER [ Attempt to make HTTP Connection "
           "failed. ]",
       "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED", "alice@client.example",
       "http://127.0.0.1:" + std::to_string(unused_port) + "/soap", "", "", "SOAP server down"},
      {kQpRequest,
       "FROM: <alice@client.example> TO: <soap@gateway.example> SERVICE: <http://127.0.0.1:" +
           std::to_string(not_found.port()) +
           "/soap> ERROR: FAILED TO CONNECT TO SOAP SERVER [ (404) HTTP Client Error: Not "
           "Found. ]",
       "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED", "alice@client.example",
       "http://127.0.0.1:" + std::to_string(not_found.port()) + "/soap", "", "", "SOAP 404"},
      {kQpRequest, ok_summary + " ERROR: INPUT MSG FILTER PROCESSING FAILED.",
       "ERROR: INPUT MSG FILTER PROCESSING FAILED", "alice@client.example", "", "Test.Fail", "",
       "input filter fails"},
      {kQpRequest, ok_summary + " ERROR: INPUT MSG FILTER PROCESSING FAILED.",
       "ERROR: INPUT MSG FILTER PROCESSING FAILED", "alice@client.example", "", "Not.Registered",
       "", "input filter not registered"},
      {WithHeader(kQpRequest, "Content-Type:", "Content-Type: text/xml; charset=utf-8"),
       ok_summary + " ERROR: OUTPUT MSG FILTER PROCESSING FAILED.",
       "ERROR: OUTPUT MSG FILTER PROCESSING FAILED", "alice@client.example", "", "", "Test.Fail",
       "output filter fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The entry is set afresh for each case, empty filters included, before the pipeline is built,
    // so a filter or URL of the case before cannot linger.
    entry_.SoapServiceUrl = c.service_url.empty() ? service : c.service_url;
    entry_.InputFilterProgId = c.input_filter;
    entry_.OutputFilterProgId = c.output_filter;
    sender_.sent.clear();
    // Without this the records of earlier cases could stand in the file, and the comparison with a
    // whole log below would fail.
    std::filesystem::remove(entry_.LogFilePath);
    auto pipeline = MakePipeline();
    const std::vector<bool> results = Process(pipeline.get(), {c.mail});
    // Compared character by character, so punctuation counts: the 'To' summary ends in a period,
    // while those for 'Reply-To' and 'From' do not.
    EXPECT_EQ(summary_, c.summary);
    // True means that a reply was taken by the mail server, even when it only reports an error.
    EXPECT_EQ(results[0], c.error.has_value());
    if (!c.error) {
      EXPECT_TRUE(sender_.sent.empty());
      // A request refused for its addresses is still recorded, but with both the request and the
      // response section empty.
      EXPECT_EQ(Log(), "*\r\n\r\n2002-03-04T05:06:07Z " + c.summary +
                           "\n\n[REQUEST]\n\n\n[RESPONSE]\n\n\n*\r\n");
      continue;
    }
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].recipient, c.recipient);
    const std::string& text = sender_.sent[0].message;
    // A normal reply is checked by its charset line alone; AnswersAQuotedPrintableRequest compares
    // the full text.
    if (c.error->empty()) {
      EXPECT_NE(text.find("Content-Type: TEXT/XML; charset=utf-8\r\n"), std::string::npos);
      continue;
    }
    // The error body's sentence, in quoted-printable (its CR LF line ends stay line ends).
    EXPECT_NE(text.find("Content-Type: text/plain; charset=US-ASCII\r\n"
                        "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n"),
              std::string::npos);
    // Quoted-printable leaves this text as it is: it has no '=' and its longest line, the first,
    // is 65 characters, under the limit of 76. No line end follows the error sentence.
    EXPECT_EQ(
        text.substr(text.find("\r\n\r\n") + 4),
        "The SOAP request message you sent was not successfully processed.\r\n\r\n" + *c.error);
    EXPECT_NE(Log().find("[RESPONSE]\nThe SOAP request message you sent was not successfully "
                         "processed.\r\n\r\n" +
                         *c.error + "\n\n*\r\n"),
              std::string::npos);
  }
}

TEST_F(RequestPipelineTest, AutomaticResponsesAreLoggedButNeitherPostedNorAnswered) {
  ScriptedServer soap(SoapAnswer(kSoapOk), 2);
  UseSoap(&soap);
  // Carries neither Auto-Submitted nor Precedence and has a usable From address, so its
  // multipart/report type is what must give it away.
  const std::string bounce =
      "From: Mail Delivery System <MAILER-DAEMON@client.example>\r\n"
      "To: <soap@gateway.example>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=b\r\n"
      "\r\n--b\r\nContent-Type: text/plain\r\n\r\nUndeliverable\r\n--b--\r\n";
  const std::string auto_generated =
      WithHeader(kQpRequest, "Auto-Submitted:", "Auto-Submitted: auto-generated");
  auto pipeline = MakePipeline();
  pipeline->log().Open();
  // The AUTO-SUBMITTED case has to stay first, because the log check at the end expects its record
  // at position 0.
  for (const auto& [mail, summary] : std::vector<std::pair<std::string, std::string>>{
           {WithHeader(kQpRequest, "Auto-Submitted:", "Auto-Submitted: auto-replied"),
            "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED AUTO-SUBMITTED"},
           {WithHeader(kQpRequest, "Precedence:", "Precedence: bulk"),
            "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED PRECEDENCE"},
           {bounce, "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED REPORT"},
           {WithHeader(kQpRequest, "Return-Path:", "Return-Path: <>"),
            "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED NULL-SENDER"},
           {WithHeader(WithHeader(kQpRequest, "To:", "To: <soap@gateway.example"),
                       "Auto-Submitted:", "Auto-Submitted: auto-replied"),
            "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header."},  // the address checks first
       }) {
    SCOPED_TRACE(summary);
    MessageLines lines = Lines(mail);
    EXPECT_FALSE(testing::AnswerRequest(pipeline.get(), &lines, &summary_));
    EXPECT_EQ(summary_, summary);
  }
  MessageLines lines = Lines(auto_generated);
  EXPECT_TRUE(testing::AnswerRequest(pipeline.get(), &lines, &summary_)) << "a program's own request is answered";
  pipeline->log().Close();

  EXPECT_EQ(soap.Accepted(), 1) << "only the auto-generated request is posted";
  ASSERT_EQ(sender_.sent.size(), 1u);
  // The reply carries the very header that the first case above is ignored for, so two such
  // gateways would not go on answering each other. The double CR LF shows it is the last header.
  EXPECT_NE(sender_.sent[0].message.find("\r\nAuto-Submitted: auto-replied\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(Log().find("*\r\n\r\n2002-03-04T05:06:07Z IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED "
                       "AUTO-SUBMITTED\n\n[REQUEST]\n\n\n[RESPONSE]\n\n\n*\r\n"),
            0u)
      << Log();
}

TEST_F(RequestPipelineTest, UnreachableSmtpServer) {
  ScriptedServer soap(SoapAnswer(kSoapOk));
  UseSoap(&soap);
  sender_.succeed = false;
  auto pipeline = MakePipeline();
  // The SOAP call succeeds and a reply is composed; only the sending fails. The result is then
  // false, and the error is added after the usual summary.
  EXPECT_EQ(Process(pipeline.get(), {kQpRequest}), std::vector<bool>{false});
  EXPECT_TRUE(summary_.ends_with(" ERROR: FAILED TO CONNECT TO SMTP SERVER"))
      << summary_;
}

// A Subject folded at blanks is only folded again; one without a blank for 998 octets is cut,
// and the record says so.
TEST_F(RequestPipelineTest, AReplyHeaderLineThatHadToBeCutIsNoted) {
  struct Case {
    std::string subject;
    bool noted;
  };
  // The first subject can be folded at its blank into pieces of about 700 characters, each within
  // 998. The second offers no blank in 1500 characters, so it cannot be kept whole within that
  // limit.
  const Case cases[] = {{std::string(700, 'a') + " " + std::string(700, 'b'), false},
                        {std::string(1500, 'c'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noted ? "cut" : "folded");
    ScriptedServer soap(SoapAnswer(kSoapOk));
    UseSoap(&soap);
    std::string request = kQpRequest;
    request.replace(request.find("Quote request"), 13, c.subject);
    auto pipeline = MakePipeline();
    // A cut header does not stop the reply: it is still sent, and the cut is only noted in the
    // summary.
    EXPECT_EQ(Process(pipeline.get(), {request}), std::vector<bool>{true});
    soap.Join();
    EXPECT_EQ(summary_.ends_with(" NOTE: A REPLY HEADER LINE WAS CUT"),
              c.noted)
        << summary_;
    // `sent` is not cleared between the cases, so the last entry is the one that belongs to this
    // case.
    const std::string& text = sender_.sent.back().message;
    // Measures each line that ends in CR LF without counting those two characters. Text after the
    // last CR LF, the end of the body, is not measured.
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      EXPECT_LE(end - at, 998u);
    }
  }
}

TEST_F(RequestPipelineTest, FiltersSeeConvertedTextAndThePostDeclaresUtf8) {
  ScriptedServer soap(SoapAnswer(
      "HTTP/1.0 200 OK\r\nContent-Type: text/xml; charset=ISO-8859-1\r\n\r\n<r>\xE9t\xE9</r>"));
  UseSoap(&soap);
  std::filesystem::create_symlink(ENVOY_PROBE_PROGRAM, scratch_ + "/probe-upper");
  RegisterFilter("Test.Upper", "LocalServer", scratch_ + "/probe-upper");
  entry_.InputFilterProgId = "Test.Upper";
  entry_.OutputFilterProgId = "Test.Upper";
  std::string request =
      WithHeader(kQpRequest, "Content-Type:", "Content-Type: text/xml; charset=ISO-8859-1");
  // In ISO-8859-1 each byte is one character, so E9 becomes C3 A9 in UTF-8, F0 becomes C3 B0 and
  // 9F becomes C2 9F. Read as UTF-8 instead, E9 and the lone F0 9F would be broken sequences.
  request.replace(request.find("<q>caf=C3=A9</q>"), 16, "<q>caf=E9 =F0=9F</q>");
  // ISO-8859-1 has no emoji: these are two letters of it.
  auto pipeline = MakePipeline();
  EXPECT_EQ(Process(pipeline.get(), {request}), std::vector<bool>{true});
  soap.Join();
  const std::string posted = soap.Transcript();
  EXPECT_NE(posted.find("Content-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos)
      << posted;
  // The é keeps its small form, so the probe raises ASCII letters only; the bytes C3 A9 here come
  // from the conversion and not from the filter.
  EXPECT_NE(posted.find("\r\n\r\n<Q>CAF\xC3\xA9 \xC3\xB0\xC2\x9F</Q>"), std::string::npos)
      << "converted whole from ISO-8859-1, then filtered";
  ASSERT_EQ(sender_.sent.size(), 1u);
  const std::string& text = sender_.sent[0].message;
  EXPECT_NE(text.find("Content-Type: TEXT/XML; charset=utf-8\r\n"), std::string::npos)
      << "the output filter's text is UTF-8, and the reply says so";
  // The service sent é as the single byte E9; two bytes per é in the reply show that the response
  // was converted before the filter saw it. Without an output filter the response keeps its own
  // charset, as the base64 test shows.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "<R>=C3=A9T=C3=A9</R>");
}

TEST_F(RequestPipelineTest, TextInvalidInItsCharsetGetsTheFilterErrorReply) {
  ScriptedServer soap(SoapAnswer(kSoapOk));
  UseSoap(&soap);
  // The filter is properly registered, so the failure must come from the text and not from a
  // missing entry, as with "Not.Registered" above.
  RegisterFilter("Test.Echo", "InprocServer", ENVOY_PROBE_LIBRARY);
  entry_.InputFilterProgId = "Test.Echo";
  std::string request = kQpRequest;
  // The mail still declares utf-8, where E9 opens a sequence of three bytes. The '<' that follows
  // cannot continue it, so the text is invalid.
  request.replace(request.find("<q>caf=C3=A9</q>"), 16, "<q>caf=E9</q>");
  auto pipeline = MakePipeline();
  // The request fails, but its error reply is delivered, hence true.
  EXPECT_EQ(Process(pipeline.get(), {request}), std::vector<bool>{true});
  EXPECT_EQ(soap.Accepted(), 0) << "nothing is posted cut short";
  EXPECT_EQ(pipeline->state().errorText, "ERROR: INPUT MSG FILTER PROCESSING FAILED");
}

TEST_F(RequestPipelineTest, NothingOfOneRequestReachesTheNextReply) {
  ScriptedServer soap(SoapAnswer(kSoapOk), 2);
  UseSoap(&soap);
  auto pipeline = MakePipeline();
  // Lacks To, Subject, Message-Id and MIME-Version, all of which the first mail has. Anything left
  // over from the first would fill the places that are expected to be empty below.
  const std::string second = "From: <carol@client.example>\r\n\r\nplain text\r\n";
  EXPECT_EQ(Process(pipeline.get(), {kQpRequest, second}), (std::vector<bool>{true, true}));
  ASSERT_EQ(sender_.sent.size(), 2u);
  const std::string& text = sender_.sent[1].message;
  EXPECT_NE(text.find("In-Reply-To: <>\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: \r\n"), std::string::npos) << text;
  EXPECT_EQ(summary_, "FROM: <carol@client.example> TO: <> SERVICE: <" +
                                               entry_.SoapServiceUrl +
                                               "> ERROR: NOT A MIME MESSAGE");
  // Takes 50 characters from each Message-Id header on; they must differ, since two replies of one
  // pipeline may not share an id.
  EXPECT_NE(sender_.sent[0].message.substr(sender_.sent[0].message.find("Message-Id:"), 50),
            text.substr(text.find("Message-Id:"), 50));
  // The error reply counts like the normal one, so the counter stands at 2.
  EXPECT_EQ(pipeline->messageCounter(), 2u);
}

// A request too large to retrieve: only its header lines are at hand. The sender is told, the
// record names the sizes; mail that may not be answered is only recorded, as always.
TEST_F(RequestPipelineTest, AnOversizedRequestGetsTheTooLargeReply) {
  entry_.SoapServiceUrl = "http://127.0.0.1:1/soap";  // never posted
  // The + 2 keeps the CR LF of the last header line but not the empty line after it, so the text
  // is headers only and another header can be appended to it, as the last case does.
  const std::string head = kQpRequest.substr(0, kQpRequest.find("\r\n\r\n") + 2);
  const std::string ok_summary =
      "FROM: <alice@client.example> TO: <soap@gateway.example> SERVICE: <" +
      entry_.SoapServiceUrl + "> ERROR: REQUEST MESSAGE TOO LARGE (70000000 BYTES, LIMIT 67108864)";
  // A broken Message-Id does not matter here: the sender gets the size error, not the Message-Id
  // error that a full request would bring. An unusable From or an automatic response still
  // prevents the reply.
  struct Case {
    std::string header;
    std::string summary;
    bool replied;
  } cases[] = {
      {head, ok_summary, true},
      {WithHeader(head, "Message-Id:", "Message-Id: broken"), ok_summary, true},
      {WithHeader(head, "From:", "From: nobody"),
       "ERROR: ILL FORMED REQUEST MESSAGE- Bad 'From' Header", false},
      {head + "Auto-Submitted: auto-replied\r\n",
       "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED AUTO-SUBMITTED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    sender_.sent.clear();
    auto pipeline = MakePipeline();
    MessageLines lines = Lines(c.header);
    pipeline->log().Open();
    EXPECT_EQ(testing::AnswerOversized(pipeline.get(), &lines, 70000000, 67108864, &summary_), c.replied);
    pipeline->log().Close();
    EXPECT_EQ(summary_, c.summary);
    ASSERT_EQ(sender_.sent.size(), c.replied ? 1u : 0u);
    if (c.replied) {
      const std::string& reply = sender_.sent[0].message;
      EXPECT_EQ(sender_.sent[0].recipient, "alice@client.example");
      EXPECT_NE(reply.find("Subject: Quote request\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("ERROR: REQUEST MESSAGE TOO LARGE"), std::string::npos) << reply;
      EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << reply;
    }
    // The line end right after the summary shows that nothing was added to it, and for the refused
    // cases that they are recorded although no reply went out.
    EXPECT_NE(Log().find(c.summary + "\n"), std::string::npos) << Log();
    std::filesystem::remove(entry_.LogFilePath);
  }
}

// A stop raised while the SOAP service keeps the request waiting: the request is abandoned at
// once, with neither reply nor record.
TEST_F(RequestPipelineTest, AStopAbandonsTheRequestWithoutReplyOrRecord) {
  // Reads without sending anything, so the pipeline is left waiting for a response when the stop
  // comes.
  ScriptedServer silent([](ScriptedConnection& c) { c.ReadToClose(30000); });
  UseSoap(&silent);
  // Declared before the pipeline, which is given its address: locals are destroyed in reverse
  // order, so the signal outlives the pipeline.
  StopSignal stop;
  auto pipeline = MakePipeline();
  pipeline->SetStopSignal(&stop);
  std::thread stopper([&] {
    // Gives the request 200 ms to reach the silent service, so that the stop interrupts a wait
    // already under way.
    ScriptedConnection::Pause(200);
    stop.Raise();
  });
  EXPECT_EQ(Process(pipeline.get(), {kQpRequest}), std::vector<bool>{false});
  // The thread uses `stop` by reference and must end before it does; destroying a std::thread that
  // was not joined would end the whole program.
  stopper.join();
  // The service would have kept it for 30 s: abandoned by the stop.
  EXPECT_TRUE(pipeline->abandoned());
  EXPECT_TRUE(sender_.sent.empty());
  // Process has opened and closed the log, and still nothing is in it: the '*' lines seen in other
  // tests come with a record.
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace envoy
