#include "session/DefaultSessionFactory.h"

#include <memory>
#include <optional>

#include "config/GatewayConfig.h"
#include "config/ServiceMapEntry.h"
#include "session/MailboxSession.h"

namespace envoy {

SessionFactory DefaultSessionFactory() {
  auto retry = std::make_shared<std::optional<ReplyRetry>>();
  return [retry](const std::string& name,
                 const ServiceMapEntry& entry) -> std::unique_ptr<PolledSession> {
    if (!retry->has_value()) {
      GatewayConfig config;  // defaults when the store cannot be read
      config.ReadSettings();
      *retry = ReplyRetry{config.PollingInterval, config.ReplyMaxBackoffSeconds,
                          config.ReplyGiveUpSeconds};
    }
    SessionOptions options;
    options.retry = **retry;
    return std::make_unique<MailboxSession>(entry, DefaultSpoolDirectory(name),
                                            PipelineServices{}, options);
  };
}

}  // namespace envoy
