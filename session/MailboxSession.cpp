#include "session/MailboxSession.h"

#include <system_error>
#include <utility>

#include "net/HostLookup.h"
#include "platform/LogEvent.h"

namespace envoy {

MailboxSession::MailboxSession(const ServiceMapEntry& entry, PipelineServices services)
    : PopServerHost(entry.PopServerHost),
      PopServerPort(entry.PopServerPort),
      MailboxName(entry.MailboxName),
      Password(entry.ClearPassword),
      LoggingEnabled(entry.LoggingEnabled),
      pipeline_(entry, std::move(services)) {}

MailboxSession::~MailboxSession() {
  if (thread_.joinable()) thread_.join();
  pipeline_.log().Close();
}

bool MailboxSession::Poll() {
  if (IsBusy() || pop3_.IsConnected()) {
    LogEvent(kSessionBusy, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return true;
  }
  if (!pop3_.Connect(PopServerHost, PopServerPort, MailboxName, Password)) {
    LogEvent(kSessionPopFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  // The previous run has cleared the flag, so its thread has ended or is about to.
  if (thread_.joinable()) thread_.join();
  busy_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&MailboxSession::ProcessMailbox, this);
  } catch (const std::system_error&) {
    busy_.store(false, std::memory_order_release);
    LogEvent(kSessionThreadFailed, MailboxName.c_str(), ServerHostName(PopServerHost).c_str());
    return false;
  }
  return true;
}

void MailboxSession::ProcessMailbox() {
  if (LoggingEnabled) pipeline_.log().Open();
  // Each mail is processed on a copy: its header lines are unfolded in place.
  for (const MessageLines& retrieved : pop3_.Messages()) {
    MessageLines message = retrieved;
    pipeline_.ProcessMessage(&message);
  }
  if (LoggingEnabled) pipeline_.log().Close();
  busy_.store(false, std::memory_order_release);
}

}  // namespace envoy
