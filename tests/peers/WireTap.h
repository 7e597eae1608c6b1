// WireTap: a TCP relay on 127.0.0.1 that keeps every byte a client sends to a server.
//
// Tests put it between a client and a real server to check what crossed the wire: connect the
// client to port(), and the tap relays each accepted connection to 127.0.0.1:target_port, one
// connection at a time, keeping what the client sent (ClientBytes) and what the server sent
// (ServerBytes). The destructor stops it and joins its thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace envoy::testing {

class WireTap {
 public:
  explicit WireTap(int target_port);
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  int port() const { return port_; }
  std::string ClientBytes();
  std::string ServerBytes();

 private:
  void Serve();
  void Relay(int client, int server);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string client_bytes_;
  std::string server_bytes_;
  std::thread thread_;
};

}  // namespace envoy::testing
