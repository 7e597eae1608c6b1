// SessionQueue: the line of sessions that are due, in two classes, with a fair share of each
// mailbox server.
//
// Each session waits in the line of its server (its "host:port" key; an empty key has no share
// and no limit). Pop gives a session whose server has a slot free in the ServerShare, and takes
// that slot for it: a session whose server is at its cap keeps its place and holds nothing, and
// the sessions of other servers go past it. The slot is the caller's to give back
// (ServerShare::Release) when the session's conversation with the server has ended; then
// Released(key) lets that server's line move again. A server can be held back for a while
// (Hold: it refused because of its own limits); its sessions keep their places meanwhile.
//
// Two classes of work wait: prompt (someone waits for it: a pushed request, an administrator's
// order) and routine (the polls of the timer). Pop gives the prompt session that has waited
// longest, else the routine one that has, among those that can start; but after
// kPromptStartsInARow prompt starts while a routine session could have started, the next start
// is the routine one's. So a wake-up waits for a worker and its server's slot, not behind every
// poll that is due, and the polls still get one start in kPromptStartsInARow + 1 however much
// prompt work comes: none waits for ever. Promote moves a waiting routine session among the
// prompt ones (an order for a mailbox whose poll is already in line).
//
// A session is pushed at most once at a time: the caller (the worker pool) keeps that rule; it
// is what makes a session that is due again while queued not queued twice. A session that is
// always due goes to the back of its class's line after each run, so it cannot starve the
// others of that class.
//
// Cost: Push, Pop, Promote and Released O(log sessions queued); memory O(sessions queued +
// servers).
//
// Threads: none of its own, and no lock: the worker pool calls it under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace envoy {

class ServerShare;

enum class Priority { kRoutine, kPrompt };

// How many prompt sessions may start one after the other while routine ones could start.
inline constexpr unsigned kPromptStartsInARow = 3;

class SessionQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = size_t;

  // `share` (not owned, may be null: no caps) counts the servers' connections.
  explicit SessionQueue(ServerShare* share) : share_(share) {}

  void Push(Id id, const std::string& server, Priority priority = Priority::kRoutine);
  // The next session (see above) whose server is neither held back at `now` nor at its cap; its
  // server's slot (when it has a key) is taken, and *priority (may be null) says the class it
  // waited in. With `prompt_only`, routine sessions are passed over (a worker kept for prompt
  // work). false: none can start now.
  bool Pop(Clock::time_point now, Id* id, std::string* server, Priority* priority = nullptr,
           bool prompt_only = false);
  // `id`, waiting as routine, waits as prompt from now on, behind the prompt sessions already
  // waiting. Nothing when it is not waiting or is prompt already.
  void Promote(Id id);
  // A slot of `server` was given back.
  void Released(const std::string& server);
  // None of `server`'s sessions starts before `until`.
  void Hold(const std::string& server, Clock::time_point until);
  // The earliest end of a hold, when there is one.
  bool NextHoldEnd(Clock::time_point* when) const;
  // Empties every line; holds, counts and the run of prompt starts are forgotten.
  void Clear();

  size_t size() const { return places_.size(); }
  // Of them, those waiting as prompt.
  size_t prompt_size() const { return prompt_size_; }
  bool empty() const { return places_.empty(); }

 private:
  using Waiting = std::map<uint64_t, Id>;  // ticket -> session, oldest first
  struct Line {
    std::string server;
    Waiting prompt;
    Waiting routine;
    bool at_cap = false;  // a Pop found no free slot; until Released
    bool held = false;    // in held_, until a Pop at or after held_until
    Clock::time_point held_until{};
  };
  struct Place {
    Line* line;
    uint64_t ticket;
    Priority priority;
  };
  // Puts `line` among the ready ones of each class it has a session waiting in, when it may
  // start one; Unready takes it out of both.
  void Reconsider(Line* line);
  void Unready(Line* line);
  Line* LineOf(const std::string& server);

  ServerShare* const share_;
  std::map<std::string, Line> lines_;
  std::unordered_map<Id, Place> places_;
  // The lines that may start a session now, by the ticket of their first one of each class.
  std::set<std::pair<uint64_t, Line*>> ready_prompt_;
  std::set<std::pair<uint64_t, Line*>> ready_routine_;
  // Lines held back, by the end of the hold.
  std::set<std::pair<Clock::time_point, Line*>> held_;
  uint64_t next_ticket_ = 0;
  size_t prompt_size_ = 0;
  // Prompt starts since the last routine one, counted while a routine one could start.
  unsigned prompt_streak_ = 0;
};

}  // namespace envoy
