// Until the mailbox session exists, envoyd's sessions are idle: each poll does nothing and a
// session is never busy. The mailbox session replaces this file.
#include "session/DefaultSessionFactory.h"

namespace envoy {
namespace {

class IdleSession : public PolledSession {
 public:
  bool Poll() override { return true; }
  bool IsBusy() const override { return false; }
};

}  // namespace

SessionFactory DefaultSessionFactory() {
  return [](const ServiceMapEntry&) -> std::unique_ptr<PolledSession> {
    return std::make_unique<IdleSession>();
  };
}

}  // namespace envoy
