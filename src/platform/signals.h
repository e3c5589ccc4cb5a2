// Requests from outside to stop (a console's Ctrl-C, the session or service manager ending the
// process) and writes to a closed pipe, which must come back as errors rather than end the process.
#pragma once

#include <boost/asio/signal_set.hpp>

namespace ovelis::platform {

// Writes to a closed socket or pipe fail with an error instead of ending the process.
void IgnoreBrokenPipe();

// Every stop request calls `fn` from then on, in a context where it may only set an atomic flag.
void OnStopRequest(void (*fn)());

// Adds the stop requests to `set`, which then reports them instead of OnStopRequest's function.
void AddStopRequests(boost::asio::signal_set& set);

}  // namespace ovelis::platform
