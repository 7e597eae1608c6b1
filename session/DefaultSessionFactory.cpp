#include "session/DefaultSessionFactory.h"

#include "config/ServiceMapEntry.h"
#include "session/MailboxSession.h"

namespace envoy {

SessionFactory DefaultSessionFactory() {
  return [](const ServiceMapEntry& entry) -> std::unique_ptr<PolledSession> {
    return std::make_unique<MailboxSession>(entry);
  };
}

}  // namespace envoy
