// SessionQueue: the line of sessions that are due, in the order they became due, with a fair
// share of each mailbox server.
//
// Each session waits in the line of its server (its "host:port" key; an empty key has no share
// and no limit). Pop gives the session that has waited longest among those whose server has a
// slot free in the ServerShare, and takes that slot for it: a session whose server is at its cap
// keeps its place and holds nothing, and the sessions of other servers go past it. The slot is
// the caller's to give back (ServerShare::Release) when the session's conversation with the
// server has ended; then Released(key) lets that server's line move again. A server can be held
// back for a while
// (Hold: it refused because of its own limits); its sessions keep their places meanwhile.
//
// A session is pushed at most once at a time: the caller (the worker pool) keeps that rule; it
// is what makes a session that is due again while queued not queued twice. A session that is
// always due goes to the back of the line after each run, so it cannot starve the others.
//
// Cost: Push, Pop and Released O(log servers); memory O(sessions queued + servers).
//
// Threads: none of its own, and no lock: the worker pool calls it under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace envoy {

class ServerShare;

class SessionQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = size_t;

  // `share` (not owned, may be null: no caps) counts the servers' connections.
  explicit SessionQueue(ServerShare* share) : share_(share) {}

  void Push(Id id, const std::string& server);
  // The longest-waiting session whose server is neither held back at `now` nor at its cap; its
  // server's slot (when it has a key) is taken. false: none can start now.
  bool Pop(Clock::time_point now, Id* id, std::string* server);
  // A slot of `server` was given back.
  void Released(const std::string& server);
  // None of `server`'s sessions starts before `until`.
  void Hold(const std::string& server, Clock::time_point until);
  // The earliest end of a hold, when there is one.
  bool NextHoldEnd(Clock::time_point* when) const;
  // Empties every line; holds and counts are forgotten.
  void Clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Line {
    std::string server;
    std::deque<std::pair<uint64_t, Id>> waiting;  // (ticket, session), oldest first
    bool at_cap = false;                          // a Pop found no free slot; until Released
    Clock::time_point held_until{};
  };
  // Puts `line` among the ready ones when it has a session waiting and may start one.
  void Reconsider(Line* line, Clock::time_point now);
  Line* LineOf(const std::string& server);

  ServerShare* const share_;
  std::map<std::string, Line> lines_;
  // The lines that may start their first session now, by that session's ticket.
  std::set<std::pair<uint64_t, Line*>> ready_;
  // Lines held back, by the end of the hold.
  std::set<std::pair<Clock::time_point, Line*>> held_;
  uint64_t next_ticket_ = 0;
  size_t size_ = 0;
};

}  // namespace envoy
