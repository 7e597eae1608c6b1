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

void SessionQueue::Reconsider(Line* line) {
  if (line->at_cap || line->held) return;
  if (!line->prompt.empty()) ready_prompt_.emplace(line->prompt.begin()->first, line);
  if (!line->routine.empty()) ready_routine_.emplace(line->routine.begin()->first, line);
}

void SessionQueue::Unready(Line* line) {
  if (!line->prompt.empty()) ready_prompt_.erase({line->prompt.begin()->first, line});
  if (!line->routine.empty()) ready_routine_.erase({line->routine.begin()->first, line});
}

void SessionQueue::Push(Id id, const std::string& server, Priority priority) {
  Line* line = LineOf(server);
  const uint64_t ticket = next_ticket_++;
  Waiting& waiting = priority == Priority::kPrompt ? line->prompt : line->routine;
  waiting.emplace_hint(waiting.end(), ticket, id);
  places_[id] = Place{line, ticket, priority};
  if (priority == Priority::kPrompt) ++prompt_size_;
  // The newest ticket is the first of its class only when the class was empty; otherwise the
  // line's place among the ready ones is unchanged.
  Reconsider(line);
}

void SessionQueue::Promote(Id id) {
  auto it = places_.find(id);
  if (it == places_.end() || it->second.priority == Priority::kPrompt) return;
  Place& place = it->second;
  Line* line = place.line;
  Unready(line);
  line->routine.erase(place.ticket);
  place.ticket = next_ticket_++;
  place.priority = Priority::kPrompt;
  ++prompt_size_;
  line->prompt.emplace_hint(line->prompt.end(), place.ticket, id);
  Reconsider(line);
}

bool SessionQueue::Pop(Clock::time_point now, Id* id, std::string* server, Priority* priority,
                       bool prompt_only) {
  while (!held_.empty() && held_.begin()->first <= now) {
    Line* line = held_.begin()->second;
    held_.erase(held_.begin());
    line->held = false;
    Reconsider(line);
  }
  for (;;) {
    const bool routine_ready = !ready_routine_.empty();
    const bool prompt_first =
        prompt_only || prompt_streak_ < kPromptStartsInARow || !routine_ready;
    std::set<std::pair<uint64_t, Line*>>* ready =
        prompt_first ? (ready_prompt_.empty() && !prompt_only ? &ready_routine_ : &ready_prompt_)
                     : &ready_routine_;
    if (ready->empty()) return false;
    Line* line = ready->begin()->second;
    Unready(line);
    if (!line->server.empty() && share_ != nullptr && !share_->TryAcquire(line->server)) {
      line->at_cap = true;  // back among the ready ones when a slot is given back
      continue;
    }
    const Priority taken = ready == &ready_prompt_ ? Priority::kPrompt : Priority::kRoutine;
    Waiting& waiting = taken == Priority::kPrompt ? line->prompt : line->routine;
    *id = waiting.begin()->second;
    *server = line->server;
    if (priority != nullptr) *priority = taken;
    waiting.erase(waiting.begin());
    places_.erase(*id);
    if (taken == Priority::kPrompt) --prompt_size_;
    if (taken == Priority::kRoutine) {
      prompt_streak_ = 0;
    } else if (routine_ready && !prompt_only) {
      ++prompt_streak_;
    }
    Reconsider(line);
    return true;
  }
}

void SessionQueue::Released(const std::string& server) {
  auto it = lines_.find(server);
  if (it == lines_.end() || !it->second.at_cap) return;
  it->second.at_cap = false;
  Reconsider(&it->second);
}

void SessionQueue::Hold(const std::string& server, Clock::time_point until) {
  Line* line = LineOf(server);
  Unready(line);
  if (line->held) held_.erase({line->held_until, line});
  line->held = true;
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
  places_.clear();
  ready_prompt_.clear();
  ready_routine_.clear();
  held_.clear();
  prompt_streak_ = 0;
  prompt_size_ = 0;
}

}  // namespace envoy
