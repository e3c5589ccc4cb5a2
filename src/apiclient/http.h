// One HTTPS request on libcurl, shared by the account API client, the log upload and the relay's
// uploads: TLS is always verified, redirects stay on https and the answer is read up to a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace ovelis::apiclient {

struct HTTPRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  // Zero: only the stop's deadline bounds the request.
  std::chrono::milliseconds timeout{0};
  std::size_t maxBody = 1 << 20;  // bytes of the answer kept; the rest is not read
  // PEM bundle of trusted CAs instead of the system's (tests and private deployments).
  std::string caFile;
  // "https" only, unless plain http is allowed (log uploads to a ws:// signaling host).
  bool allowHTTP = false;
};

struct HTTPResponse {
  long status = 0;
  std::string body;
  bool truncated = false;  // the answer was longer than maxBody
};

// POSTs the request. A transport failure (no connection, TLS, time-out, the stop firing) is the
// error; any HTTP status is a response. The error text never carries the URL's query.
base::Result<HTTPResponse> Post(const HTTPRequest& req, const base::Stop& stop);

// PUTs `body` (read in place, never copied) with Content-Length and no Content-Type; req.body is
// not used. Errors as for Post.
base::Result<HTTPResponse> Put(const HTTPRequest& req, std::span<const std::uint8_t> body, const base::Stop& stop);

// Form encoding of one value (space as "+", everything but [A-Za-z0-9-_.~] as %XX).
std::string FormEscape(std::string_view s);

}  // namespace ovelis::apiclient
