#include "session/RequestPipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/SettingsStore.h"
#include "session/AutomaticResponse.h"

namespace envoy {
namespace {

// Summary lines that replace the FROM/TO/SERVICE text.
constexpr char kSummaryBadTo[] = "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'To' Header.";
constexpr char kSummaryBadReplyTo[] = "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Reply-To' Header";
constexpr char kSummaryBadFrom[] = "ERROR: ILL FORMED REQUEST MESSAGE- Bad 'From' Header";
constexpr char kSummaryBadMessageId[] =
    "ERROR: ILL FORMED REQUEST MESSAGE - Bad 'Message-Id' Header";

// The summary of a mail that is not answered because a program sent it in answer to other
// mail; one blank and the reason word follow.
constexpr char kSummaryAutomatic[] = "IGNORED: AUTOMATIC RESPONSE - NOT ANSWERED";

// Texts appended to the FROM/TO/SERVICE summary.
constexpr char kSummaryNotMime[] = " ERROR: NOT A MIME MESSAGE";
constexpr char kSummaryUnsupportedVersion[] = " ERROR: UNSUPPORTED MIME VERSION";
constexpr char kSummaryBadBody[] = " ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY";
constexpr char kSummaryInputFilter[] = " ERROR: INPUT MSG FILTER PROCESSING FAILED.";
constexpr char kSummarySoapOpening[] = " ERROR: FAILED TO CONNECT TO SOAP SERVER [ ";
constexpr char kSummarySoapClosing[] = " ]";
constexpr char kSummaryOutputFilter[] = " ERROR: OUTPUT MSG FILTER PROCESSING FAILED.";
constexpr char kSummarySmtp[] = " ERROR: FAILED TO CONNECT TO SMTP SERVER";
// A request above the size limit: " ERROR: REQUEST MESSAGE TOO LARGE (<size> BYTES, LIMIT
// <limit>)"; its body was never retrieved.
constexpr char kSummaryTooLargeOpening[] = " ERROR: REQUEST MESSAGE TOO LARGE (";
constexpr char kSummaryTooLargeMiddle[] = " BYTES, LIMIT ";
constexpr char kSummaryTooLargeClosing[] = ")";
// The SMTP server refused the reply for good, or for longer than the session tries again.
constexpr char kSummarySmtpRefused[] = " ERROR: REPLY REFUSED BY SMTP SERVER";
// A reply header line had more than 998 octets without a blank to fold at, so it was cut.
constexpr char kSummaryHeaderCut[] = " NOTE: A REPLY HEADER LINE WAS CUT";

// Error texts of the error reply.
constexpr char kErrorNotMime[] = "ERROR: REQUEST IS NOT A MIME MESSAGE";
constexpr char kErrorUnsupportedVersion[] = "ERROR: UNSUPPORTED MIME VERSION IN REQUEST MESSAGE";
constexpr char kErrorBadMessageId[] = "ERROR: ILL FORMED MESSAGE-ID IN REQUEST";
constexpr char kErrorBadBody[] = "ERROR: FAILED TO PROCESS REQUEST MESSAGE BODY";
constexpr char kErrorInputFilter[] = "ERROR: INPUT MSG FILTER PROCESSING FAILED";
constexpr char kErrorSoap[] = "ERROR: ATTEMPT TO CALL SOAP SERVICE FAILED";
constexpr char kErrorOutputFilter[] = "ERROR: OUTPUT MSG FILTER PROCESSING FAILED";
constexpr char kErrorTooLarge[] = "ERROR: REQUEST MESSAGE TOO LARGE";

// A filter's result is UTF-8 text, whatever the text it was given.
constexpr char kFilteredCharset[] = "utf-8";

ServiceMapEntry WithoutPassword(ServiceMapEntry entry) {
  entry.Password.clear();
  entry.ClearPassword.clear();
  return entry;
}

}  // namespace

SmtpSignIn SmtpSignInOf(const EntrySignIn& sign_in, AccessTokenSource* tokens,
                        const std::string& mailbox) {
  return {.user = sign_in.smtp_user,
          .password = sign_in.smtp_password,
          .oauth = sign_in.smtp == SignInMethod::kOAuth2,
          .tokens = tokens,
          .mailbox = mailbox};
}

HttpSignIn SoapSignInOf(const EntrySignIn& sign_in, AccessTokenSource* tokens) {
  HttpSignIn http;
  if (sign_in.soap_auth == SoapAuthMethod::kBasic) {
    http.method = HttpSignIn::Method::kBasic;
    http.user = sign_in.soap_user;
    http.password = sign_in.soap_password;
  } else if (sign_in.soap_auth == SoapAuthMethod::kBearer) {
    http.method = HttpSignIn::Method::kBearer;
    http.tokens = tokens;
    http.scope = sign_in.SoapBearerScope();
  }
  http.client_certificate_file = sign_in.tls_client_cert_file;
  http.client_key_file = sign_in.tls_client_key_file;
  return http;
}

RequestPipeline::RequestPipeline(const ServiceMapEntry& entry, PipelineServices services)
    : entry_(WithoutPassword(entry)),
      clock_(services.clock ? services.clock : &SystemClock()),
      soap_(&http_),
      filter_(services.filter_store_path.empty() ? SettingsStore::DefaultPath()
                                                 : std::move(services.filter_store_path)),
      sender_(services.mail_sender ? services.mail_sender : &smtp_),
      composer_(sender_, clock_),
      log_(entry_.LogFilePath, entry_.LoggingEnabled, entry_.VerboseMode, clock_,
           services.file_system),
      metrics_(services.metrics ? services.metrics : UnregisteredMailboxMetrics()),
      tokens_kept_(std::move(services.tokens_kept)) {
  if (services.soap_timeout_seconds > 0) {
    http_.SetTimeout(static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{services.soap_timeout_seconds} * 1000, UINT32_MAX)));
  }
  if (services.sign_in != nullptr) {
    smtp_.SetSignIn(SmtpSignInOf(*services.sign_in, services.tokens, entry_.MailboxName));
    http_.SetSignIn(SoapSignInOf(*services.sign_in, services.tokens));
  }
  smtp_.SetServerShare(services.shares);
  smtp_.SetMessagesPerConversation(services.smtp_replies_per_conversation);
  http_.SetServerShare(services.shares);
  http_.SetKeepAlive(services.soap_keep_alive);
  const SenderProofSettings none;
  const SenderProofSettings& proof = services.sender_proof ? *services.sender_proof : none;
  sender_proof_text_ = SenderProofSummary(proof);
  if (proof.method != SenderProofMethod::kNone) {
    proof_ = std::make_unique<SenderProof>(proof);
    refusal_reply_proven_ = proof.refusal_reply == RefusalReplyMode::kProven;
  }
}

void RequestPipeline::SetStopSignal(const StopSignal* stop) {
  stop_ = stop;
  smtp_.SetStopSignal(stop);
  http_.SetStopSignal(stop);
}

void RequestPipeline::NoReply(ComposedReply* reply) const {
  reply->summaryLine = state_.summaryLine;
  reply->request = state_.message.decodedBody;
  reply->response = state_.responseText;
}

bool RequestPipeline::CheckAddresses(MessageLines* lines, size_t* first_body_line) {
  RequestState& s = state_;
  abandoned_ = false;
  s.responseText.clear();
  s.summaryLine.clear();
  s.errorText.clear();
  s.errorDetail.clear();
  s.replyContentType.clear();
  s.replyCharset.clear();
  *first_body_line = s.message.ParseHeaderBlock(lines);  // clears decodedBody
  s.replyAddress.clear();
  s.requestToAddress.clear();
  s.requestMessageId.clear();
  s.requestSubject.clear();

  // The address checks: a mail that fails them is only logged, never answered.
  if (const std::string* to = s.message.FindHeaderValue(kHeaderTo);
      to && !ExtractAddress(*to, &s.requestToAddress)) {
    s.summaryLine = kSummaryBadTo;
    return false;
  }
  if (const std::string* reply_to = s.message.FindHeaderValue(kHeaderReplyTo)) {
    if (!ExtractAddress(*reply_to, &s.replyAddress)) {
      s.summaryLine = kSummaryBadReplyTo;
      return false;
    }
  } else if (const std::string* from = s.message.FindHeaderValue(kHeaderFrom);
             from && !ExtractAddress(*from, &s.replyAddress)) {
    s.summaryLine = kSummaryBadFrom;
    return false;
  }
  return true;
}

bool RequestPipeline::StartReply(MessageLines* lines, size_t* first_body_line,
                                 ComposedReply* reply) {
  RequestState& s = state_;
  *reply = ComposedReply{};
  sender_error_ = nullptr;
  if (proof_ != nullptr && proof_->method() == SenderProofMethod::kDkim) {
    // Simple canonicalization signs the header as it came, folded: keep it before unfolding.
    raw_header_.clear();
    for (const std::string& line : *lines) {
      if (line.empty()) break;
      raw_header_.push_back(line);
    }
  }
  if (!CheckAddresses(lines, first_body_line)) {
    NoReply(reply);
    return false;
  }
  // Answering an auto-reply or a bounce would start a mail loop: such mail is only logged.
  if (const char* automatic = nullptr; IsAutomaticResponse(s.message, &automatic)) {
    s.summaryLine = kSummaryAutomatic;
    s.summaryLine += ' ';
    s.summaryLine += automatic;
    NoReply(reply);
    return false;
  }
  std::string note;
  if (proof_ != nullptr && !CheckSender(lines, first_body_line, reply, &note)) return false;
  s.summaryLine = "FROM: <" + s.replyAddress + "> TO: <" + s.requestToAddress + "> SERVICE: <" +
                  entry_.SoapServiceUrl + ">" + note;
  return true;
}

bool RequestPipeline::CheckSender(MessageLines* lines, size_t* first_body_line,
                                  ComposedReply* reply, std::string* note) {
  RequestState& s = state_;
  SenderVerdict verdict;
  proof_->Check(*lines, *first_body_line, s.message, &verdict, &raw_header_, stop_,
                clock_->Now());
  if (verdict.deferred && !give_up_deferral_) {
    reply->deferred = true;
    NoReply(reply);
    return false;
  }
  if (verdict.allowed) {
    if (verdict.replaced) {
      *lines = std::move(verdict.request);
      *first_body_line = s.message.ParseHeaderBlock(lines);
    }
    s.replyAddress = verdict.reply_address;
    *note = verdict.note;
    return true;
  }
  metrics_->CountSenderRefusal(verdict.refusal);
  reply->report = verdict.report;
  if (verdict.proven && refusal_reply_proven_) {
    // Proven, so the error reply reaches the one who sent the request, and nobody else.
    s.replyAddress = verdict.from_address;
    *note = " " + verdict.summary;
    sender_error_ = kErrorSenderNotAllowed;
    return true;
  }
  s.summaryLine = verdict.summary;
  NoReply(reply);
  return false;
}

void RequestPipeline::Compose(MessageLines* lines, ComposedReply* reply) {
  RequestState& s = state_;
  size_t first_body_line = 0;
  if (!StartReply(lines, &first_body_line, reply)) {
    if (!reply->deferred) metrics_->CountRequest(RequestOutcome::kRefused);
    return;
  }
  if (sender_error_ != nullptr) {
    if (const std::string* id = s.message.FindHeaderValue(kHeaderMessageId)) {
      if (!ExtractMessageId(*id, &s.requestMessageId)) s.requestMessageId.clear();
    }
    if (const std::string* subject = s.message.FindHeaderValue(kHeaderSubject)) {
      s.requestSubject = *subject;
    }
    s.errorText = sender_error_;
    MakeErrorBody(s.errorText, &s.responseText, &s.replyContentType, &s.replyCharset);
  } else if (const char* error = Answer(first_body_line, *lines)) {
    if (Stopped()) {
      // A stop, not the request, ended the step.
      reply->abandoned = true;
      return;
    }
    s.errorText = error;
    MakeErrorBody(s.errorText, &s.responseText, &s.replyContentType, &s.replyCharset);
    if (!s.errorDetail.empty()) s.responseText += "\r\n" + s.errorDetail;
  }
  ComposeReply(reply);
  metrics_->CountRequest(s.errorText.empty() ? RequestOutcome::kAnswered
                                             : RequestOutcome::kErrorReply);
}

void RequestPipeline::ComposeOversized(MessageLines* header_lines, uint64_t size, uint64_t limit,
                                       ComposedReply* reply) {
  const std::string summary = kSummaryTooLargeOpening + std::to_string(size) +
                              kSummaryTooLargeMiddle + std::to_string(limit) +
                              kSummaryTooLargeClosing;
  // The reply still refers to the request where it can; an unreadable Message-Id or a missing
  // MIME-Version changes nothing here: the request is refused for its size alone.
  ComposeRefusal(header_lines, summary.c_str(), kErrorTooLarge, reply);
}

void RequestPipeline::ComposeRefusal(MessageLines* lines, const char* summary_text,
                                     const char* error_text, ComposedReply* reply) {
  RequestState& s = state_;
  size_t first_body_line = 0;
  // A request set aside is counted so by the session, whether it can be answered or not.
  const bool set_aside = std::strcmp(summary_text, kSummarySetAside) == 0;
  // Not kept for later: such a request is answered (or refused) now.
  const bool give_up = give_up_deferral_;
  give_up_deferral_ = true;
  const bool started = StartReply(lines, &first_body_line, reply);
  give_up_deferral_ = give_up;
  if (!started) {
    if (!set_aside) metrics_->CountRequest(RequestOutcome::kRefused);
    if (reply->report != nullptr) {
      // Refused for its sender: the record says so, and what the request was refused for.
      s.summaryLine += summary_text;
      reply->summaryLine = s.summaryLine;
    }
    return;
  }
  if (!set_aside) metrics_->CountRequest(RequestOutcome::kErrorReply);
  s.summaryLine += summary_text;
  if (const std::string* id = s.message.FindHeaderValue(kHeaderMessageId)) {
    if (!ExtractMessageId(*id, &s.requestMessageId)) s.requestMessageId.clear();
  }
  if (const std::string* subject = s.message.FindHeaderValue(kHeaderSubject)) {
    s.requestSubject = *subject;
  }
  s.errorText = error_text;
  MakeErrorBody(s.errorText, &s.responseText, &s.replyContentType, &s.replyCharset);
  ComposeReply(reply);
}

void RequestPipeline::ComposeReply(ComposedReply* reply) {
  RequestState& s = state_;
  std::string body;
  EncodeReplyBody(s.message.transferEncoding, s.responseText, &body);
  ReplyContext context;
  context.replyAddress = s.replyAddress;
  context.SmtpClientAddress = entry_.SmtpClientAddress;
  context.requestMessageId = s.requestMessageId;
  context.replyContentType = s.replyContentType;
  context.replyCharset = s.replyCharset;
  context.transferEncoding = s.message.transferEncoding;
  context.requestSubject = s.requestSubject;
  context.MailboxName = entry_.MailboxName;
  context.PopServerHost = entry_.PopServerHost;
  context.SmtpClientHostName = entry_.SmtpClientHostName;
  context.SmtpServerHost = entry_.SmtpServerHost;
  context.SmtpServerPort = entry_.SmtpServerPort;
  reply->has_reply = true;
  reply->recipient = s.replyAddress;
  reply->sender = entry_.SmtpClientAddress;
  size_t header_cuts = 0;
  reply->message = composer_.ComposeMessage(context, body, &messageCounter_, &header_cuts);
  if (header_cuts > 0) s.summaryLine += kSummaryHeaderCut;
  reply->summaryLine = s.summaryLine;
  reply->request = s.message.decodedBody;
  reply->response = s.responseText;
}

MailOutcome RequestPipeline::Send(const ComposedReply& reply, bool* abandoned,
                                  std::function<void()> on_accepted) {
  if (abandoned) *abandoned = false;
  sender_->SetAcceptedHook(std::move(on_accepted));
  bool sent = false;
  {
    ScopedDuration timer(&metrics_->registry().smtp_seconds());
    sent = sender_->SendMail(entry_.SmtpServerHost, entry_.SmtpServerPort, reply.sender,
                             reply.recipient, entry_.SmtpClientHostName, reply.message);
  }
  sender_->SetAcceptedHook({});
  if (sent) {
    metrics_->CountReply(ReplyOutcome::kDelivered);
    return MailOutcome::kDelivered;
  }
  const bool stopped = stop_ != nullptr && stop_->Raised();
  if (abandoned) *abandoned = stopped;
  MailOutcome outcome = sender_->LastOutcome();
  // A sender that says false has not delivered, whatever it says after.
  if (outcome == MailOutcome::kDelivered) outcome = MailOutcome::kTemporary;
  // A temporary failure is counted where the reply is queued (OutboundQueue), as is the
  // failure that the replies after it meet without a conversation of their own.
  if (!stopped && outcome == MailOutcome::kPermanent) {
    metrics_->CountReply(ReplyOutcome::kPermanentFailure);
  }
  return outcome;
}

std::string RequestPipeline::FinalSummary(const ComposedReply& reply, MailOutcome outcome) {
  std::string summary = reply.summaryLine;
  if (reply.has_reply && outcome == MailOutcome::kConnectFailed) {
    summary += kSummarySmtp;
  } else if (reply.has_reply && outcome != MailOutcome::kDelivered) {
    summary += kSummarySmtpRefused;
  }
  return summary;
}

namespace {

// A final record of a reply that failed for a reason that may pass: it is not tried again.
bool GivenUp(const ComposedReply& reply, MailOutcome outcome) {
  return reply.has_reply &&
         (outcome == MailOutcome::kTemporary || outcome == MailOutcome::kConnectFailed);
}

}  // namespace

void RequestPipeline::WriteRecord(const ComposedReply& reply, MailOutcome outcome) {
  if (GivenUp(reply, outcome)) metrics_->CountReply(ReplyOutcome::kGivenUp);
  log_.WriteRecord(FinalSummary(reply, outcome), reply.request, reply.response);
}

bool RequestPipeline::Stopped() {
  if (stop_ != nullptr && stop_->Raised()) abandoned_ = true;
  return abandoned_;
}

const char* RequestPipeline::Answer(size_t first_body_line, const MessageLines& lines) {
  RequestState& s = state_;
  const std::string* version = s.message.FindHeaderValue(kHeaderMimeVersion);
  if (!version) {
    s.summaryLine += kSummaryNotMime;
    return kErrorNotMime;
  }
  if (!IsSupportedMimeVersion(*version)) {
    s.summaryLine += kSummaryUnsupportedVersion;
    return kErrorUnsupportedVersion;
  }
  if (const std::string* id = s.message.FindHeaderValue(kHeaderMessageId);
      id && !ExtractMessageId(*id, &s.requestMessageId)) {
    s.summaryLine = kSummaryBadMessageId;
    return kErrorBadMessageId;
  }
  if (const std::string* subject = s.message.FindHeaderValue(kHeaderSubject)) {
    s.requestSubject = *subject;
  }
  if (!s.message.DecodeBody(first_body_line, lines)) {
    s.summaryLine += kSummaryBadBody;
    return kErrorBadBody;
  }
  if (!entry_.InputFilterProgId.empty()) {
    if (!filter_.Run(entry_.InputFilterProgId, s.message.charset, /*input=*/true,
                     &s.message.decodedBody)) {
      s.summaryLine += kSummaryInputFilter;
      return kErrorInputFilter;
    }
    s.message.charset = kFilteredCharset;
  }
  std::string detail;
  bool called = false;
  {
    ScopedDuration timer(&metrics_->registry().soap_seconds());
    called = soap_.Call(entry_.SoapServiceUrl, entry_.SoapAction, s.message.charset,
                        s.message.decodedBody, &s.responseText, &s.replyContentType,
                        &s.replyCharset, &detail);
  }
  if (!called) {
    s.summaryLine += kSummarySoapOpening + detail + kSummarySoapClosing;
    if (soap_.TimedOut()) s.errorDetail = detail;
    return kErrorSoap;
  }
  if (!entry_.OutputFilterProgId.empty()) {
    if (!filter_.Run(entry_.OutputFilterProgId, s.replyCharset, /*input=*/false, &s.responseText)) {
      s.summaryLine += kSummaryOutputFilter;
      return kErrorOutputFilter;
    }
    // The reply carries the filter's UTF-8 text, so it must say so.
    s.replyCharset = kFilteredCharset;
  }
  return nullptr;
}

}  // namespace envoy
