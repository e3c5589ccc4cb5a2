// A stand-in for the vendor's signaling server: accepts the service's WebSocket connections on
// /ws?token=..., checks the token when it has the key, records every client and every message,
// and sends whatever a test or a developer asks for, abuse included (oversized messages, a
// client it stops reading from, a dropped connection).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ovelis::tools {

struct SignalingSimOptions {
  std::string listen = "127.0.0.1:0";  // ADDR:PORT, an IPv6 address in brackets
  std::string key;                     // the tokens' signing key; empty accepts any token
  // One line per connection, refusal and message received or sent; called on the simulator's
  // thread or the sender's, never under the simulator's lock.
  std::function<void(const std::string& line)> log;
};

class SignalingSim {
 public:
  struct Client {
    int id = 0;
    std::string subject;  // the token's "sub"; "" when no token came or (without a key) it did not parse
    std::string target;   // the upgrade's path and query
    std::string tool;     // from its last register_plugin, "" before
    bool open = false;
    bool silenced = false;  // Silence: nothing read from it or written to it any more
  };
  struct Received {
    int client = 0;
    std::string type;  // "" when the message is not a JSON object with a string "type"
    nlohmann::json payload;  // null when absent
    bool hasPayload = false;
    std::string raw;
    bool binary = false;
  };

  explicit SignalingSim(SignalingSimOptions opts);
  // Drops every connection and stops the thread.
  ~SignalingSim();
  SignalingSim(const SignalingSim&) = delete;
  SignalingSim& operator=(const SignalingSim&) = delete;

  // Binds and starts serving on a thread of its own.
  base::Error Start();
  // Whether `listen` is an address Start can take (ADDR:PORT).
  static base::Error CheckListen(const std::string& listen);
  int Port() const;

  // Called on the simulator's thread, outside its lock: a client connected or closed (with its
  // state after the change), a message arrived. Set before Start.
  std::function<void(const Client&)> OnClient;
  std::function<void(const Received&)> OnMessage;

  // Every client ever accepted, in order; ids count from 1.
  std::vector<Client> Clients() const;
  // Every message received, in order of arrival.
  std::vector<Received> Messages() const;
  std::size_t Accepted() const;
  // Upgrades refused: a path other than /ws, a missing or bad token (with a key), not an upgrade.
  std::size_t Refused() const;

  // Queues one text message; false when the client is not open (or silenced). Messages to one
  // client go out in call order.
  bool Send(int client, const std::string& text);
  // {"type":type,"payload":payload}; a null payload leaves the key out.
  bool SendMessage(int client, const std::string& type, const nlohmann::json& payload);
  // The newest open client whose last register_plugin named `tool`; 0 when none.
  int ClientForTool(const std::string& tool) const;

  // A text message of `bytes` bytes, beyond what a client is meant to accept.
  bool SendOversized(int client, std::size_t bytes);
  // Stops reading from the client, so that its WebSocket pings get no pong either, and returns
  // once the read has ended (at most 10 s; never call it from OnClient or OnMessage); the TCP
  // connection stays open until Drop or the end of the simulator.
  bool Silence(int client);
  // Closes the connection at once, without a closing handshake.
  bool Drop(int client);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovelis::tools
