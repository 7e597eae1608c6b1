// SpoolAtStart: what a mailbox's spool holds when envoyd makes its session, before the service
// reports itself running. The listing (ListSpool, SessionControl.h) is read once; its counts go
// to the mailbox's gauges at once, so that the metrics, the status line and envoyctl agree from
// the first second instead of from the session's first run, and it tells whether the session
// has work waiting that should not wait for the first tick.
//
// Cost: that of ListSpool, linear in the files of the spool, no message text read whole.
// Threads: any; the metrics are atomics.
#pragma once

#include <cstdint>
#include <string>

namespace envoy {

class FileSystem;
class MailboxMetrics;

struct SpoolAtStart {
  uint64_t requests = 0;     // spooled or in hand: to be answered
  uint64_t set_aside = 0;
  uint64_t replies = 0;      // queued
  uint64_t replies_due = 0;  // of them, due at `now`
  bool WorkWaiting() const { return requests > 0 || replies_due > 0; }
};

// Lists the spool `directory` (a missing one is empty) and sets *found and the queued-reply,
// oldest-age, spooled and set-aside gauges of `metrics` (nullptr: none) from what could be
// read. false: the directory, or a file in it, cannot be read (*err says why; what could not
// be read is not counted).
bool ReadSpoolAtStart(const std::string& directory, int64_t now, FileSystem* fs,
                      MailboxMetrics* metrics, SpoolAtStart* found, std::string* err);

}  // namespace envoy
