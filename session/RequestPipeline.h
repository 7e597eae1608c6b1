// RequestPipeline: what a mailbox session does with one retrieved mail.
//
// ProcessMessage checks that the mail is a well-formed MIME request, decodes the SOAP request
// from its body, runs the entry's input filter, posts the request to the entry's SOAP service,
// runs the output filter, and mails the answer back to the sender in the transfer encoding of
// the request. When a step fails after the sender is known, the sender gets a plain-text error
// reply instead; a mail whose To, Reply-To or From field cannot be read gets no reply at all,
// and neither does an automatic response (an auto-reply, a bounce, list or bulk mail: see
// AutomaticResponse.h), which is not posted to the SOAP service either.
// Every mail leaves one record in the entry's transaction log (when logging is on). The
// pipeline reports nothing to the system log; the SMTP client reports its own rejections.
//
// The outcome texts (summary line and error reply) are the kSummary* and kError* constants of
// RequestPipeline.cpp; docs/pipeline.md lists them with the step that produces each.
//
// A pipeline belongs to one mailbox session and holds that session's per-request working state,
// its SMTP and HTTP clients, its transaction log and its Message-Id counter. It keeps no
// password: the copy of the entry it holds has the password fields cleared.
//
// Stopping: a pipeline given a StopSignal (SetStopSignal) lets its SMTP and HTTP clients and its
// filters watch it. A request during which the signal is raised is abandoned: it gets no reply
// (not even an error reply) and no transaction record, and abandoned() says so, so that the
// session keeps it for the next start.
//
// Threads: used only by its session's own thread (constructed and destroyed on the run thread
// while that thread does not run).
#pragma once

#include <cstdint>
#include <string>

#include "config/ServiceMapEntry.h"
#include "mime/Clock.h"
#include "mime/MailSender.h"
#include "mime/MessageLines.h"
#include "mime/MimeMessage.h"
#include "mime/ReplyComposer.h"
#include "net/HttpClient.h"
#include "net/SmtpClient.h"
#include "net/SoapExchange.h"
#include "net/StopSignal.h"
#include "session/MessageFilter.h"
#include "session/TransactionLog.h"

namespace envoy {

// The platform pieces a pipeline uses; tests replace them. Pointers are not owned and must
// outlive the pipeline.
struct PipelineServices {
  MailSender* mail_sender = nullptr;  // nullptr: the pipeline's own SmtpClient
  const Clock* clock = nullptr;       // reply Date, Message-Id, log stamps; nullptr: SystemClock
  std::string filter_store_path;      // filter registrations; empty: SettingsStore::DefaultPath
};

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
};

class RequestPipeline {
 public:
  explicit RequestPipeline(const ServiceMapEntry& entry, PipelineServices services = {});
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // Makes the clients and the filters watch `stop` (not owned; must outlive the pipeline).
  void SetStopSignal(const StopSignal* stop);

  // Processes one mail (its header lines are unfolded in place). true when a reply (the answer
  // or an error reply) was handed to the SMTP server; false otherwise, also when the address
  // checks refused the mail, it was an automatic response, or it was abandoned.
  bool ProcessMessage(MessageLines* message);

  // Answers a mail that was too large to retrieve: `header_lines` are its header block (folded
  // lines are unfolded in place), `size` its size on the server and `limit` the largest size
  // retrieved. The sender gets the error reply kErrorTooLarge, and the record says the sizes.
  // The address checks and the automatic-response rule apply as for any mail. Returns as
  // ProcessMessage does.
  bool ProcessOversized(MessageLines* header_lines, uint64_t size, uint64_t limit);

  // Whether the last ProcessMessage or ProcessOversized was cut short by the stop signal.
  bool abandoned() const { return abandoned_; }

  // The transaction log, opened and closed by the session around each processing run.
  TransactionLog& log() { return log_; }

  // The working state as the last ProcessMessage left it.
  const RequestState& state() const { return state_; }

  uint32_t messageCounter() const { return messageCounter_; }

 private:
  // The steps every mail goes through. BeginRequest clears the working state and parses the
  // header block (returning the index of the first body line); CheckAddresses reads the
  // reply address (false: the summary says which field is bad); IgnoredAsAutomatic writes the
  // record of an automatic response; StartSummary writes FROM/TO/SERVICE; SendReplyAndRecord
  // mails the response (or error reply) and writes the record.
  size_t BeginRequest(MessageLines* lines);
  bool CheckAddresses();
  bool IgnoredAsAutomatic();
  void StartSummary();
  bool SendReplyAndRecord();
  // Returns the error text for the reply, or nullptr when the request was answered.
  const char* Answer(size_t first_body_line, const MessageLines& lines);
  // Whether the stop signal has been raised; marks the request abandoned when it has.
  bool Stopped();

  ServiceMapEntry entry_;  // without the password
  const Clock* clock_;
  SmtpClient smtp_;
  HttpClient http_;
  SoapExchange soap_;
  MessageFilter filter_;
  ReplyComposer composer_;
  TransactionLog log_;
  RequestState state_;
  uint32_t messageCounter_ = 0;
  const StopSignal* stop_ = nullptr;
  bool abandoned_ = false;
};

}  // namespace envoy
