// RunTransitions: the one way the POP3 and SMTP conversations run their state machines.
//
// A conversation is a table of (state, event) -> (action, next state). For an event, the row of
// the current state is looked up; no row means the event is ignored and the machine stops.
// Otherwise the action runs, the state becomes the row's next state, and the event the action
// produced, if any (anything but Event::kNone), is handled at once in the new state.
//
// Runs on the caller's thread; the client holds its lock around it.
#pragma once

#include <cstddef>

namespace envoy {

template <typename Owner, typename Transition, size_t N, typename State, typename Event>
void RunTransitions(Owner* owner, const Transition (&table)[N], State* state, Event event) {
  while (event != Event::kNone) {
    const Transition* found = nullptr;
    for (const Transition& row : table) {
      if (row.state == *state && row.event == event) {
        found = &row;
        break;
      }
    }
    if (found == nullptr) return;
    Event produced = (owner->*found->action)();
    *state = found->next;
    event = produced;
  }
}

}  // namespace envoy
