// ovelis-signaling-sim: a stand-in for the vendor's signaling server. The service connects to it
// (-signaling-url ws://ADDR:PORT/ws), and commands typed on standard input or read from a script
// send it requests, relay messages and abuse; every message received is printed as a JSON line.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "signaling/jwt.h"
#include "tools/flags.h"
#include "tools/signaling_sim.h"
#include "tools/signaling_sim_commands.h"
#include "platform/console.h"
#include "platform/signals.h"

using namespace ovelis;

namespace {

// Set by the stop-request handler; waitFor and both command loops poll it so an interrupt ends a
// wait or the program.
std::atomic<bool> g_stop{false};
// Shared by printOut and printErr, which run on the main thread and inside the simulator's
// callbacks, so lines from different threads stay whole.
std::mutex g_outMu;

// Printed together with the command help on -h, -help or a bad command line.
const char* kUsage =
    "usage: ovelis-signaling-sim [options]\n"
    "  -listen ADDR:PORT  where to accept the service's connections (default 127.0.0.1:8787; port 0\n"
    "                     takes any free one); prints \"listening on ADDR:PORT\" once bound\n"
    "  -key-file PATH     the 24-byte signing key of the tokens (default: $OVELIS_SIGNALING_KEY;\n"
    "                     with neither, any token is accepted)\n"
    "  -script FILE       run the commands in FILE first, then those on standard input\n"
    "Standard output: one JSON line per message received and per client connected or closed.\n"
    "Standard error: the log (one line per connection and per message in either direction).\n"
    "exit codes: 0 after quit or an interrupt, 1 when it cannot listen, 2 bad command line or script\n"
    "\n";

void printOut(const std::string& line) {
  std::lock_guard l(g_outMu);
  // Flushed after every line so a program reading the pipe sees each JSON line at once.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printErr(const std::string& line) {
  std::lock_guard l(g_outMu);
  std::fputs((line + "\n").c_str(), stderr);
}

// Sleeps up to `seconds`, or until `done` holds or an interrupt; true when `done` held.
bool waitFor(double seconds, const std::function<bool()>& done) {
  // The deadline is fixed once. `done` is checked before the stop flag, so a condition that
  // already holds returns true even after an interrupt; with 0 seconds, done is checked exactly
  // once.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done && done()) return true;
    if (g_stop || std::chrono::steady_clock::now() >= end) return false;
    // Polling every 20 ms, so a wait may overrun its time by about that much.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// False once the command asks to quit.
bool execute(tools::SignalingSim& sim, const tools::SimCommand& cmd, bool fromScript, const std::string& where) {
  using K = tools::SimCommand::Kind;
  // `where` is "FILE:LINE: " for script lines and empty for standard input.
  auto fail = [&](const std::string& text) { printErr(where + "error: " + text); };
  switch (cmd.kind) {
    case K::none: return true;
    case K::quit: return false;
    case K::help: printErr(tools::kSimCommandHelp); return true;
    case K::wait:
      // From standard input a wait is refused, since typing already sets the pace.
      if (!fromScript) fail("wait is for scripts");
      else waitFor(cmd.seconds, {});
      return true;
    case K::waitClient:
      // Passes as soon as ResolveSimClients finds the named client without error; an interrupt
      // ends the wait with no failure message.
      if (!waitFor(cmd.seconds, [&] { return !tools::ResolveSimClients(sim, cmd.client).err; }) && !g_stop)
        fail("no open client \"" + cmd.client + "\" within " + std::to_string(static_cast<int>(cmd.seconds)) + " s");
      return true;
    default:
      // Every other kind goes to RunSimCommand, which prints its output through printOut; an error
      // is reported but never stops the run.
      if (auto err = tools::RunSimCommand(sim, cmd, printOut)) fail(err.Text());
      return true;
  }
}

// The key from -key-file, else from the environment; the texts never show it.
base::Result<std::string> loadKey(const tools::Flags& flags) {
  // Presence decides, so -key-file with an empty value is still read as a path rather than falling
  // back to the environment.
  if (flags.values.count("key-file")) {
    auto path = flags.Get("key-file");
    auto data = base::ReadFile(path);
    if (data.err) return base::Error::Wrap("-key-file", data.err);
    // An editor's line end is not part of the key.
    if (!data.value.empty() && data.value.back() == '\n') data.value.pop_back();
    if (!data.value.empty() && data.value.back() == '\r') data.value.pop_back();
    if (data.value.empty()) return base::Error::New("-key-file " + path + " is empty");
    auto key = signaling::SigningKeyFrom(data.value.c_str(), "");
    if (key.err) return base::Error::Wrap("-key-file " + path, key.err);
    return key;
  }
  // Without -key-file the environment variable decides; an empty key here makes main warn and
  // accept any token.
  auto key = signaling::SigningKeyFrom(std::getenv("OVELIS_SIGNALING_KEY"), "");
  if (key.err) return base::Error::Wrap("OVELIS_SIGNALING_KEY", key.err);
  return key;
}

// One parsed script command with its "FILE:LINE: " prefix for error messages.
struct scriptLine {
  tools::SimCommand cmd;
  std::string where;  // "FILE:LINE: "
};

}  // namespace

int main(int argc, char** argv) {
  // "h" and "help" are parsed as flags that take no value.
  auto flags = tools::Flags::Parse(argc, argv, {"h", "help"});
  if (!flags.error.empty() || flags.Bool("h") || flags.Bool("help")) {
    if (!flags.error.empty()) std::fprintf(stderr, "%s\n", flags.error.c_str());
    std::fputs(kUsage, stderr);
    std::fputs(tools::kSimCommandHelp, stderr);
    return flags.error.empty() ? 0 : 2;
  }
  for (const auto& [name, value] : flags.values) {
    // Only listen, key-file and script are accepted; any other option exits 2.
    if (name != "listen" && name != "key-file" && name != "script") {
      std::fprintf(stderr, "unknown option -%s (-h lists them)\n", name.c_str());
      return 2;
    }
  }
  if (!flags.positional.empty()) {
    std::fprintf(stderr, "unexpected argument \"%s\" (-h lists the options)\n", flags.positional[0].c_str());
    return 2;
  }
  tools::SignalingSimOptions opts;
  opts.listen = flags.Get("listen", "127.0.0.1:8787");
  // Checked before anything binds, so a malformed address exits 2, not 1.
  if (auto err = tools::SignalingSim::CheckListen(opts.listen)) {
    std::fprintf(stderr, "-listen: %s\n", err.Text().c_str());
    return 2;
  }
  auto key = loadKey(flags);
  if (key.err) {
    std::fprintf(stderr, "%s\n", key.err.Text().c_str());
    return 2;
  }
  opts.key = key.value;
  if (opts.key.empty())
    std::fputs("warning: no signing key (-key-file or OVELIS_SIGNALING_KEY): accepting any token\n", stderr);

  // The whole script is checked before anything listens.
  std::vector<scriptLine> script;
  if (flags.values.count("script")) {
    auto path = flags.Get("script");
    auto text = base::ReadFile(path);
    if (text.err) {
      std::fprintf(stderr, "-script: %s\n", text.err.Text().c_str());
      return 2;
    }
    // Every line is parsed and every bad one printed before exiting 2, so one run shows all
    // errors.
    bool bad = false;
    std::size_t lineNo = 0, from = 0;
    // Splits on '\n'; a last line without a newline still counts, and a trailing newline adds no
    // empty line.
    while (from < text.value.size()) {
      auto nl = text.value.find('\n', from);
      std::string line = text.value.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      from = nl == std::string::npos ? text.value.size() : nl + 1;
      ++lineNo;
      std::string where = path + ":" + std::to_string(lineNo) + ": ";
      auto cmd = tools::ParseSimCommand(line);
      if (cmd.err) {
        std::fprintf(stderr, "%s%s\n", where.c_str(), cmd.err.Text().c_str());
        bad = true;
        continue;
      }
      script.push_back(scriptLine{cmd.value, where});
    }
    if (bad) return 2;
  }

  // The log goes to standard error, messages and client events to standard output.
  opts.log = printErr;
  tools::SignalingSim sim(opts);
  sim.OnMessage = [&sim](const tools::SignalingSim::Received& r) {
    auto clients = sim.Clients();
    // Client numbers count from 1, hence the index r.client - 1 into Clients().
    printOut(tools::SimMessageLine(r, clients[r.client - 1].tool));
  };
  sim.OnClient = [](const tools::SignalingSim::Client& c) { printOut(tools::SimClientLine(c)); };
  // A failed Start is the only case that exits 1.
  if (auto err = sim.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  // The host is the -listen text before its last colon; the port comes from sim.Port(), so with
  // port 0 the line shows the one actually bound.
  auto host = opts.listen.substr(0, opts.listen.rfind(':'));
  printOut("listening on " + host + ":" + std::to_string(sim.Port()));
  platform::OnStopRequest([] { g_stop = true; });
  platform::IgnoreBrokenPipe();

  // The script runs before standard input; quit in the script exits 0 without reading standard
  // input.
  for (const auto& s : script) {
    if (g_stop) return 0;
    if (!execute(sim, s.cmd, true, s.where)) return 0;
  }
  // Commands from standard input until it ends; the server goes on serving after that.
  std::string pending;
  bool inputOpen = true;
  // Once standard input has ended the loop only sleeps in 100 ms steps until an interrupt, so the
  // server keeps serving.
  while (!g_stop) {
    if (!inputOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const platform::NativeHandle in = platform::StdHandle(platform::StdStream::kIn);
    std::error_code ec;
    // The 100 ms wait lets g_stop be checked often; an error from the wait counts as input closed.
    if (!platform::WaitReadable(in, std::chrono::milliseconds(100), ec)) {
      if (ec) inputOpen = false;
      continue;
    }
    char buf[4096];
    std::size_t got = platform::ReadFrom(in, buf, sizeof buf, ec);
    // At end of input or on a read error, an unfinished last line gets a newline so it still runs.
    if (ec || got == 0) {
      inputOpen = false;
      if (pending.empty()) continue;
      pending += '\n';
    } else {
      pending.append(buf, got);
    }
    std::size_t nl;
    // Each complete line runs in turn; a partial line stays in pending until the next read
    // completes it.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto cmd = tools::ParseSimCommand(line);
      if (cmd.err) {
        printErr("error: " + cmd.err.Text());
        continue;
      }
      if (!execute(sim, cmd.value, false, "")) return 0;
    }
  }
  return 0;
}
