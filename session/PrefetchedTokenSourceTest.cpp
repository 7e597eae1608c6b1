// The mailbox's token before its server's slot: in what order the slot is given back, the token
// asked for and the slot taken again; what the login's first Token call gets; and the one
// fetch-again after a refusal, which goes to the entry's source during the conversation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/PrefetchedTokenSource.h"

namespace envoy {
namespace {

using Events = std::vector<std::string>;

// The entry's source: a kept token or none, and what a request gives; every call is logged.
class LoggedSource : public AccessTokenSource {
 public:
  LoggedSource(Events* events, std::string kept, std::string fetched)
      : events_(events), kept_(std::move(kept)), fetched_(std::move(fetched)) {}
  bool Token(const std::string& scope, const StopSignal*, std::string* token,
             std::string* err) override {
    events_->push_back("token " + scope);
    if (fetched_.empty()) {
      *err = "the token endpoint <auth.example> answered 503";
      return false;
    }
    *token = fetched_;
    return true;
  }
  void Rejected(const std::string& token) override { events_->push_back("rejected " + token); }
  bool CachedToken(const std::string& scope, std::string* token) override {
    events_->push_back("cached " + scope);
    if (kept_.empty()) return false;
    *token = kept_;
    return true;
  }

 private:
  Events* events_;
  const std::string kept_;
  const std::string fetched_;
};

// The host's slot, logged.
class LoggedHost : public SessionHost {
 public:
  explicit LoggedHost(Events* events) : events_(events) {}
  bool TakeServerSlot(PolledSession*, const StopSignal*,
                      std::chrono::steady_clock::time_point) override {
    events_->push_back("take slot");
    return true;
  }
  void GiveBackServerSlot(PolledSession*) override { events_->push_back("give back slot"); }

 private:
  Events* events_;
};

TEST(PrefetchedTokenSourceTest, TheTokenIsHadBeforeTheSlotAndAnswersTheLoginOnce) {
  struct Case {
    const char* why = "";
    std::string kept = {};     // the entry's source keeps it (empty: none)
    std::string fetched = {};  // a request gives it (empty: a failure)
    Events before = {};        // TakeSlotWithToken
    bool ok = false;
    std::string token = {};
    std::string err = {};
  };
  const std::vector<Case> cases = {
      {.why = "a kept token: the slot stays held, no request",
       .kept = "kept-tok",
       .before = {"cached box", "take slot"},
       .ok = true,
       .token = "kept-tok"},
      {.why = "none kept: the slot is given back while the token is fetched",
       .fetched = "new-tok",
       .before = {"cached box", "give back slot", "token box", "take slot"},
       .ok = true,
       .token = "new-tok"},
      {.why = "none to be had: the login gets the failure, not a second request under the slot",
       .before = {"cached box", "give back slot", "token box", "take slot"},
       .ok = false,
       .err = "the token endpoint <auth.example> answered 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Events events;
    LoggedHost host(&events);
    PrefetchedTokenSource tokens(std::make_shared<LoggedSource>(&events, c.kept, c.fetched), "box");
    ASSERT_TRUE(tokens.TakeSlotWithToken(&host, nullptr, nullptr, std::chrono::seconds(1)));
    EXPECT_EQ(events, c.before);
    events.clear();
    std::string token, err;
    EXPECT_EQ(tokens.Token("box", nullptr, &token, &err), c.ok);
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(events, Events{}) << "the login's Token call asks nobody";
  }
}

// A token the server refuses is forgotten by the entry's source, and the login's one
// fetch-again asks that source while the connection (and so the slot) is held.
TEST(PrefetchedTokenSourceTest, ARefusedTokenIsFetchedAgainFromTheEntrysSource) {
  Events events;
  LoggedHost host(&events);
  PrefetchedTokenSource tokens(std::make_shared<LoggedSource>(&events, "kept-tok", "new-tok"),
                               "box");
  ASSERT_TRUE(tokens.TakeSlotWithToken(&host, nullptr, nullptr, std::chrono::seconds(1)));
  std::string token, err;
  ASSERT_TRUE(tokens.Token("box", nullptr, &token, &err));
  events.clear();
  tokens.Rejected(token);
  ASSERT_TRUE(tokens.Token("box", nullptr, &token, &err));
  EXPECT_EQ(token, "new-tok");
  EXPECT_EQ(events, (Events{"rejected kept-tok", "token box"}));
}

}  // namespace
}  // namespace envoy
