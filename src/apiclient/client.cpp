/*
 * Wraps the account API's JSON-over-POST calls: Login, Logout and AppInfo. Each one builds a JSON
 * request and hands it to postRaw, which adds the shared query and headers and sends it. postRaw
 * then turns a transport failure, an HTTP 401 or a body it cannot read into errors. Each caller
 * then reads "errno" and its own fields from the body. The free helpers parse "x.y.z" versions and
 * turn a raw JSON value into text for the account's uid.
 */
#include "apiclient/client.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "apiclient/http.h"
#include "auth/store.h"
#include "base/json_fields.h"

namespace ovelis::apiclient {

// Fixed error values returned as they are, so callers can compare against them; postRaw also
// attaches ErrUnreachable as the cause of transport failures.
const base::Error ErrAccountNotVerified = base::Error::New("account not verified");
const base::Error ErrInvalidCredentials = base::Error::New("invalid email or password");
const base::Error ErrTokenInvalid = base::Error::New("token invalid or expired");
const base::Error ErrUnreachable = base::Error::New("could not reach server");

namespace {

using json = nlohmann::json;

// Trims the six ASCII whitespace characters from both ends only; inner spaces stay.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Unquotes a literal in Go's quoting forms: "..." with backslash escapes, `...`, or 'c'.
std::optional<std::string> unquoteLiteral(std::string_view s) {
  // The shortest literal is two quote characters, so a lone `"` of size 1 is refused.
  if (s.size() < 2) return std::nullopt;
  char q = s.front();
  if (s.back() != q) return std::nullopt;
  std::string_view in = s.substr(1, s.size() - 2);
  if (q == '`') {
    // A backquoted literal has no escapes, so its text is returned verbatim unless it contains
    // another backquote.
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(in);
  }
  if (q != '"' && q != '\'') return std::nullopt;
  // JSON's escapes cover the double-quoted form; \' and the single-quoted form are added here.
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // An unescaped closing quote or a newline inside makes the literal invalid, so "a"b" is
    // refused.
    if (c == q || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    switch (in[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      default: return std::nullopt;
    }
  }
  if (q == '\'') {
    // One character (one UTF-8 sequence) only.
    if (out.empty()) return std::nullopt;
    auto lead = static_cast<unsigned char>(out[0]);
    // The byte count is taken from the UTF-8 lead byte: 'é' is two bytes with lead 0xC3, so out
    // must hold exactly 2.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (out.size() != len) return std::nullopt;
  }
  return out;
}

// The parse does not throw; ok is true only for a JSON object, and the parsed value is returned
// either way.
json parseObject(const std::string& body, bool& ok) {
  auto j = json::parse(body, nullptr, false);
  ok = !j.is_discarded() && j.is_object();
  return j;
}

// Every answer of the API declares "errno" an integer. Any other type (a text, a fraction, a
// number past 64 bits) is an answer we cannot read, never the success that a zero would be.
bool errnoReadable(const json& j) {
  auto it = j.find("errno");
  // A missing or null errno is not an unreadable answer, so it passes here.
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // Unsigned values above the int64 maximum, such as 2^63, are refused because they cannot be
    // read as a signed errno.
    return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return it->is_number_integer();
}

}  // namespace

// Every product name gives the same product.
Product ProductFor(std::string_view) { return {"Ps.Ovelis", "4.0.0", "100"}; }

Client New(std::string baseURL, std::string locale) {
  Client c;
  c.BaseURL = std::move(baseURL);
  // An empty locale becomes "en".
  c.Locale = locale.empty() ? "en" : std::move(locale);
  return c;
}

std::string Client::commonQuery(const Product& product, const std::string& email, const std::string& token) const {
  std::string q;
  // Parameters are added in a fixed order with escaped values; with no token or email the query is
  // "app=…&locale=en&os=win&vc=…&vcname=…".
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q.push_back('&');
    q.append(k);
    q.push_back('=');
    q.append(FormEscape(v));
  };
  if (!token.empty()) add("access_token", token);
  add("app", product.AppID);
  if (!email.empty()) add("email", email);
  add("locale", Locale);
  add("os", "win");
  add("vc", product.VCCode);
  add("vcname", product.VCName);
  return q;
}

base::Result<std::string> Client::postRaw(const base::Stop& ctx, const Product& product, std::string_view path,
                                          const std::string& email, const std::string& token,
                                          const std::string& requestJSON) const {
  HTTPRequest req;
  req.url = BaseURL + std::string(path) + "?" + commonQuery(product, email, token);
  req.headers = {"Content-Type: application/json", "Accept: application/json"};
  // The token goes both in the access_token query parameter and in a Bearer header.
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  req.body = requestJSON;
  req.timeout = http.timeout;
  req.maxBody = http.maxBody;
  req.caFile = http.caFile;
  auto res = Post(req, ctx);
  // The error text joins ErrUnreachable's text with the transport error's text, and ErrUnreachable
  // is kept as the cause.
  if (res.err) return base::Error::WithCause(ErrUnreachable.Text() + ": " + res.err.Text(), ErrUnreachable);
  const auto& body = res.value.body;
  // A 401 is decided before any JSON parsing, and the body is returned along with ErrTokenInvalid.
  if (res.value.status == 401) return base::Result<std::string>(body, ErrTokenInvalid);
  bool ok = false;
  auto j = parseObject(body, ok);
  // The excerpt is the trimmed body cut to 200 bytes, and the full body still travels with the
  // error.
  if (!ok || !errnoReadable(j)) {
    std::string shown(trimSpace(body));
    if (shown.size() > 200) shown.resize(200);
    return base::Result<std::string>(
        body, base::Error::New("unexpected server response (HTTP " + std::to_string(res.value.status) + "): " + shown));
  }
  // Success here only means a JSON object with a readable errno; each caller checks the errno
  // value itself.
  return body;
}

base::Result<Account> Client::Login(const base::Stop& ctx, const std::string& email,
                                    const std::string& password) const {
  json reqJ = {{"email", email}, {"password", password}};
  std::string reqText;
  try {
    // dump throws on text that is not UTF-8 in the email or password, so that case is reported as
    // an error instead of being sent.
    reqText = reqJ.dump();
  } catch (const json::exception& e) {  // text that is not UTF-8
    return base::Error::New(std::string("json: ") + e.what());
  }
  auto raw = postRaw(ctx, ProductFor("photoshop"), "/client/login", "", "", reqText);
  if (raw.err) return raw.err;
  bool ok = false;
  json j = parseObject(raw.value, ok);
  // errno 21 and 401 map to the fixed errors; any other non-zero value uses "info" and then
  // "message" as its text. With no token the order is reversed.
  auto errnoV = base::IntegralMember<long long>(j, "errno");
  std::string info = base::StringMember(j, "info"), message = base::StringMember(j, "message");
  if (errnoV != 0) {
    if (errnoV == 21) return ErrAccountNotVerified;
    if (errnoV == 401) return ErrTokenInvalid;
    std::string text = firstNonEmpty({info, message});
    if (text.empty()) return ErrInvalidCredentials;
    return base::Error::New(text);
  }
  std::string token = base::StringMember(j, "access_token");
  if (token.empty()) {
    std::string text = firstNonEmpty({message, info});
    if (text.empty()) return base::Error::New("unexpected response from server (no token)");
    return base::Error::New(text);
  }
  Account a;
  // The uid is read from the raw text rather than from j, so a number keeps its exact digits, for
  // example 12345 stays "12345".
  a.UID = jsonScalarString(auth::rawMember(raw.value, "uid").value_or(""));
  // The email in the response wins; otherwise the email used to log in is kept.
  a.Email = firstNonEmpty({base::StringMember(j, "email"), email});
  a.Name = base::StringMember(j, "name");
  a.AccessToken = token;
  return a;
}

base::Error Client::Logout(const base::Stop& ctx, const std::optional<Account>& account) const {
  // Without an account nothing is sent and no error is returned.
  if (!account) return {};
  json reqJ = {{"email", account->Email}};
  std::string reqText;
  try {
    reqText = reqJ.dump();
  } catch (const json::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
  // Only a transport, 401 or unreadable-body error is returned; a non-zero errno in the answer is
  // not checked.
  return postRaw(ctx, ProductFor("photoshop"), "/client/logout", account->Email, account->AccessToken, reqText).err;
}

base::Result<Update> Client::AppInfo(const base::Stop& ctx, const std::optional<Account>& account) const {
  Product p = ProductFor("photoshop");
  auto current = parseVersion(AppVersion);
  // AppVersion replaces the product's VCName only if it parses as three numbers.
  if (current) p.VCName = AppVersion;
  auto raw = postRaw(ctx, p, "/client/app-info", account ? account->Email : "", account ? account->AccessToken : "",
                     "{}");
  if (raw.err) return raw.err;
  bool ok = false;
  json j = parseObject(raw.value, ok);
  auto errnoV = base::IntegralMember<long long>(j, "errno");
  if (errnoV == 401) return ErrTokenInvalid;
  if (errnoV != 0) return base::Error::New("app-info failed (errno " + std::to_string(errnoV) + ")");
  // A missing updateInfo is read as an empty object.
  json info = j.contains("updateInfo") ? j["updateInfo"] : json::object();
  Update u;
  u.Version = base::StringMember(info, "version");
  u.URL = base::StringMember(info, "url");
  u.DescriptionZh = base::StringMember(info, "description_zh");
  u.DescriptionEn = base::StringMember(info, "description_en");
  u.Available = base::IntegralMember<long long>(info, "update") == 1;
  if (u.Available) {
    auto offered = parseVersion(u.Version);
    // The server's flag is overridden only when both versions parse: 4.0.0 against 4.0.0 gives
    // false, while an offered "4.1" fails to parse and the flag stays true.
    if (current && offered) u.Available = versionLess(*current, *offered);
  }
  return u;
}

std::optional<std::array<long long, 3>> parseVersion(std::string_view v) {
  std::array<long long, 3> out{};
  std::size_t part = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view s = v.substr(0, dot);
    if (part >= 3) return std::nullopt;
    // Decimal digits with an optional "+", as a non-negative integer parse accepts them.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr != s.data() + s.size() || n < 0) return std::nullopt;
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (part != 3) return std::nullopt;
  return out;
}

// Compares major, then minor, then patch; equal versions are not less.
bool versionLess(const std::array<long long, 3>& a, const std::array<long long, 3>& b) {
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Empty text or null gives "", a JSON string is decoded, and a number keeps its written form (1e3
// stays "1e3"). Anything else is tried as a quoted literal, and otherwise the trimmed text is
// returned, so true gives "true".
std::string jsonScalarString(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  if (t.empty() || t == "null") return "";
  auto j = json::parse(t, nullptr, false);
  if (!j.is_discarded()) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_number()) return std::string(t);
  }
  if (auto u = unquoteLiteral(t)) return *u;
  return std::string(t);
}

}  // namespace ovelis::apiclient
