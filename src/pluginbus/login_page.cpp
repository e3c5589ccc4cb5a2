// The sign-in page on "/login": served to the browser that begin_login opened, guarded by the
// one-time nonce and by the Host header (a page reached through another name is a DNS-rebinding
// attempt, not our browser tab).
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "pluginbus/session.h"

namespace ovelis::pluginbus {

namespace http = beast::http;

namespace {

using response = http::response<http::string_body>;
using resultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, base::Error)>;

// Shown when the posted nonce cannot be claimed: it is absent, already used, replaced by a later
// begin_login, or past its lifetime.
constexpr char kSessionExpired[] = "Session expired \u2014 reopen Sign in from the plugin.";

// Shared by the sign-in and success pages. It is an inline style block, which is why htmlPage's
// policy allows 'unsafe-inline' styles and nothing else.
constexpr std::string_view kStyle = R"CSS(<style>
:root{color-scheme:light dark;--bg:#f4f5f7;--card:#fff;--fg:#1d1f23;--muted:#6b7078;--line:#d7dae0;--accent:#18a058}
@media (prefers-color-scheme:dark){:root{--bg:#16181c;--card:#202329;--fg:#eceef1;--muted:#9aa0a8;--line:#3a3e46}}
*{box-sizing:border-box}body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
background:var(--bg);color:var(--fg);font:15px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif}
.card{width:320px;max-width:92vw;background:var(--card);border:1px solid var(--line);border-radius:12px;padding:28px}
.brand{display:flex;align-items:center;gap:8px;font-weight:600;font-size:17px}
.dot{width:10px;height:10px;border-radius:50%;background:var(--accent)}
.sub{color:var(--muted);margin:6px 0 18px}
.err{background:#fde8e8;color:#9b1c1c;border:1px solid #f5b5b5;border-radius:8px;padding:8px 10px;margin-bottom:14px}
label{display:block;font-size:13px;margin:10px 0 4px}
input{width:100%;padding:9px 10px;border:1px solid var(--line);border-radius:8px;background:transparent;color:inherit;font:inherit}
button{width:100%;margin-top:18px;padding:10px;border:0;border-radius:8px;background:var(--accent);color:#fff;font:inherit;font-weight:600;cursor:pointer}
.links{display:flex;justify-content:space-between;margin-top:14px;font-size:13px}a{color:var(--accent)}
.ok{font-size:48px;color:var(--accent);text-align:center}h1{text-align:center;font-size:20px;margin:4px 0}p{text-align:center;color:var(--muted)}
</style>)CSS";

// site goes into the links unescaped here, so callers must pass it already escaped; {{ERROR}} and
// {{NONCE}} are left for loginPage to fill.
std::string loginTemplate(const std::string& site) {
  return std::string(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in — Ovelis</title>)") +
         std::string(kStyle) + R"(</head><body><div class="card">
<div class="brand"><span class="dot"></span>Ovelis</div>
<div class="sub">Sign in to your Kestavo account</div>
{{ERROR}}
<form method="post" action="/login">
<input type="hidden" name="nonce" value="{{NONCE}}">
<label for="email">Email</label>
<input id="email" name="email" type="email" autocomplete="username" autofocus required>
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit">Sign in</button>
</form>
<div class="links"><a href=")" +
         site + R"(/auth-signup" target="_blank" rel="noopener noreferrer">Create account</a><a href=")" + site +
         R"(/auth-re-password" target="_blank" rel="noopener noreferrer">Forgot password</a></div>
</div></body></html>
)";
}

std::string successPage() {
  return std::string(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Signed in — Ovelis</title>)") +
         std::string(kStyle) + R"(</head><body><div class="card">
<div class="ok">✓</div><h1>Signed in</h1><p>You can close this tab and return to your design tool.</p>
</div></body></html>
)";
}

// The next search starts after the inserted text, so a replacement that itself contains the
// pattern is not expanded again.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// ASCII case-insensitive equality, used for the Host header. Each char is cast to unsigned char
// because std::tolower on a negative char is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

response plainText(unsigned version, http::status status, std::string body) {
  response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// no-store keeps a page that carries a live nonce out of caches. default-src 'none' allows no
// script, form-action 'self' lets the form post only back here, and the frame headers stop the
// page from being embedded.
response htmlPage(unsigned version, std::string body) {
  response res{http::status::ok, version};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.body() = std::move(body);
  return res;
}

// Strips, from both ends only, the same six characters that std::isspace accepts in the C locale.
std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct loginForm {
  std::string nonce, email, password;
};

// Only the media type before any ';' is compared, case-sensitively, so
// "application/x-www-form-urlencoded; charset=UTF-8" passes. A wrong type or an unparseable body
// yields all-empty fields, which then fail claimNonce. '+' decodes to a space, a repeated key
// gives its first value, and a missing key gives an empty string.
loginForm parseForm(const http::request<http::string_body>& req) {
  loginForm f;
  auto ct = req[http::field::content_type];
  if (ct.substr(0, ct.find(';')) != "application/x-www-form-urlencoded") return f;
  if (!boost::urls::parse_query(req.body())) return f;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  boost::urls::params_view pv(req.body(), opt);  // valid, so it does not throw
  auto get = [&pv](std::string_view key) -> std::string {
    auto it = pv.find(key);
    return it == pv.end() ? "" : std::string((*it).value);
  };
  f.nonce = get("nonce");
  f.email = get("email");
  f.password = get("password");
  return f;
}

// Built outside the coroutine: g++ 12 mangles owning captures of lambdas made in coroutine bodies.
std::function<void()> loginJob(std::shared_ptr<AuthController> ctl, base::Stop ctx, loginForm form,
                               std::shared_ptr<resultChannel> ch) {
  // The channel holds one value and this is its only send, so try_send always has room.
  return [ctl = std::move(ctl), ctx = std::move(ctx), form = std::move(form), ch = std::move(ch)] {
    ch->try_send(boost::system::error_code{}, ctl->Login(ctx, form.email, form.password));
  };
}

}  // namespace

// Escapes the five characters that matter in text and in quoted attributes; "a<b" becomes
// "a&lt;b". The reserve is only a lower bound, since each escape makes the output longer.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
// Every caller-supplied piece is escaped before substitution. An empty message leaves no error
// box, and the nonce lands inside a double-quoted attribute, which is why quotes are escaped.
response loginPage(unsigned version, const std::string& site, const std::string& nonce, const std::string& message) {
  std::string body = loginTemplate(htmlEscape(site));
  replaceAll(body, "{{ERROR}}", message.empty() ? "" : "<div class=\"err\">" + htmlEscape(message) + "</div>");
  replaceAll(body, "{{NONCE}}", htmlEscape(nonce));
  return htmlPage(version, std::move(body));
}
}  // namespace

asio::awaitable<http::response<http::string_body>> Server::runtime::handleLogin(
    const http::request<http::string_body>& req, std::string local) {
  const unsigned v = req.version();
  // The Host check comes before anything else, so a request under any other name gets 421 and no
  // page or nonce handling.
  if (!equalFold(req[http::field::host], local)) {
    srv.log_.Warn("login page: refusing a request for another host", {{"host", std::string(req[http::field::host])}});
    co_return plainText(v, http::status::misdirected_request, "misdirected request");
  }
  if (!srv.authCtl) co_return plainText(v, http::status::service_unavailable, "login not available");
  const std::string& site = srv.webSiteURL;
  if (req.method() == http::verb::get) {
    std::string nonce;
    // A GET only copies the query's nonce into the form; whether it is valid is decided at POST
    // time by claimNonce. A missing or unparseable target gives an empty nonce.
    if (auto target = boost::urls::parse_origin_form(req.target())) {
      auto params = target->params();
      if (auto it = params.find("nonce"); it != params.end()) nonce = std::string((*it).value);
    }
    co_return loginPage(v, site, nonce, "");
  }
  if (req.method() != http::verb::post) co_return plainText(v, http::status::method_not_allowed, "method not allowed");
  // The size is checked before parsing, so an oversized body is never decoded.
  if (req.body().size() > srv.limits.maxLoginFormBytes)
    co_return plainText(v, http::status::payload_too_large, "request too large");

  loginForm form = parseForm(req);
  base::Clock::time_point exp;
  // The failure page carries no nonce, so resubmitting it fails the same way.
  if (!srv.claimNonce(form.nonce, exp)) co_return loginPage(v, site, "", kSessionExpired);
  form.email = trimSpace(form.email);
  if (form.email.empty() || form.password.empty()) {
    // Releasing the nonce lets the user correct the fields and submit the same page again.
    srv.releaseNonce(form.nonce, exp);
    co_return loginPage(v, site, form.nonce, "Enter your email and password.");
  }
  // Copied because form is moved into the job below, while the nonce is still needed to release
  // it.
  std::string nonce = form.nonce;
  auto ch = std::make_shared<resultChannel>(co_await asio::this_coro::executor, 1);
  // The deadline starts before queueing, so waiting for a pool thread counts against it.
  if (!runAccountOp(loginJob(srv.authCtl, stop.WithTimeout(srv.timing.loginPageDeadline), std::move(form), ch))) {
    srv.releaseNonce(nonce, exp);
    co_return loginPage(v, site, nonce, "Sign in failed: too many pending requests");
  }
  // Suspends the coroutine until the job sends its result. A non-zero ec, such as one from a
  // cancelled or closed channel, is reported as the sign-in error.
  auto [ec, err] = co_await ch->async_receive(kTuple);
  if (ec) err = base::Error::FromCode(ec);
  if (err) {
    srv.releaseNonce(nonce, exp);
    co_return loginPage(v, site, nonce, "Sign in failed: " + err.Text());
  }
  // On success the nonce stays claimed, so the page cannot be submitted again.
  co_return htmlPage(v, successPage());
}

}  // namespace ovelis::pluginbus
