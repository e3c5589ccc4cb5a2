/*
 * Builds and uploads the diagnostics bundle. logsEndpoint turns the signaling URL into its HTTP
 * log endpoint. collectHelperLogs gathers the helper's current and rotated logs, the newest crash
 * log and the plug-in logs (each rotated file before its current one). It reads only each file's
 * tail and concatenates them under header lines into a tailBuffer capped at maxBundle.
 * uploadHelperLogs posts that text with a token in the query and turns the reply into the stored
 * name or an error.
 */
#include "helper/logupload.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "apiclient/http.h"
#include "base/fs.h"
#include "base/json_fields.h"
#include "lifecycle/paths.h"
#include "platform/files.h"

namespace ovelis::helper {

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names of the regular files in a folder (symlinks and folders left out); empty when unreadable.
std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<platform::DirEntry> entries;
  // A listing error yields an empty list rather than a failure.
  if (platform::ListDir(dir, entries)) return out;
  for (auto& e : entries) {
    if (e.kind == platform::FileKind::kUnknown || e.kind == platform::FileKind::kDirectory) continue;
    out.push_back(std::move(e.name));
  }
  // Sorting by name makes the bundle order stable, and newestCrashLog relies on the names' lexical
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

struct fileTail {
  std::string bytes;
  bool empty = true;          // the whole file is empty
  bool endsWithLF = false;    // its last byte is a line feed
};

// At most the last `max` bytes of a regular file; nullopt when it cannot be read. Symlinks are
// refused (O_NOFOLLOW) and so is anything that is not a regular file (a FIFO would block).
std::optional<fileTail> readTail(const std::string& path, std::size_t max) {
  platform::OpenOptions opts;
  // Non-blocking open keeps a FIFO from hanging the open before its kind is checked.
  opts.read = opts.noFollow = opts.nonBlocking = true;
  std::error_code ec;
  platform::File f = platform::File::Open(path, opts, ec);
  if (ec) return std::nullopt;
  platform::FileInfo st;
  if (f.Info(st) || st.kind != platform::FileKind::kRegular) return std::nullopt;
  auto size = static_cast<std::size_t>(st.size);
  std::size_t n = std::min(size, max);
  fileTail t;
  t.bytes.resize(n);
  std::size_t got = 0;
  // For example, a 20 MB file with max 15 MB gives n = 15 MB read from offset 5 MB.
  const std::uint64_t from = size - n;
  while (got < n) {
    std::size_t r = f.ReadAt(t.bytes.data() + got, n - got, from + got, ec);
    if (ec) return std::nullopt;
    // A file that shrank keeps only the bytes read so far.
    if (r == 0) break;  // shrank while being read
    got += r;
  }
  t.bytes.resize(got);
  t.empty = got == 0;  // also a file that shrank to nothing while being read
  t.endsWithLF = !t.bytes.empty() && t.bytes.back() == '\n';
  return t;
}

// Appends to a buffer that keeps only its last `cap` bytes (and remembers dropping any).
class tailBuffer {
 public:
  explicit tailBuffer(std::size_t cap) : cap_(cap) {}
  void append(std::string_view s) {
    buf_.append(s);
    // Trimming waits until the buffer exceeds twice the cap plus 4096 bytes, so the front is
    // erased now and then rather than on every append.
    if (buf_.size() > 2 * cap_ + 4096) trim();
  }
  std::string finish() {
    trim();
    if (!dropped_) return std::move(buf_);
    // The marker is added after the cut, so the result can exceed the cap by the marker's length.
    std::string out = kTruncatedMarker;
    out += buf_;
    return out;
  }

 private:
  void trim() {
    if (buf_.size() <= cap_) return;
    // Keeps the last cap bytes; dropped_ stays set once anything is cut.
    buf_.erase(0, buf_.size() - cap_);
    dropped_ = true;
  }
  std::size_t cap_;
  std::string buf_;
  bool dropped_ = false;
};

}  // namespace

base::Result<std::string> logsEndpoint(const std::string& signalingURL) {
  if (signalingURL.empty()) return base::Error::New("signaling URL not configured");
  // parse_uri_reference also accepts relative references.
  auto parsed = boost::urls::parse_uri_reference(signalingURL);
  if (!parsed) return base::Error::New("parse \"" + signalingURL + "\": " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (u.scheme() == "ws") u.set_scheme("http");
  else if (u.scheme() == "wss") u.set_scheme("https");
  u.set_path("/logs");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string newestCrashLog(const std::string& logsDir) {
  std::string best;
  for (const auto& name : fileNames(logsDir)) {
    // With crash-YYYYMMDD-HHMMSS.log names, the greatest name is the newest file.
    if (name.rfind("crash-", 0) == 0 && endsWith(name, ".log") && name > best) best = name;
  }
  return best.empty() ? "" : base::JoinPath(logsDir, best);
}

std::vector<std::string> pluginLogFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : fileNames(dir)) {
    if (!endsWith(name, ".log")) continue;
    std::string rotated = base::JoinPath(dir, name + ".1");
    // The ".1" file is added only if it exists, checked without following a link, and comes first
    // so the older text leads.
    if (platform::FileInfo st; !platform::Stat(rotated, st, /*followLinks=*/false)) out.push_back(rotated);
    out.push_back(base::JoinPath(dir, name));
  }
  return out;
}

base::Result<std::string> collectHelperLogs(const std::string& dataDir, const std::string& note,
                                            std::size_t maxBundle) {
  std::string logs = base::JoinPath(dataDir, lifecycle::kLogsDir);
  tailBuffer out(maxBundle);
  // A note that is only whitespace adds no meta block.
  if (note.find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
    out.append("==== meta ====\n");
    out.append(note);
    out.append("\n==== /meta ====\n\n");
  }
  // Oldest first, so when the bundle is cut at the front, the oldest text is what is lost.
  std::vector<std::string> files = {base::JoinPath(logs, "helper.log.1"), base::JoinPath(logs, "helper.log")};
  if (auto crash = newestCrashLog(logs); !crash.empty()) files.push_back(crash);
  for (auto& p : pluginLogFiles(base::JoinPath(dataDir, "plugin-logs"))) files.push_back(std::move(p));

  int read = 0;
  for (const auto& path : files) {
    // Nothing before a file's last maxBundle bytes can survive the cut, so no more is read.
    auto t = readTail(path, maxBundle);
    if (!t) continue;
    ++read;
    // With no '/' in the path, npos + 1 is 0 and the whole path becomes the header.
    out.append("==== " + path.substr(path.find_last_of('/') + 1) + " ====\n");
    out.append(t->bytes);
    // Completes a last line that lacks its line feed, then adds a blank line between files.
    if (!t->empty && !t->endsWithLF) out.append("\n");
    out.append("\n");
  }
  // An empty file still counts as read; this fails only when no file could be opened.
  if (read == 0) return base::Error::New("no helper logs found in " + logs);
  return out.finish();
}

base::Result<std::string> uploadHelperLogs(const base::Stop& ctx, const std::string& dataDir,
                                           const std::string& signalingURL, const std::string& deviceID,
                                           const std::string& note, const SignalingTokenFn& token,
                                           const LogUploadOptions& opts) {
  auto endpoint = logsEndpoint(signalingURL);
  // The endpoint and the bundle are checked before the token, so their errors come first.
  if (endpoint.err) return endpoint.err;
  auto bundle = collectHelperLogs(dataDir, note, opts.maxBundle);
  if (bundle.err) return bundle.err;
  if (!token) return base::Error::New("signaling token not available: no signaling key is set (OVELIS_SIGNALING_KEY)");

  apiclient::HTTPRequest req;
  req.url = endpoint.value + "?token=" + apiclient::FormEscape(token(deviceID)) + "&device=" +
            apiclient::FormEscape("helper-windows");
  req.headers = {"Content-Type: text/plain; charset=utf-8"};
  req.body = std::move(bundle.value);
  req.maxBody = opts.maxAnswer;
  req.caFile = opts.caFile;
  // Plain HTTP is allowed only when the endpoint itself is http, as a ws signaling URL gives.
  req.allowHTTP = endpoint.value.rfind("http://", 0) == 0;
  auto res = apiclient::Post(req, ctx);
  if (res.err) return res.err;
  if (res.value.status != 200) {
    std::string body = res.value.body;
    // The error text carries the reply body with its surrounding whitespace trimmed.
    auto b = body.find_first_not_of(" \t\r\n\f\v"), e = body.find_last_not_of(" \t\r\n\f\v");
    body = b == std::string::npos ? "" : body.substr(b, e - b + 1);
    return base::Error::New("server returned " + std::to_string(res.value.status) + ": " + body);
  }
  auto j = nlohmann::json::parse(res.value.body, nullptr, false);
  // A 200 reply that is not JSON still counts as success, with an empty stored name.
  if (j.is_discarded()) return std::string();
  return base::StringMember(j, "stored");
}

}  // namespace ovelis::helper
