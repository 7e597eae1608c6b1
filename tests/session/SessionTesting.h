// What the session tests with scripted peers share: a request as a client mails it, and a clock
// that a test moves along by hand (the reply retries and give-up times follow it).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "mime/Clock.h"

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

}  // namespace envoy::testing
