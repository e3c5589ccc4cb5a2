/*
 * Parses and runs the simulator's command language. ParseSimCommand splits a line into words,
 * checks the command word and its argument count against a table of usages, and then has build
 * turn the words into a SimCommand, with any message already serialized to JSON text, so a
 * script's mistakes show before anything is sent. RunSimCommand later resolves the CLIENT word
 * against the live simulator through ResolveSimClients and applies the command to each id it
 * names. Waiting, help and quit are left to the caller. SimMessageLine and SimClientLine render
 * received messages and client state as single JSON lines.
 */
#include "tools/signaling_sim_commands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

namespace ovelis::tools {

using ojson = nlohmann::ordered_json;

// Printed for help; the shorter usage strings shown in parse errors are kept separately in
// commandShapes.
const char kSimCommandHelp[] =
    "commands (CLIENT: a client id, a tool name for the newest client registered for it, or all):\n"
    "  clients                                  list every client as a JSON line\n"
    "  send CLIENT JSON                         send JSON exactly as written\n"
    "  ping CLIENT | collect_logs CLIENT | server_restart CLIENT | relay_need_keyframe CLIENT\n"
    "  error CLIENT CODE MESSAGE...\n"
    "  peer_list CLIENT APPS_JSON               APPS_JSON: [{\"peerId\",\"deviceName\",\"platform\",\n"
    "                                           \"localIPs\",\"listenPort\",\"connectNonce\"}, ...]\n"
    "  request_usb CLIENT PEER\n"
    "  reverse CLIENT PEER TOOL IP[,IP] PORT NONCE [DEVICE] [PLATFORM]\n"
    "                                           request_reverse_connect (DEVICE \"Sim Phone\",\n"
    "                                           PLATFORM \"android\" when left out)\n"
    "  p2p CLIENT PEER NONCE CAND[,CAND] [DEVICE]  p2p_request; CAND is ADDR:PORT\n"
    "  relay_start CLIENT SESSION PEER WIDTH\n"
    "  relay_grant CLIENT SESSION EXPIRES_SEC GRANTS_JSON  GRANTS_JSON: [{\"seq\",\"key\",\"putUrl\"}, ...]\n"
    "  relay_stop CLIENT SESSION [REASON...]\n"
    "  relay_ack CLIENT SEQ\n"
    "  oversize CLIENT BYTES                    one text message of BYTES bytes\n"
    "  silence CLIENT                           stop reading from it (its pings go unanswered)\n"
    "  drop CLIENT                              close its connection at once\n"
    "  wait SECONDS                             pause a script (at most 600)\n"
    "  wait_client CLIENT [SECONDS]             until CLIENT is connected (default 30, at most 600)\n"
    "  help | quit\n"
    "Words with spaces go in double quotes; lines starting with # are comments.\n";

namespace {

struct token {
  std::string text;
  // Kept so that rest() can return the line from an argument onward as typed, with its original
  // spacing and quotes.
  std::size_t start = 0;  // where it begins in the line
};

// Splits on space, tab and CR. A word that starts with a double quote runs to the next unescaped
// quote, and a backslash inside it takes the next character literally. For example, `send 1 "a
// b\"c"` gives send, 1 and a b"c. A quote in the middle of a bare word is kept as an ordinary
// character, which lets unquoted JSON such as {"type":"x"} stay one word.
base::Result<std::vector<token>> tokenize(const std::string& line) {
  std::vector<token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    token t;
    t.start = i;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) c = line[i++];
        t.text += c;
      }
      // This is also reached when a backslash is the last character of the line, because the
      // closing quote is never found.
      if (!closed) return base::Error::New("unterminated quote");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') t.text += line[i++];
    }
    out.push_back(std::move(t));
  }
  return out;
}

struct commandShape {
  const char* usage;
  // All the SIZE_MAX commands read the tail of the line through rest() or words(), so any number
  // of extra words is accepted.
  std::size_t minArgs, maxArgs;  // after the command word; SIZE_MAX: the rest of the line
};

// A function-local static, built once on first use and shared by every parse.
const std::map<std::string, commandShape>& commandShapes() {
  static const std::map<std::string, commandShape> m = {
      {"help", {"help", 0, 0}},
      {"clients", {"clients", 0, 0}},
      {"quit", {"quit", 0, 0}},
      {"wait", {"wait SECONDS", 1, 1}},
      {"wait_client", {"wait_client CLIENT [SECONDS]", 1, 2}},
      {"send", {"send CLIENT JSON", 2, SIZE_MAX}},
      {"ping", {"ping CLIENT", 1, 1}},
      {"collect_logs", {"collect_logs CLIENT", 1, 1}},
      {"server_restart", {"server_restart CLIENT", 1, 1}},
      {"relay_need_keyframe", {"relay_need_keyframe CLIENT", 1, 1}},
      {"error", {"error CLIENT CODE MESSAGE...", 3, SIZE_MAX}},
      {"peer_list", {"peer_list CLIENT APPS_JSON", 2, SIZE_MAX}},
      {"request_usb", {"request_usb CLIENT PEER", 2, 2}},
      {"reverse", {"reverse CLIENT PEER TOOL IP[,IP] PORT NONCE [DEVICE] [PLATFORM]", 6, 8}},
      {"p2p", {"p2p CLIENT PEER NONCE CAND[,CAND] [DEVICE]", 4, 5}},
      {"relay_start", {"relay_start CLIENT SESSION PEER WIDTH", 4, 4}},
      {"relay_grant", {"relay_grant CLIENT SESSION EXPIRES_SEC GRANTS_JSON", 4, SIZE_MAX}},
      {"relay_stop", {"relay_stop CLIENT SESSION [REASON...]", 2, SIZE_MAX}},
      {"relay_ack", {"relay_ack CLIENT SEQ", 2, 2}},
      {"oversize", {"oversize CLIENT BYTES", 2, 2}},
      {"silence", {"silence CLIENT", 1, 1}},
      {"drop", {"drop CLIENT", 1, 1}},
  };
  return m;
}

// from_chars accepts no leading whitespace or '+' and must consume the whole text. For PORT, "80x"
// fails because it stops at x, and "0" fails the range 1 to 65535.
base::Result<long long> integer(const std::string& text, const char* what, long long min, long long max) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return base::Error::New(std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max) + ", not \"" + text + "\"");
  }
  return v;
}

// strtod must consume the whole text. isfinite rejects "inf" and "nan". For example, "1.5" passes,
// while "700" fails because it is above kMaxWaitSeconds.
base::Result<double> seconds(const std::string& text) {
  char* end = nullptr;
  double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxWaitSeconds) {
    return base::Error::New("SECONDS must be a number from 0 to " + std::to_string(static_cast<int>(kMaxWaitSeconds)) +
                            ", not \"" + text + "\"");
  }
  return v;
}

base::Result<std::vector<std::string>> list(const std::string& text, const char* what) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto comma = text.find(',', from);
    auto item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (item.empty()) return base::Error::New(std::string(what) + " has an empty item: \"" + text + "\"");
    out.push_back(item);
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// Ordered, so that what is written goes out in the order written.
base::Result<ojson> jsonArg(const std::string& text, const char* what, bool array) {
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New(std::string(what) + " is not JSON: " + text);
  if (array && !j.is_array()) return base::Error::New(std::string(what) + " must be a JSON array");
  return j;
}

// "type" always comes first because ordered_json keeps insertion order. A null payload leaves the
// key out.
std::string message(const std::string& type, const ojson& payload = nullptr) {
  ojson m;
  m["type"] = type;
  if (!payload.is_null()) m["payload"] = payload;
  return m.dump();
}

// Builds the command from its words; `rest(i)` is the line from argument i on, as written, and
// `words(i)` the arguments from i on joined by single spaces.
base::Result<SimCommand> build(const std::string& name, const std::vector<std::string>& a,
                               const std::function<std::string(std::size_t)>& rest,
                               const std::function<std::string(std::size_t)>& words) {
  SimCommand c;
  if (name == "help" || name == "clients" || name == "quit") {
    c.kind = name == "help"      ? SimCommand::Kind::help
             : name == "clients" ? SimCommand::Kind::clients
                                 : SimCommand::Kind::quit;
    return c;
  }
  if (name == "wait") {
    auto s = seconds(a[0]);
    if (s.err) return s.err;
    c.kind = SimCommand::Kind::wait;
    c.seconds = s.value;
    return c;
  }
  // Every command past this point takes CLIENT first. It is stored as written and only resolved
  // when the command runs, so clients that connect later can still be named in a script.
  c.client = a[0];
  if (name == "wait_client") {
    c.kind = SimCommand::Kind::waitClient;
    // The default when SECONDS is left out.
    c.seconds = 30;
    if (a.size() > 1) {
      auto s = seconds(a[1]);
      if (s.err) return s.err;
      c.seconds = s.value;
    }
    return c;
  }
  if (name == "silence" || name == "drop") {
    c.kind = name == "silence" ? SimCommand::Kind::silence : SimCommand::Kind::drop;
    return c;
  }
  if (name == "oversize") {
    // Capped at 1 GiB (1 << 30).
    auto n = integer(a[1], "BYTES", 1, 1LL << 30);
    if (n.err) return n.err;
    c.kind = SimCommand::Kind::oversize;
    c.bytes = static_cast<std::size_t>(n.value);
    return c;
  }
  // Every remaining command becomes a prebuilt text message.
  c.kind = SimCommand::Kind::message;
  if (name == "send") {
    // Sent byte for byte as typed, with only trailing whitespace trimmed. The text is parsed here
    // just to reject anything that is not JSON.
    c.text = rest(1);
    auto j = jsonArg(c.text, "JSON", false);
    if (j.err) return j.err;
  } else if (name == "ping" || name == "collect_logs" || name == "server_restart" || name == "relay_need_keyframe") {
    c.text = message(name);
  } else if (name == "error") {
    // CODE stays a JSON string. The message words are rejoined with single spaces, so runs of
    // spaces collapse and quotes are lost.
    c.text = message("error", ojson{{"code", a[1]}, {"message", words(2)}});
  } else if (name == "peer_list") {
    auto apps = jsonArg(rest(1), "APPS_JSON", true);
    if (apps.err) return apps.err;
    c.text = message("peer_list", ojson{{"apps", apps.value}});
  } else if (name == "request_usb") {
    c.text = message("request_usb", ojson{{"peerId", a[1]}});
  } else if (name == "reverse") {
    // IPs are the fourth argument and PORT the fifth. DEVICE and PLATFORM fall back to the
    // defaults the help text names.
    auto ips = list(a[3], "IP list");
    if (ips.err) return ips.err;
    auto port = integer(a[4], "PORT", 1, 65535);
    if (port.err) return port.err;
    ojson p;
    p["peerId"] = a[1];
    p["tool"] = a[2];
    p["localIPs"] = ips.value;
    p["listenPort"] = port.value;
    p["connectNonce"] = a[5];
    p["deviceName"] = a.size() > 6 ? a[6] : "Sim Phone";
    p["platform"] = a.size() > 7 ? a[7] : "android";
    c.text = message("request_reverse_connect", p);
  } else if (name == "p2p") {
    auto cands = list(a[3], "candidate list");
    if (cands.err) return cands.err;
    ojson p;
    p["peerId"] = a[1];
    p["candidates"] = cands.value;
    // NONCE comes before the candidate list on the command line, but it is written after it in the
    // payload.
    p["nonce"] = a[2];
    p["deviceName"] = a.size() > 4 ? a[4] : "Sim Phone";
    c.text = message("p2p_request", p);
  } else if (name == "relay_start") {
    // Any width from 0 to 1 << 20 is accepted.
    auto width = integer(a[3], "WIDTH", 0, 1 << 20);
    if (width.err) return width.err;
    ojson p;
    p["relaySessionId"] = a[1];
    p["peerId"] = a[2];
    p["appScreenWidth"] = width.value;
    c.text = message("relay_start", p);
  } else if (name == "relay_grant") {
    // The range is inclusive at both ends, so both -2147483648 and 2147483648 pass.
    auto expires = integer(a[2], "EXPIRES_SEC", -(1LL << 31), 1LL << 31);
    if (expires.err) return expires.err;
    auto grants = jsonArg(rest(3), "GRANTS_JSON", true);
    if (grants.err) return grants.err;
    ojson p;
    p["relaySessionId"] = a[1];
    p["grants"] = grants.value;
    p["expiresInSec"] = expires.value;
    c.text = message("relay_grant", p);
  } else if (name == "relay_stop") {
    ojson p;
    p["relaySessionId"] = a[1];
    // With no REASON words this is an empty string, and the key is still present.
    p["reason"] = words(2);
    c.text = message("relay_stop", p);
  } else if (name == "relay_ack") {
    // Negative values are refused; the upper bound is the largest long long.
    auto seq = integer(a[1], "SEQ", 0, INT64_MAX);
    if (seq.err) return seq.err;
    c.text = message("relay_ack", ojson{{"seq", seq.value}});
  }
  return c;
}

}  // namespace

// Every error names the command. Commands that act on clients still need RunSimCommand, while
// wait, wait_client, help and quit are carried out by the caller.
base::Result<SimCommand> ParseSimCommand(const std::string& line) {
  auto toks = tokenize(line);
  if (toks.err) return toks.err;
  auto& t = toks.value;
  // Checks the raw character at the first word's start. A quoted "#x" therefore starts with a
  // quote, is not a comment, and fails as an unknown command.
  if (t.empty() || line[t[0].start] == '#') return SimCommand{};
  const std::string& name = t[0].text;
  auto it = commandShapes().find(name);
  if (it == commandShapes().end()) return base::Error::New("unknown command \"" + name + "\" (help lists them)");
  const commandShape& sp = it->second;
  // Counts the arguments after the command word. Quoted words count once each.
  std::size_t n = t.size() - 1;
  if (n < sp.minArgs || n > sp.maxArgs) return base::Error::New(std::string("usage: ") + sp.usage);
  std::vector<std::string> args;
  for (std::size_t i = 1; i < t.size(); ++i) args.push_back(t[i].text);
  // Argument i is token i + 1. The slice starts at that token's first character, including any
  // opening quote. For `send 1  {"a": 1} `, rest(1) gives `{"a": 1}`. The argument-count check
  // ensures the token exists.
  auto rest = [&](std::size_t i) {
    auto r = line.substr(t[i + 1].start);
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.pop_back();
    return r;
  };
  auto words = [&](std::size_t i) {
    std::string out;
    for (std::size_t k = i; k < args.size(); ++k) out += (k > i ? " " : "") + args[k];
    return out;
  };
  auto c = build(name, args, rest, words);
  // The build error is wrapped with the command name.
  if (c.err) return base::Error::Wrap(name, c.err);
  return c;
}

base::Result<std::vector<int>> ResolveSimClients(const SignalingSim& sim, const std::string& which) {
  auto clients = sim.Clients();
  std::vector<int> out;
  // Only clients that are open and not silenced are chosen, and an empty result is an error rather
  // than a no-op.
  if (which == "all") {
    for (const auto& c : clients) {
      if (c.open && !c.silenced) out.push_back(c.id);
    }
    if (out.empty()) return base::Error::New("no open clients");
    return out;
  }
  int id = 0;
  // A word that is entirely digits is taken as an id. Anything else, including "12a", falls
  // through to a tool lookup.
  auto [end, ec] = std::from_chars(which.data(), which.data() + which.size(), id);
  if (ec == std::errc() && end == which.data() + which.size()) {
    // Clients() lists every client ever accepted in order, with ids starting at 1, so client id
    // sits at index id - 1. An explicit id that is open but silenced passes here; Send then
    // reports the failure.
    if (id < 1 || id > static_cast<int>(clients.size())) return base::Error::New("no client " + which);
    if (!clients[id - 1].open) return base::Error::New("client " + which + " is closed");
    return std::vector<int>{id};
  }
  if (int c = sim.ClientForTool(which)) return std::vector<int>{c};
  return base::Error::New("no open client registered for tool \"" + which + "\"");
}

// Only the clients listing and the four kinds that act on clients run here. The clients listing
// prints every client, closed ones included.
base::Error RunSimCommand(SignalingSim& sim, const SimCommand& cmd,
                          const std::function<void(const std::string&)>& out) {
  using K = SimCommand::Kind;
  if (cmd.kind == K::clients) {
    for (const auto& c : sim.Clients()) out(SimClientLine(c));
    return {};
  }
  if (cmd.kind != K::message && cmd.kind != K::oversize && cmd.kind != K::silence && cmd.kind != K::drop)
    return base::Error::New("not a command on clients");
  auto ids = ResolveSimClients(sim, cmd.client);
  if (ids.err) return ids.err;
  std::string failed;
  // Keeps going after a failure and collects the failed ids, giving for example "not open (or
  // silenced): client 2, 3". Silence can block for up to 10 s per client.
  for (int id : ids.value) {
    bool ok = false;
    switch (cmd.kind) {
      case K::message: ok = sim.Send(id, cmd.text); break;
      case K::oversize: ok = sim.SendOversized(id, cmd.bytes); break;
      case K::silence: ok = sim.Silence(id); break;
      case K::drop: ok = sim.Drop(id); break;
      default: break;
    }
    if (!ok) failed += (failed.empty() ? "" : ", ") + std::to_string(id);
  }
  if (!failed.empty()) return base::Error::New("not open (or silenced): client " + failed);
  return {};
}

std::string SimMessageLine(const SignalingSim::Received& r, const std::string& tool) {
  ojson line;
  line["client"] = r.client;
  line["tool"] = tool;
  // A binary message is reported by its size only.
  if (r.binary) {
    line["binaryBytes"] = r.raw.size();
    return line.dump();
  }
  // Text that parses as JSON is embedded as a value under "message". Anything else is quoted as a
  // string under "text".
  auto j = ojson::parse(r.raw, nullptr, false);
  if (j.is_discarded()) line["text"] = r.raw;
  else line["message"] = j;
  // Whatever bytes came, the line stays one valid line of JSON.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path drops everything from '?' on, so the token in the query is never printed. Without a
// '?', the whole target is kept.
std::string SimClientLine(const SignalingSim::Client& c) {
  ojson line;
  line["client"] = c.id;
  line["subject"] = c.subject;
  line["tool"] = c.tool;
  line["open"] = c.open;
  line["silenced"] = c.silenced;
  line["path"] = c.target.substr(0, c.target.find('?'));
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovelis::tools
