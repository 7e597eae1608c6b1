// What the session tests with scripted peers share: a request as a client mails it, a clock that
// a test moves along by hand (the reply retries and give-up times follow it), the entry that
// points a session at the peers, a poll waited for, and the transaction log's summary lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ServiceMapEntry.h"
#include "mime/Clock.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"
#include "tests/session/TaskHost.h"

namespace envoy::testing {

// A quoted-printable SOAP request from <sender@client.example> with `subject`, whose body names
// the subject too ("<q>subject</q>").
inline std::string RequestMail(const std::string& sender, const std::string& subject) {
  return "From: <" + sender +
         "@client.example>\r\nTo: <soap@gateway.example>\r\nSubject: " + subject +
         "\r\nMessage-Id: <" + subject +
         "@client.example>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/xml; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "\r\n<q>" +
         subject + "</q>\r\n";
}

class SteppingClock : public Clock {
 public:
  int64_t Now() const override { return now_.load(); }
  void LocalTime(int64_t seconds, std::tm* local, long* offset) const override {
    FixedClock(seconds, 0).LocalTime(seconds, local, offset);
  }
  void Advance(int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<int64_t> now_{1700000000};
};

// An entry for mailbox "soap" on 127.0.0.1 with the given peers' ports, logging to `log_path`.
inline ServiceMapEntry LoopbackEntry(int pop3_port, int soap_port, int smtp_port,
                                     const std::string& log_path) {
  ServiceMapEntry entry;
  entry.PopServerHost = "127.0.0.1";
  entry.PopServerPort = std::to_string(pop3_port);
  entry.MailboxName = "soap";
  entry.ClearPassword = "soap-secret";
  entry.SoapServiceUrl = "http://127.0.0.1:" + std::to_string(soap_port) + "/soap";
  entry.SmtpServerHost = "127.0.0.1";
  entry.SmtpServerPort = std::to_string(smtp_port);
  entry.SmtpClientHostName = "gateway.example";
  entry.SmtpClientAddress = "soap@gateway.example";
  entry.LogFilePath = log_path;
  entry.LoggingEnabled = true;
  entry.VerboseMode = false;
  return entry;
}

// One poll as envoyd runs it: a step of the session (RunTask) on the caller's thread, through a
// test host (TaskHost.h). true when the step asked for nothing more, as a POP3 poll does.
inline bool RunPoll(PolledSession* session) {
  TaskHost host;
  return host.Run(session).kind == SessionWait::Kind::kNothing;
}

// The summary lines of the records in the transaction log at `log_path` (none without a log).
inline std::vector<std::string> RecordSummaries(const std::string& log_path) {
  std::vector<std::string> summaries;
  if (!std::filesystem::exists(log_path)) return summaries;
  const std::string log = ReadWholeFile(log_path);
  for (size_t at = 0; (at = log.find("Z ", at)) != std::string::npos;) {
    const size_t end = log.find('\n', at);
    summaries.push_back(log.substr(at + 2, end - at - 2));
    at = end;
  }
  return summaries;
}

}  // namespace envoy::testing
