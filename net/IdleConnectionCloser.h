// IdleConnectionCloser: closes connections that their owners keep parked for a next exchange
// (EventSocket.h, Parking) once they have been idle too long.
//
// An owner that parks a connection to use it again (an HttpClient keeping its connection to a
// SOAP service between requests) hands it to the process's one closer with the moment it is to
// be closed and its server's key (Watch). At most a given number of connections of one key are
// kept idle: a Watch beyond that closes the one of that key watched longest, so the idle
// connections to a server stay few however many owners there are. Before it uses, closes or asks about the connection again, the owner takes
// it back (Unwatch); after that, the connection is the owner's alone, parked as it left it or
// closed by the closer (Parked() false). The closer only calls ClosePark(clean), which sends
// nothing but a TLS close_notify (so the TLS session stays resumable) and frees no slot: a
// parked connection that its owner keeps holds no slot of its server (ServerShare.h).
//
// Threads: every member may be called from any thread. The closer's own thread starts with the
// first Watch and ends when nothing is watched (so a process that keeps nothing runs none); it
// holds the closer's lock while it closes, so a connection is never closed under an owner that
// has taken it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace envoy {

class EventSocket;

class IdleConnectionCloser {
 public:
  // The process's closer (never destroyed, so that it outlives every owner).
  static IdleConnectionCloser& Get();

  // `connection` (parked, not owned) is closed at `deadline` unless taken back before; the
  // oldest watched connection of `key` is closed at once when more than `most_per_key` (at
  // least 1) of that key are watched.
  void Watch(EventSocket* connection, std::chrono::steady_clock::time_point deadline,
             const std::string& key, size_t most_per_key);
  // Takes `connection` back: after it, the closer never touches it. Harmless when not watched.
  void Unwatch(const EventSocket* connection);
  // How many connections are watched now (for tests).
  size_t Watched();

 private:
  IdleConnectionCloser() = default;
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::string key;
  };
  // Removes `it` from both tables; closes the connection when `close`.
  std::map<EventSocket*, Entry>::iterator Drop(std::map<EventSocket*, Entry>::iterator it,
                                                  bool close);

  std::map<EventSocket*, Entry> watched_;  // guarded by mutex_
  // The watched connections of each key, oldest first; guarded by mutex_.
  std::map<std::string, std::deque<EventSocket*>> by_key_;
  bool running_ = false;                                                   // guarded by mutex_
  // When the thread wakes next by itself; guarded by mutex_.
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::time_point::min();
};

}  // namespace envoy
