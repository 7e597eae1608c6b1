// DefaultSessionFactory: the SessionFactory envoyd runs with.
//
// It makes the mailbox session for each enabled entry. The function returns a new factory
// each call; the factory itself may be called only on the run thread (like the sessions it
// makes).
#pragma once

#include "session/PolledSession.h"

namespace envoy {

SessionFactory DefaultSessionFactory();

}  // namespace envoy
