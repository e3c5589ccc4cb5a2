/*
 * Turns the logger's JSON lines into terminal text. ConsoleWriter::Write parses each line; in
 * verbose mode it writes every record through VerboseLine, otherwise it asks brief for a short
 * line and writes nothing when brief has none. brief keeps state across records under the writer's
 * mutex: the session each plug-in tool last opened, phone labels by session, and a bounded set of
 * warnings and errors already shown. Messages, names and attribute values pass through
 * terminalSafe before reaching the terminal.
 */
#include "logging/console.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace ovelis::logging {

namespace {

using Record = nlohmann::ordered_json;

// Long enough for a device name or an error text, short enough for one terminal line.
constexpr std::size_t kMaxBriefValue = 120;

std::string text(const Record& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Length of the UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A continuation byte, 0xF8 and above, a sequence cut off by the end of s, or a following
  // byte that is not 10xxxxxx all give 0.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// Escapes C0, DEL and C1 controls and stray bytes (a device name or an Origin header could
// otherwise move the cursor or retitle the window) and cuts the text at `max` characters.
std::string terminalSafe(std::string_view s, std::size_t max = std::string::npos) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++chars) {
    // Checked before each character, so the ellipsis is added only when text remains past max
    // characters; with max 120 the output keeps 120 characters and then the ellipsis.
    if (chars == max) {
      out += "\u2026";
      break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = sequenceLength(s, i);
    unsigned code = c;
    bool control = n == 0 || c < 0x20 || c == 0x7f;
    // U+0080..U+009F are encoded as C2 80..C2 9F and are escaped by code point, so C2 9B becomes
    // \x9b.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      control = true;
      code = static_cast<unsigned char>(s[i + 1]);
    }
    if (!control) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\\x";
    out.push_back(hex[code >> 4]);
    out.push_back(hex[code & 0xf]);
    // A byte that starts no valid sequence is escaped on its own, and the scan resumes at the next
    // byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// "15:04:05" (or "15:04:05.123") from the record's RFC 3339 time; empty when it has none.
std::string clockOf(const Record& rec, bool millis) {
  std::string t = text(rec, "time");
  auto at = t.find('T');
  // At least eight characters must follow the T; a time without a T gives no clock at all.
  if (at == std::string::npos || t.size() < at + 9) return "";
  std::string out = t.substr(at + 1, 8);
  if (!millis) return out;
  std::string frac;
  if (t.size() > at + 9 && t[at + 9] == '.') {
    for (std::size_t i = at + 10; i < t.size() && frac.size() < 3 && t[i] >= '0' && t[i] <= '9'; ++i) {
      frac.push_back(t[i]);
    }
  }
  // Missing digits are padded and extra ones dropped: .1 gives .100, and no fraction gives .000.
  frac.resize(3, '0');
  return out + "." + frac;
}

// The address part of "1.2.3.4:5678" or "[::1]:5678"; other peers (USB, UNIX sockets) as given.
std::string hostOf(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    if (end != std::string::npos) return remote.substr(1, end - 1);
  }
  // Only a single colon followed by digits alone counts as a port, so a bare IPv6 address such as
  // ::1 is returned whole.
  auto colon = remote.find(':');
  if (colon != std::string::npos && colon == remote.rfind(':') && colon + 1 < remote.size() &&
      remote.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    return remote.substr(0, colon);
  }
  return remote;
}

bool isHeader(const std::string& key) {
  return key == "time" || key == "level" || key == "msg" || key == "helperVersion" || key == "helperBuild";
}

void appendValue(std::string& out, const Record& v) {
  if (!v.is_string()) {
    out += v.dump();
    return;
  }
  const auto& s = v.get_ref<const std::string&>();
  // A string is written plain when it is non-empty and has no space, = or quote; otherwise it is
  // JSON-quoted, so the key=value list stays unambiguous.
  if (!s.empty() && s.find_first_of(" =\"") == std::string::npos) {
    out += s;
  } else {
    AppendJSONString(out, s);
  }
}

// key=value for each attribute but the record's header and the keys in `skip`.
std::string attrsText(const Record& rec, std::initializer_list<const char*> skip) {
  std::string out;
  for (const auto& [k, v] : rec.items()) {
    if (isHeader(k)) continue;
    bool skipped = false;
    for (const char* s : skip) skipped |= k == s;
    if (skipped) continue;
    if (!out.empty()) out.push_back(' ');
    out += k;
    out.push_back('=');
    appendValue(out, v);
  }
  return out;
}

}  // namespace

std::string VerboseLine(const Record& rec) {
  std::string line = clockOf(rec, true);
  std::string level = text(rec, "level");
  // The level is padded to five characters so that messages line up: INFO and WARN get one space,
  // DEBUG and ERROR none.
  line += " " + level + std::string(level.size() < 5 ? 5 - level.size() : 0, ' ') + " ";
  if (auto c = text(rec, "component"); !c.empty()) line += c + ": ";
  line += text(rec, "msg");
  if (auto attrs = attrsText(rec, {"component"}); !attrs.empty()) line += " " + attrs;
  return terminalSafe(line) + "\n";
}

ConsoleWriter::ConsoleWriter(std::shared_ptr<Writer> out, bool verbose) : out_(std::move(out)), verbose_(verbose) {}

bool ConsoleWriter::Write(std::string_view line) {
  // Parsed without exceptions, so invalid JSON comes back as a discarded value instead of
  // throwing.
  auto rec = Record::parse(line, nullptr, false);
  // The lock is held through the write to out_, so lines from several loggers do not interleave
  // and the maps stay consistent.
  std::lock_guard<std::mutex> l(mu_);
  // Trailing newlines are cut before escaping so they do not show as \x0a; a line made only of
  // newlines prints as an empty line.
  if (rec.is_discarded() || !rec.is_object()) {
    // Not a record of ours; shown as it came (made safe) rather than lost.
    return out_->Write(terminalSafe(line.substr(0, line.find_last_not_of('\n') + 1)) + "\n");
  }
  if (verbose_) return out_->Write(VerboseLine(rec));
  auto shown = brief(rec);
  if (!shown) return true;
  std::string clock = clockOf(rec, false);
  return out_->Write((clock.empty() ? "" : clock + " ") + *shown + "\n");
}

bool ConsoleWriter::firstSeen(const Record& rec) {
  // The key is the record without its time, so a repeat with an identical message and attributes
  // counts as already seen.
  Record key = rec;
  key.erase("time");
  std::string k = key.dump();
  if (!seen_.insert(k).second) return false;
  seenOrder_.push_back(std::move(k));
  // Oldest-first eviction keeps at most kRememberedWarnings keys, so the 1025th distinct warning
  // forgets the first.
  if (seenOrder_.size() > kRememberedWarnings) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return true;
}

std::optional<std::string> ConsoleWriter::brief(const Record& rec) {
  std::string level = text(rec, "level");
  std::string msg = text(rec, "msg");
  std::string component = text(rec, "component");

  if (level == "WARN" || level == "ERROR") {
    if (!firstSeen(rec)) return std::nullopt;
    std::string err = text(rec, "err");
    std::string attrs = attrsText(rec, {"component", "session", "err"});
    // The error text comes first, then the remaining attributes, joined by "; " and cut together
    // to kMaxBriefValue characters.
    std::string detail = err;
    if (!attrs.empty()) detail += (detail.empty() ? "" : "; ") + attrs;
    std::string out = (level == "WARN" ? "warning: " : "error: ") + terminalSafe(msg);
    if (!detail.empty()) out += " (" + terminalSafe(detail, kMaxBriefValue) + ")";
    return out;
  }

  if (component == "pluginbus") {
    std::string tool = text(rec, "tool");
    std::string session = text(rec, "session");
    if (msg == "plugin handshake complete") {
      plugins_[tool] = session;
      return "plug-in connected: " + terminalSafe(tool, kMaxBriefValue);
    }
    if (msg == "plugin disconnected") {
      auto it = plugins_.find(tool);
      // Only the disconnect of the tool's newest session is shown; an older session of the same
      // tool ending says nothing.
      if (it == plugins_.end() || it->second != session) return std::nullopt;
      plugins_.erase(it);
      return "plug-in left: " + terminalSafe(tool, kMaxBriefValue);
    }
  }
  if (component == "lanserver") {
    std::string session = text(rec, "session");
    if (msg == "device handshake complete") {
      std::string name = terminalSafe(text(rec, "deviceName"), kMaxBriefValue);
      std::string host = terminalSafe(hostOf(text(rec, "remote")), kMaxBriefValue);
      // The label is the name and host when both exist, otherwise whichever one exists.
      std::string label = name.empty() ? host : host.empty() ? name : name + " (" + host + ")";
      if (label.empty()) label = "unnamed device";
      phones_[session] = label;
      return "phone connected: " + label;
    }
    if (msg == "superseding earlier session for device") {
      // The same device connected again (already shown); its old session's end is no news.
      phones_.erase(text(rec, "oldSession"));
      return std::nullopt;
    }
    if (msg == "mobile disconnected") {
      auto it = phones_.find(session);
      // A session that never completed a handshake, or was superseded, leaves silently.
      if (it == phones_.end()) return std::nullopt;
      std::string out = "phone left: " + it->second;
      phones_.erase(it);
      return out;
    }
  }
  if (msg == "another helper instance is running; exiting cleanly") {
    auto pid = rec.find("holderPID");
    std::string which = pid != rec.end() && pid->is_number_integer() && pid->get<std::int64_t>() > 0
                            ? " (pid " + pid->dump() + ")"
                            : "";
    return "another helper is already running" + which + "; this one exits";
  }
  return std::nullopt;
}

}  // namespace ovelis::logging
