/*
 * Keeps one line per server key and files it in at most one of two ordered sets: ready_, by the
 * ticket of its first session, or held_, by the end of its hold. A line at its cap is in neither
 * unless it is also held. Push and Released put a line into ready_, Hold moves it to held_, and
 * Pop first brings back lines whose hold has ended, then serves the lowest ticket. The set keys
 * are rebuilt from the line's fields, so a line must leave its set before its first session or
 * held_until changes.
 */
#include "service/SessionQueue.h"

#include "net/ServerShare.h"

namespace envoy {

// The pointer stays valid until Clear, because std::map does not move its nodes when others are
// added.
SessionQueue::Line* SessionQueue::LineOf(const std::string& server) {
  auto [it, made] = lines_.try_emplace(server);
  if (made) it->second.server = server;
  return &it->second;
}

void SessionQueue::Reconsider(Line* line, Clock::time_point now) {
  if (line->waiting.empty() || line->at_cap) return;
  if (line->held_until > now) return;
  ready_.emplace(line->waiting.front().first, line);
}

void SessionQueue::Push(Id id, const std::string& server) {
  Line* line = LineOf(server);
  const bool was_empty = line->waiting.empty();
  line->waiting.emplace_back(next_ticket_++, id);
  ++size_;
  // A line already waiting is among the ready ones by its first session, or is held or at its
  // cap; a new last session changes none of that.
  if (was_empty && !line->at_cap && held_.count({line->held_until, line}) == 0) {
    ready_.emplace(line->waiting.front().first, line);
  }
}

bool SessionQueue::Pop(Clock::time_point now, Id* id, std::string* server) {
  while (!held_.empty() && held_.begin()->first <= now) {
    Line* line = held_.begin()->second;
    held_.erase(held_.begin());
    Reconsider(line, now);
  }
  while (!ready_.empty()) {
    Line* line = ready_.begin()->second;
    ready_.erase(ready_.begin());
    if (!line->server.empty() && share_ != nullptr && !share_->TryAcquire(line->server)) {
      line->at_cap = true;  // back among the ready ones when a slot is given back
      continue;
    }
    *id = line->waiting.front().second;
    *server = line->server;
    line->waiting.pop_front();
    --size_;
    Reconsider(line, now);
    return true;
  }
  return false;
}

void SessionQueue::Released(const std::string& server) {
  auto it = lines_.find(server);
  if (it == lines_.end() || !it->second.at_cap) return;
  Line* line = &it->second;
  line->at_cap = false;
  if (held_.count({line->held_until, line}) != 0) return;
  if (!line->waiting.empty()) ready_.emplace(line->waiting.front().first, line);
}

void SessionQueue::Hold(const std::string& server, Clock::time_point until) {
  Line* line = LineOf(server);
  // The new end replaces the old one even when it is earlier; erasing a hold that is not there
  // does nothing.
  held_.erase({line->held_until, line});
  if (!line->waiting.empty()) ready_.erase({line->waiting.front().first, line});
  line->held_until = until;
  held_.emplace(until, line);
}

bool SessionQueue::NextHoldEnd(Clock::time_point* when) const {
  if (held_.empty()) return false;
  *when = held_.begin()->first;
  return true;
}

void SessionQueue::Clear() {
  lines_.clear();
  ready_.clear();
  held_.clear();
  size_ = 0;
}

}  // namespace envoy
