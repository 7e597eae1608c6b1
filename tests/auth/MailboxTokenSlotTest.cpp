// A mailbox's OAuth token is fetched outside its mail server's slot. Real Dovecot (POP3 and
// IMAP, its oauth2 passdb introspecting each token at a scripted endpoint, which so logs every
// login), envoyd's worker pool with one slot for the server, and two OAuth mailboxes whose
// tokens come from scripted token endpoints: the first mailbox's endpoint answers only once the
// second mailbox has logged in. The second login must come while the first token request is in
// hand; a session that fetched its token under the slot kept the second mailbox in line until
// the endpoint gave up waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ServiceMapEntry.h"
#include "net/OAuthTokenSource.h"
#include "net/ServerShare.h"
#include "net/testing/CapturingLogSink.h"
#include "net/testing/ScriptedServer.h"
#include "service/WorkerPool.h"
#include "session/MailboxSession.h"
#include "tests/peers/PeerProcess.h"

namespace envoy {
namespace {

using testing::CapturingLogSink;
using testing::PeerProcess;
using testing::ScratchDirectory;
using testing::ScriptedConnection;
using testing::ScriptedServer;

// What the peers saw, in the order they saw it. Any thread.
class EventLog {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Until `event` has been seen, at most `limit`. false: it was not.
  bool WaitFor(const std::string& event, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return Seen(event); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  bool Seen(const std::string& event) const {
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;  // guarded by mutex_
};

// One HTTP request: its head and its Content-Length body.
std::string ReadRequest(ScriptedConnection& c) {
  std::string request = c.ReadUntil("\r\n\r\n");
  const size_t at = request.find("Content-Length: ");
  if (at != std::string::npos) request += c.ReadExactly(std::stoul(request.substr(at + 16)));
  return request;
}

void SendJson(ScriptedConnection& c, const std::string& json) {
  c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json);
  c.Close();
}

// Dovecot's introspection endpoint: a token "tok-USER" is USER's, and each request is USER's
// login ("login USER").
ScriptedServer::Script Introspection(EventLog* log) {
  return [log](ScriptedConnection& c) {
    const std::string request = ReadRequest(c);
    const size_t at = request.find("token=tok-");
    const std::string user =
        at == std::string::npos ? "" : request.substr(at + 10, request.find('&', at) - at - 10);
    log->Add("login " + user);
    SendJson(c, "{\"active\":true,\"username\":\"" + user + "\"}");
  };
}

// The token endpoint of USER: logs the request ("token USER"), answers once `wait_for` has been
// logged (at most 20 s; *waited_out says whether it had to give up) with "tok-USER".
ScriptedServer::Script TokenEndpoint(EventLog* log, const std::string& user,
                                     const std::string& wait_for, bool* waited_out) {
  return [=](ScriptedConnection& c) {
    ReadRequest(c);
    log->Add("token " + user);
    if (!wait_for.empty()) *waited_out = !log->WaitFor(wait_for, std::chrono::seconds(20));
    SendJson(
        c, "{\"access_token\":\"tok-" + user + "\",\"token_type\":\"Bearer\",\"expires_in\":3600}");
  };
}

std::string Joined(EventLog& log) {
  std::string text;
  for (const std::string& event : log.Events()) text += event + "; ";
  return text;
}

std::string ReadPort(const std::string& path) {
  std::ifstream in(path);
  std::string port;
  in >> port;
  return port;
}

TEST(MailboxTokenSlotTest, AMailboxsTokenRequestHoldsNoSlotOfItsServer) {
  ScratchDirectory scratch;
  CapturingLogSink log_sink;
  EventLog events;
  ScriptedServer introspection(Introspection(&events), 4);
  PeerProcess dovecot;
  std::string error;
  ASSERT_TRUE(dovecot.Start(
      "dovecot_peer.py", scratch.path() + "/dovecot",
      {"--imap",
       "--oauth2=http://127.0.0.1:" + std::to_string(introspection.port()) + "/introspect",
       "alice:unused", "bob:unused"},
      &error))
      << error;
  const std::string imap_port = ReadPort(scratch.path() + "/dovecot/imap.port");
  ASSERT_FALSE(imap_port.empty());

  struct Case {
    const char* why;
    std::string host;
    std::string port;
  };
  const std::vector<Case> cases = {
      {.why = "POP3", .host = "127.0.0.1", .port = std::to_string(dovecot.port())},
      {.why = "IMAP", .host = "imap://127.0.0.1", .port = imap_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    events.Clear();
    bool alice_waited_out = false;
    bool unused = false;
    // Alice's token comes only after Bob's login; Bob's at once.
    ScriptedServer alice_tokens(TokenEndpoint(&events, "alice", "login bob", &alice_waited_out));
    ScriptedServer bob_tokens(TokenEndpoint(&events, "bob", "", &unused));
    std::vector<std::unique_ptr<MailboxSession>> sessions;
    for (const auto& [user, endpoint] :
         {std::pair<std::string, ScriptedServer*>{"alice", &alice_tokens}, {"bob", &bob_tokens}}) {
      ServiceMapEntry entry;
      entry.PopServerHost = c.host;
      entry.PopServerPort = c.port;
      entry.MailboxName = user;
      entry.ClearPassword = "unused";
      entry.SoapServiceUrl = "http://127.0.0.1:1/soap";
      entry.SmtpClientHostName = "gateway.example";
      entry.SmtpClientAddress = user + "@gateway.example";
      entry.LogFilePath = scratch.path() + "/" + user + ".log";
      OAuthClientSettings client;
      client.token_url = "http://127.0.0.1:" + std::to_string(endpoint->port()) + "/token";
      client.client_id = "envoy-" + user;
      client.client_secret = user + "-client-s3cret";
      OAuthTokenSourceOptions token_options;
      token_options.timeout_ms = 30000;  // longer than the endpoint's wait
      SessionOptions options;
      options.mailbox_sign_in = {
          std::make_shared<OAuthTokenSource>(user, client, std::move(token_options)), ""};
      PipelineServices services;
      services.filter_store_path = scratch.path() + "/registry.db";
      sessions.push_back(std::make_unique<MailboxSession>(
          entry, scratch.path() + "/spool-" + c.why + "-" + user, services, options));
    }
    {
      WorkerPool::Options pool_options;
      pool_options.workers = 2;
      pool_options.share = std::make_shared<ServerShare>(1);
      bool started = false;
      WorkerPool pool(std::move(pool_options), &started, &error);
      ASSERT_TRUE(started) << error;
      // However the case ends, no step runs when the sessions are deleted.
      struct StopFirst {
        WorkerPool* pool;
        std::vector<std::unique_ptr<MailboxSession>>* sessions;
        ~StopFirst() {
          pool->StopStarting();
          for (auto& session : *sessions) session->Abandon();
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!pool->RunningSessions().empty() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      } stop_first{&pool, &sessions};
      // Alice first in the line (an IMAP session runs as it is added).
      pool.Add(sessions[0].get(), "alice", "127.0.0.1");
      pool.Add(sessions[1].get(), "bob", "127.0.0.1");
      pool.Tick();
      ASSERT_TRUE(events.WaitFor("login alice", std::chrono::seconds(40))) << Joined(events);
      alice_tokens.Join();
      ASSERT_TRUE(events.WaitFor("login bob", std::chrono::seconds(40))) << Joined(events);
    }
    std::vector<std::string> logins;
    for (const std::string& event : events.Events()) {
      if (event.starts_with("login ")) logins.push_back(event);
    }
    EXPECT_FALSE(alice_waited_out) << "Bob's login waited for Alice's token";
    EXPECT_EQ(logins, (std::vector<std::string>{"login bob", "login alice"})) << Joined(events);
    for (const std::string& text : log_sink.Texts()) ADD_FAILURE() << text;
  }
}

}  // namespace
}  // namespace envoy
