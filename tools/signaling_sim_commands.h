// The command language of ovelis-signaling-sim, read from standard input and from scripts: one
// command a line, parsed apart from running it so that a script is checked before it starts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/signaling_sim.h"

namespace ovelis::tools {

struct SimCommand {
  enum class Kind { none, help, clients, message, oversize, silence, drop, wait, waitClient, quit };
  Kind kind = Kind::none;  // none: a blank line or a comment
  std::string client;      // a client id, a tool name or "all"
  std::string text;        // the message to send (Kind::message)
  std::size_t bytes = 0;   // Kind::oversize
  double seconds = 0;      // Kind::wait, Kind::waitClient
};

// Scripts wait at most this long in one command.
inline constexpr double kMaxWaitSeconds = 600;

extern const char kSimCommandHelp[];

// One line; the error says what is wrong and, for a known command, how it is written.
base::Result<SimCommand> ParseSimCommand(const std::string& line);

// The open clients `which` names: its id, the newest client registered for it as a tool, or all
// open ones for "all". An error when none is.
base::Result<std::vector<int>> ResolveSimClients(const SignalingSim& sim, const std::string& which);

// Runs a command that acts on clients (clients, message, oversize, silence, drop); `out` takes
// each line it prints. The others are the caller's.
base::Error RunSimCommand(SignalingSim& sim, const SimCommand& cmd, const std::function<void(const std::string&)>& out);

// One line of standard output for a received message or a client's state.
std::string SimMessageLine(const SignalingSim::Received& r, const std::string& tool);
std::string SimClientLine(const SignalingSim::Client& c);

}  // namespace ovelis::tools
