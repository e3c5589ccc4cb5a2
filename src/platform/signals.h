// Requests from outside to stop (a console's Ctrl-C, the session or service manager ending the
// process, another program asking) and writes to a closed pipe, which must come back as errors
// rather than end the process.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/asio/signal_set.hpp>

namespace ovelis::platform {

// Writes to a closed socket or pipe fail with an error instead of ending the process.
void IgnoreBrokenPipe();

// Every stop request calls `fn` from then on, in a context where it may only set an atomic flag.
void OnStopRequest(void (*fn)());

// Adds the stop requests to `set`, which then reports them instead of OnStopRequest's function.
void AddStopRequests(boost::asio::signal_set& set);

// Asks process `pid` to stop the way its user or the system would: SIGTERM on Linux; on Windows,
// where a console event cannot be sent to one process alone, its stop event (StopEventName), which
// it has once it listens for stop requests. Not found (no_such_file_or_directory) when it does not.
std::error_code RequestStop(std::uint32_t pid);

// The named event a Windows process with stop requests watches: "Local\OvelisHelperStop-<pid>".
std::string StopEventName(std::uint32_t pid);

}  // namespace ovelis::platform
