// RequestPipeline: what a mailbox session does with one retrieved mail.
//
// For each mail the pipeline checks that it is a well-formed MIME request, decodes the SOAP
// request from its body, runs the entry's input filter, posts the request to the entry's SOAP
// service, runs the output filter, and mails the answer back to the sender in the transfer
// encoding of the request. When a step fails after the sender is known, the sender gets a
// plain-text error reply instead; a mail whose To, Reply-To or From field cannot be read gets no
// reply at all, and neither does an automatic response (an auto-reply, a bounce, list or bulk
// mail: see AutomaticResponse.h), which is not posted to the SOAP service either.
// Every mail leaves one record in the entry's transaction log (when logging is on). The
// pipeline reports nothing to the system log; the SMTP client reports its own rejections.
//
// The outcome texts (summary line and error reply) are the kSummary* and kError* constants of
// RequestPipeline.cpp; docs/pipeline.md lists them with the step that produces each.
//
// A request goes through three calls: Compose (everything up to the composed reply text), Send
// (one SMTP conversation) and WriteRecord (the transaction record, with the outcome of the
// sending). The session's stages make them apart (RequestProcessing composes, DeliveryStage
// sends, queues and records), so that a reply the SMTP server did not take can wait in the
// session's queue and be sent again as it was composed, and the record is written once, when
// the outcome is final.
//
// A pipeline belongs to one mailbox session and holds that session's per-request working state,
// its SMTP and HTTP clients, its transaction log and its Message-Id counter. It keeps no
// password: the copy of the entry it holds has the password fields cleared. The entry's sign-in
// (PipelineServices::sign_in) goes to the two clients when the pipeline is made: SMTP AUTH
// (SmtpClient.h) and the SOAP service's credentials (HttpClient.h); they hold the only copies.
//
// Stopping: a pipeline given a StopSignal (SetStopSignal) lets its SMTP and HTTP clients and its
// filters watch it. A request during which the signal is raised is abandoned: it gets no reply
// (not even an error reply) and no transaction record, and abandoned() says so, so that the
// session keeps it for the next start.
//
// Threads: used by its session's step in hand (a worker of the host; constructed and destroyed
// while no step runs). Every call runs on that worker today. Send and WriteRecord share nothing
// with Compose and its siblings but the entry's settings, so that a sender of its own could one
// day send a reply while the next is composed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "config/EntrySignIn.h"
#include "config/ServiceMapEntry.h"
#include "mime/Clock.h"
#include "mime/MailSender.h"
#include "mime/MessageLines.h"
#include "mime/MimeMessage.h"
#include "mime/ReplyComposer.h"
#include "net/AccessTokenSource.h"
#include "net/HttpClient.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/StopSignal.h"
#include "platform/Metrics.h"
#include "session/MessageFilter.h"
#include "session/SenderProof.h"
#include "session/TransactionLog.h"

namespace envoy {

// The summary text and the error reply text for a request that is set aside unprocessed,
// because processing it was under way at two crashes of envoyd.
inline constexpr char kSummarySetAside[] = " ERROR: REQUEST SET ASIDE AFTER IT STOPPED THE GATEWAY";
inline constexpr char kErrorSetAside[] = "ERROR: REQUEST COULD NOT BE PROCESSED AND WAS SET ASIDE";

// The platform pieces a pipeline uses; tests replace them. Pointers are not owned and must
// outlive the pipeline.
struct PipelineServices {
  MailSender* mail_sender = nullptr;  // nullptr: the pipeline's own SmtpClient
  const Clock* clock = nullptr;       // reply Date, Message-Id, log stamps; nullptr: SystemClock
  std::string filter_store_path;      // filter registrations; empty: SettingsStore::DefaultPath
  FileSystem* file_system = nullptr;  // the transaction log's; nullptr: PosixFileSystem()
  ServerShare* shares = nullptr;      // the SMTP and HTTP servers' connection slots; nullptr: none
  MailboxMetrics* metrics = nullptr;  // the mailbox's numbers; nullptr: counted nowhere
  // How the entry signs in to its SMTP server and SOAP service, read while the pipeline is
  // made (nullptr: as always, HELO and no credentials); and the entry's access tokens, for
  // its OAuth sign-ins (nullptr: none; else it must outlive the pipeline).
  const EntrySignIn* sign_in = nullptr;
  AccessTokenSource* tokens = nullptr;
  // Optional: kept by the pipeline for as long as it lives, so that `tokens` (its object)
  // outlives it.
  std::shared_ptr<AccessTokenSource> tokens_kept = {};
  // Who may call the service (SenderProof.h), read while the pipeline is made; usable settings
  // only. nullptr: SenderProof none, every sender is answered as always.
  const SenderProofSettings* sender_proof = nullptr;
  // How long the SOAP client waits at each step (GatewayConfig::SoapTimeoutSeconds); 0: the
  // HTTP client's own kHttpTimeoutMs.
  uint32_t soap_timeout_seconds = 0;
  // How many replies one SMTP conversation carries (GatewayConfig::SmtpRepliesPerConversation;
  // SmtpClient::SetMessagesPerConversation); 1: one conversation per reply.
  uint32_t smtp_replies_per_conversation = 1;
  // Whether the SOAP client keeps its connection between requests (GatewayConfig::SoapKeepAlive;
  // HttpClient::SetKeepAlive); false: a new HTTP/1.0 connection per request.
  bool soap_keep_alive = false;
};

// How the entry's SMTP conversations and SOAP requests sign in, from its settings (tokens: the
// entry's access tokens, not owned; `mailbox` is named in the SMTP sign-in reports). The
// pipeline's clients and envoyctl test use the same.
SmtpSignIn SmtpSignInOf(const EntrySignIn& sign_in, AccessTokenSource* tokens,
                        const std::string& mailbox);
HttpSignIn SoapSignInOf(const EntrySignIn& sign_in, AccessTokenSource* tokens);

// The per-request working state, cleared at the start of every message.
struct RequestState {
  MimeMessage message;
  std::string replyAddress;
  std::string requestToAddress;
  std::string requestMessageId;
  std::string requestSubject;
  std::string responseText;
  std::string replyContentType;
  std::string replyCharset;
  std::string summaryLine;
  std::string errorText;  // empty unless the reply is an error reply
  std::string errorDetail;  // a line the error reply adds after errorText (a SOAP time-out)
};

// A reply as Compose leaves it: ready to be sent, and what its transaction record needs.
struct ComposedReply {
  bool has_reply = false;   // false: the request gets no reply (address checks, automatic mail)
  bool abandoned = false;   // a stop cut the request short: no reply, no record
  std::string recipient;    // replyAddress
  std::string sender;       // SmtpClientAddress
  std::string message;      // header block, empty line, encoded body
  std::string summaryLine;  // without the outcome of the sending
  std::string request;      // the record's request and response texts
  std::string response;
  // A text for the system log, through the session's report limiter (one %s: the mailbox), or
  // nullptr: the sender check refused the request (SenderProof.h).
  const char* report = nullptr;
  // The sender check could not decide for now (DNS): no reply, no record; the request is kept
  // and composed again later (or with SetGiveUpDeferral, refused).
  bool deferred = false;
};

class RequestPipeline {
 public:
  explicit RequestPipeline(const ServiceMapEntry& entry, PipelineServices services = {});
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // Makes the clients and the filters watch `stop` (not owned; must outlive the pipeline).
  void SetStopSignal(const StopSignal* stop);
  // Where the reports of the pipeline's own SMTP client go (LineConversation::SetReportSink);
  // the session gives its report limiter. Before the first Send.
  void SetReportSink(LineConversation::ReportSink sink) { smtp_.SetReportSink(std::move(sink)); }

  // Runs the pipeline over one mail (its header lines are unfolded in place) up to the composed
  // reply, without sending it or writing the record (see ComposedReply).
  void Compose(MessageLines* message, ComposedReply* reply);
  // A request larger than `limit` bytes (`size` as the server announced it), of which only the
  // header lines were fetched: the too-large error reply, composed.
  void ComposeOversized(MessageLines* header_lines, uint64_t size, uint64_t limit,
                        ComposedReply* reply);
  // The error reply with `error_text` to a mail that is not processed at all, and the summary
  // with `summary_text` appended; no reply when the mail's addresses cannot be read or it is an
  // automatic response (the summary then says so, as for any mail).
  void ComposeRefusal(MessageLines* message, const char* summary_text, const char* error_text,
                      ComposedReply* reply);
  // Hands a composed reply to the entry's SMTP server: one conversation. *abandoned (when
  // given) says whether the stop signal cut it short (the reply may or may not have gone out).
  // `on_accepted` (may be empty) runs on this thread the moment the server has taken the reply,
  // before the SMTP conversation ends.
  MailOutcome Send(const ComposedReply& reply, bool* abandoned = nullptr,
                   std::function<void()> on_accepted = {});
  // Ends the SMTP conversation that Send keeps open for the next reply, if any (QUIT): the
  // delivery stage calls it when a run has no more replies to send.
  void EndSending() { sender_->CloseKeptConversation(); }
  // After a Send that ended kTemporary: whether the server refused that message alone (a 4xx
  // to its recipient or its data), not the whole conversation (MailSender.h).
  bool LastRefusalWasForMessage() const { return sender_->LastRefusalWasForMessage(); }
  // After a Send that did not deliver: why, for a report (MailSender::LastFailureText).
  std::string LastSendFailure() const { return sender_->LastFailureText(); }
  // The entry's SMTP server, as a report names it.
  std::string SmtpServerName() const { return entry_.SmtpServerHost; }
  // Writes the transaction record of `reply` with the final outcome of its sending (ignored
  // when it has no reply): FinalSummary, the request and the response. It leaves the working
  // state alone: Send and WriteRecord use nothing that Compose and ComposeRefusal use, so one
  // thread may send and record a reply while another composes the next.
  void WriteRecord(const ComposedReply& reply, MailOutcome outcome);
  // The record's summary line: as composed when delivered (or without a reply), else with the
  // text for a failed connection or for a refusal appended.
  static std::string FinalSummary(const ComposedReply& reply, MailOutcome outcome);
  // Whether the last Compose was cut short by the stop signal.
  bool abandoned() const { return abandoned_; }

  // The transaction log, opened and closed by the session around each processing run.
  TransactionLog& log() { return log_; }

  // The working state as the last Compose left it.
  const RequestState& state() const { return state_; }

  uint32_t messageCounter() const { return messageCounter_; }

  // Whether a sender check that cannot decide for now refuses the request (it has waited long
  // enough) instead of deferring it.
  void SetGiveUpDeferral(bool give_up) { give_up_deferral_ = give_up; }
  // The entry's sender proof as envoyctl status shows it (SenderProofSummary).
  const std::string& sender_proof_text() const { return sender_proof_text_; }

  // The mailbox's numbers (never nullptr): Compose and ComposeRefusal count each request, Send
  // each attempt and its SMTP time, the records each reply given up.
  MailboxMetrics* metrics() const { return metrics_; }

 private:
  // Returns the error text for the reply, or nullptr when the request was answered.
  const char* Answer(size_t first_body_line, const MessageLines& lines);
  // Steps 1 to 4: the working state cleared, the header parsed, the addresses checked. false:
  // the mail gets no reply (summaryLine says why); *first_body_line is set in any case.
  bool CheckAddresses(MessageLines* lines, size_t* first_body_line);
  // Clears *reply and runs the address checks and the automatic-mail rule; true with the
  // FROM/TO/SERVICE summary begun when the request is to be answered, false (*reply says no
  // reply, the summary says why) when not.
  bool StartReply(MessageLines* lines, size_t* first_body_line, ComposedReply* reply);
  // The sender check, after the automatic-mail rule: true when the request is processed (the
  // reply address then set by the proof), false when refused (the summary says why, *reply
  // carries the report). A proven sender that AllowedSenders excludes, with RefusalReply
  // proven, is true with sender_error_ set: it gets the error reply and nothing else.
  // With smime the signed entity replaces *lines (parsed again, *first_body_line moved).
  bool CheckSender(MessageLines* lines, size_t* first_body_line, ComposedReply* reply,
                   std::string* note);
  // Encodes responseText and composes the reply into *reply.
  void ComposeReply(ComposedReply* reply);
  // A request that gets no reply: *reply carries only what its record needs.
  void NoReply(ComposedReply* reply) const;
  // Whether the stop signal has been raised; marks the request abandoned when it has.
  bool Stopped();

  ServiceMapEntry entry_;  // without the password
  const Clock* clock_;
  SmtpClient smtp_;
  HttpClient http_;
  SoapExchange soap_;
  MessageFilter filter_;
  MailSender* sender_;
  ReplyComposer composer_;
  TransactionLog log_;
  RequestState state_;
  uint32_t messageCounter_ = 0;
  const StopSignal* stop_ = nullptr;
  bool abandoned_ = false;
  MailboxMetrics* const metrics_;
  std::shared_ptr<AccessTokenSource> tokens_kept_;  // the clients' token source, when owned
  std::unique_ptr<SenderProof> proof_;  // nullptr: SenderProof none
  bool refusal_reply_proven_ = false;
  std::string sender_proof_text_;
  const char* sender_error_ = nullptr;  // this request's sender gets only this error reply
  bool give_up_deferral_ = false;
  MessageLines raw_header_;  // dkim: the header lines as retrieved, before unfolding
};

}  // namespace envoy
