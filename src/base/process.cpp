/*
 * Wraps the platform's process calls. RunProcess refuses an empty program and an already fired
 * stop, links the stop to a wakeup the platform child run can watch, and runs the child to its
 * end. It then turns the child's result into one error, checked as time limit, stop, signal, then
 * exit status. PathDirs, FindProgram and StartDetached hand straight to the platform layer.
 */
#include "base/process.h"

#include <memory>

#include "platform/process.h"

namespace ovelis::base {

std::vector<std::string> PathDirs() { return platform::PathDirs(); }

std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  return platform::FindProgram(name, dirs);
}

Error StartDetached(const std::vector<std::string>& argv, bool newSession) {
  // An empty argv or an empty program name fails before anything is started.
  if (argv.empty() || argv[0].empty()) return Error::New("start: no program");
  if (auto ec = platform::StartDetachedChild(argv, newSession)) return Error::Wrap("start " + argv[0], Error::FromCode(ec));
  return {};
}

std::string FormatLimit(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 10000 gives "10s", 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

RunResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult r;
  if (argv.empty() || argv[0].empty()) {
    r.err = Error::New("start: no program");
    return r;
  }
  const std::string& prog = argv[0];
  if (opts.stop && opts.stop->Fired()) {
    r.err = Error::Wrap(prog, opts.stop->Err());
    return r;
  }
  platform::ChildOptions co;
  co.limit = opts.limit;
  co.maxOutput = opts.maxOutput;
  co.env = opts.env;
  // Held until return, so the wakeup stays hooked for the whole child run; a stop that fires after
  // the check above rings it at once.
  Stop::Registration reg;
  if (opts.stop) {
    co.cancel = std::make_shared<platform::Wakeup>();
    reg = opts.stop->OnFire([w = co.cancel] { w->Ring(); });
    co.cancelled = [s = opts.stop] { return s->Fired(); };
  }
  platform::ChildResult c = platform::RunChild(argv, co);
  if (!c.started) {
    r.err = Error::Wrap("start " + prog, Error::FromCode(c.startError));
    return r;
  }
  r.started = true;
  r.exitCode = c.exitCode;
  r.signal = c.signal;
  r.timedOut = c.timedOut;
  r.truncated = c.truncated;
  r.output = std::move(c.output);
  // The time limit is checked first, so a run killed at its limit reports the limit and not how
  // the child ended.
  if (r.timedOut) {
    r.err = Error::New(prog + ": timed out after " + FormatLimit(opts.limit));
  } else if (c.cancelled && opts.stop && opts.stop->Fired()) {
    r.err = Error::Wrap(prog, opts.stop->Err());
  } else if (r.signal != 0) {
    r.err = Error::New(prog + ": killed by signal " + std::to_string(r.signal));
  } else if (r.exitCode != 0) {
    r.err = Error::New(prog + ": exit status " + std::to_string(r.exitCode));
  }
  return r;
}

}  // namespace ovelis::base
