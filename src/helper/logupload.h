// The diagnostics bundle: the service's log files in one text document, posted to the signaling
// host's log endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace ovelis::helper {

inline constexpr std::size_t kMaxLogBundle = 15 * 1024 * 1024;
inline constexpr char kTruncatedMarker[] = "[... truncated to last 15MB ...]\n";

// The signaling token for a device id (the signaling client's own).
using SignalingTokenFn = std::function<std::string(const std::string& deviceID)>;

struct LogUploadOptions {
  std::size_t maxBundle = kMaxLogBundle;
  std::size_t maxAnswer = 4096;
  std::string caFile;  // trusted CAs instead of the system's
};

// The log endpoint of the signaling host: ws -> http, wss -> https, path "/logs", no query.
base::Result<std::string> logsEndpoint(const std::string& signalingURL);

// Builds the bundle. Only the last maxBundle bytes are kept, behind the marker line; files are
// opened without following symlinks and only as much of their tail is read as can be kept.
base::Result<std::string> collectHelperLogs(const std::string& dataDir, const std::string& note,
                                            std::size_t maxBundle = kMaxLogBundle);

std::string newestCrashLog(const std::string& logsDir);
std::vector<std::string> pluginLogFiles(const std::string& dir);

// Collects and posts the bundle; the answer's "stored" text. The stop bounds the request.
base::Result<std::string> uploadHelperLogs(const base::Stop& ctx, const std::string& dataDir,
                                           const std::string& signalingURL, const std::string& deviceID,
                                           const std::string& note, const SignalingTokenFn& token,
                                           const LogUploadOptions& opts = {});

}  // namespace ovelis::helper
