/*
 * Runs one HTTPS request on a fresh libcurl easy handle per call, with Post and Put both going
 * through perform. onData collects the answer into the response up to the cap and then stops the
 * transfer, onProgress aborts it when the Stop fires, and onRead and onSeek feed a PUT body from a
 * span. perform limits the request by the shorter of its own time-out and the Stop's deadline, and
 * maps curl's abort and time-out codes back to the Stop's errors.
 */
#include "apiclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace ovelis::apiclient {

namespace {

// call_once makes curl_global_init run exactly once, even when several threads start their first
// request together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by onData and onProgress for one perform; body points into the HTTPResponse being
// built.
struct transfer {
  std::string* body;
  std::size_t max;
  bool truncated = false;
  const base::Stop* stop;
};

std::size_t onData(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::size_t len = size * n;
  // Bytes left under the cap; the min keeps the subtraction from wrapping. Example: max 10, body
  // holding 8, a chunk of 5 gives room 2, so 2 bytes are kept, truncated is set and 0 is returned.
  std::size_t room = t->max - std::min(t->max, t->body->size());
  if (len > room) {
    t->body->append(p, room);
    t->truncated = true;
    // Returning less than offered makes curl fail with CURLE_WRITE_ERROR, which perform turns back
    // into success when truncated is set.
    return 0;  // ends the transfer: the rest is never read
  }
  t->body->append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; curl calls this
  // throughout the transfer, so a stop ends a stalled request.
  return static_cast<transfer*>(user)->stop->Fired() ? 1 : 0;
}

// Deleters let every early return in perform free the handle and header list.
struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct listDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Example: "a b&c" becomes "a+b%26c".
std::string FormEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble, then low; c is unsigned, so both indexes stay within 0..15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// The upload's bytes, handed to curl as it asks for them.
struct source {
  std::span<const std::uint8_t> data;
  std::size_t sent = 0;
};

std::size_t onRead(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<source*>(user);
  // Once everything is sent this returns 0, which curl takes as the end of the upload.
  std::size_t len = std::min(size * n, s->data.size() - s->sent);
  std::memcpy(p, s->data.data() + s->sent, len);
  s->sent += len;
  return len;
}

// A redirect sends the body again from the start.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<source*>(user);
  // Only absolute offsets inside the data are accepted; anything else fails the rewind instead of
  // resending the wrong bytes.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > s->data.size()) return CURL_SEEKFUNC_FAIL;
  s->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// One request: POST of req.body, or PUT of `put` when it is given.
base::Result<HTTPResponse> perform(const HTTPRequest& req, const std::span<const std::uint8_t>* put,
                                   const base::Stop& stop) {
  globalInit();
  // A stop that has already fired returns its error before a handle is made.
  if (auto err = stop.Err()) return err;
  std::unique_ptr<CURL, easyDeleter> c(curl_easy_init());
  if (!c) return base::Error::New("curl: cannot create a handle");
  std::unique_ptr<curl_slist, listDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (!l) return base::Error::New("curl: out of memory");
    // curl_slist_append returns the new head of the extended list; release and then reset hand it
    // to the unique_ptr without freeing the nodes it still uses. On failure the old list stays
    // owned and is freed.
    headers.release();
    headers.reset(l);
  }
  // A header without a value keeps curl from adding its own "Expect: 100-continue" wait.
  if (curl_slist* l = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(l);
  }

  HTTPResponse res;
  transfer t{&res.body, req.maxBody, false, &stop};
  // Zeroed, so an empty first byte means curl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = req.allowHTTP ? "http,https" : "https";

  auto timeout = req.timeout;
  bool deadlineBinds = false;
  if (auto dl = stop.Deadline()) {
    // Example: a 20000 ms time-out with the deadline 5 s away becomes 5000 ms and sets
    // deadlineBinds, so curl's time-out is then reported as ErrDeadlineExceeded. With a zero
    // time-out the deadline always applies.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return base::ErrDeadlineExceeded;
    if (timeout.count() == 0 || left < timeout) {
      timeout = left;
      deadlineBinds = true;
    }
  }

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are followed like a browser would, but never down to plain http; curl keeps a
  // custom Authorization header from any host other than the first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  // Keeps curl's time-outs from relying on signals, which matters when several threads call
  // perform at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Declared outside the branch so it lives until curl_easy_perform returns.
  source src;
  if (put) {
    // An upload sends no Content-Type: a pre-signed URL may have signed the headers it expects.
    src.data = *put;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &src);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &src);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(put->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl reads the bytes in place, and req outlives the call; the explicit size lets a body
    // holding NUL bytes through.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Without this the xferinfo callback, and so stop handling, would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  CURLcode rc = curl_easy_perform(h);
  // A write error caused by the cap is a success whose response is marked truncated.
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.Fired()) return stop.Err();
    // Only a time-out set by the deadline becomes ErrDeadlineExceeded; one from the request's own
    // limit is a plain error.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) return base::ErrDeadlineExceeded;
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return base::Error::New(text);
  }
  // Read only after success: any HTTP status, including 4xx and 5xx, is a response and not an
  // error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  res.truncated = t.truncated;
  return res;
}

}  // namespace

base::Result<HTTPResponse> Post(const HTTPRequest& req, const base::Stop& stop) { return perform(req, nullptr, stop); }

base::Result<HTTPResponse> Put(const HTTPRequest& req, std::span<const std::uint8_t> body, const base::Stop& stop) {
  // The address of the by-value span parameter stays valid for the whole perform call.
  return perform(req, &body, stop);
}

}  // namespace ovelis::apiclient
