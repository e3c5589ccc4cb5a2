/*
 * Builds each log record as one JSON line by hand and hands it to a Writer. A Logger shares one
 * Sink (writer, minimum level and mutex) with every copy made by With. It also carries an
 * immutable prefix of already-encoded attributes, so format only has to join the time, level,
 * message, prefix and the call's own attributes. AppendJSONString and AppendJSON do the encoding
 * and FormatTime writes the RFC 3339 time. The writers fan lines out, write them to a descriptor
 * or keep them in memory.
 */
#include "logging/logger.h"

#include "base/utf8.h"
#include "platform/calendar.h"
#include "platform/console.h"

#include <charconv>
#include <cmath>
#include <ctime>

namespace ovelis::logging {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Any value outside the four enumerators is named INFO.
  return "INFO";
}

bool MultiWriter::Write(std::string_view line) {
  for (auto& w : ws_) {
    // Stops at the first failing writer, so later writers do not get the line.
    if (!w->Write(line)) return false;
  }
  return true;
}

bool FdWriter::Write(std::string_view line) { return platform::WriteAllTo(fd_, line); }

bool MemoryWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  all_.append(line);
  return true;
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all_.size()) {
    std::size_t nl = all_.find('\n', start);
    // A final line without a newline is still returned, and a trailing newline adds no empty
    // entry.
    if (nl == std::string::npos) nl = all_.size();
    out.push_back(all_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<nlohmann::ordered_json> MemoryWriter::Records() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : Lines()) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    // Lines that are not valid JSON are skipped.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = base::UTF8SequenceLength(s, i);
    // Each byte that starts no valid UTF-8 sequence becomes one U+FFFD escape.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9), which JavaScript treats as line terminators, are
    // written as escapes.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendJSON(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        // JSON has no form for these; a text keeps the record valid.
        AppendJSONString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        break;
      }
      char buf[64];
      std::to_chars_result r;
      double a = std::fabs(d);
      // Zero and magnitudes from 1e-6 up to but not including 1e21 use fixed notation, and
      // everything else uses exponent form. to_chars without a precision gives the shortest text
      // that reads back as the same double, so 0.1 prints as 0.1.
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      } else {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      }
      out.append(buf, r.ptr);
      break;
    }
    case Value::value_t::string: AppendJSONString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k);
        out.push_back(':');
        AppendJSON(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Floor division for times before the epoch: half a second before it gives secs -1 and frac
  // 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  long off = 0;
  std::tm tm = utc ? platform::UtcTime(secs) : platform::LocalTime(secs, &off);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Trailing zeros are trimmed, so 120 ms prints as .12, and a zero fraction prints nothing.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // A UTC time, or a local zone with zero offset, ends in Z. Otherwise an offset of 19800 s prints
  // +05:30 and -18000 prints -05:00.
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    char o[24];  // room for any long, though real offsets stay within a day
    std::snprintf(o, sizeof o, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += o;
  }
  return out;
}

// The prefix starts empty and is shared between copies; With replaces it rather than changing it.
Logger::Logger(std::shared_ptr<Writer> out, Level min)
    : sink_(std::make_shared<Sink>()), prefix_(std::make_shared<const std::string>()) {
  sink_->out = std::move(out);
  sink_->min = min;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const { return With(std::vector<Attr>(attrs)); }

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  // A Logger without a sink is returned unchanged, and since Enabled is false for it, logging
  // through it does nothing.
  if (!sink_) return l;
  std::string p = *prefix_;
  for (const auto& a : attrs) {
    // Each attribute is stored with its leading comma, ready to follow the message in format. A
    // key that appears both here and in a call is written twice in the record.
    p.push_back(',');
    AppendJSONString(p, a.key);
    p.push_back(':');
    AppendJSON(p, a.value);
  }
  l.prefix_ = std::make_shared<const std::string>(std::move(p));
  return l;
}

bool Logger::Enabled(Level l) const { return sink_ && static_cast<int>(l) >= static_cast<int>(sink_->min); }

std::string Logger::format(Level l, std::string_view msg, const Attr* attrs, std::size_t n) const {
  std::string line;
  line.reserve(160 + prefix_->size());
  line += "{\"time\":";
  // The time is taken while formatting, before the sink's lock, so under contention lines may
  // reach the writer slightly out of time order.
  AppendJSONString(line, FormatTime(std::chrono::system_clock::now()));
  line += ",\"level\":\"";
  line += LevelName(l);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  line += *prefix_;
  for (std::size_t i = 0; i < n; ++i) {
    line.push_back(',');
    AppendJSONString(line, attrs[i].key);
    line.push_back(':');
    AppendJSON(line, attrs[i].value);
  }
  line += "}\n";
  return line;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = format(l, msg, attrs.begin(), attrs.size());
  // The lock serializes writes from every copy of this logger, since they all share one sink.
  std::lock_guard<std::mutex> g(sink_->mu);
  sink_->out->Write(line);  // a failed write is dropped: logging never stops the service
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(l)) return;
  std::string line = format(l, msg, attrs.data(), attrs.size());
  std::lock_guard<std::mutex> g(sink_->mu);
  sink_->out->Write(line);
}

void Logger::TryLog(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = format(l, msg, attrs.begin(), attrs.size());
  // If another thread holds the sink, the record is dropped rather than waited for.
  std::unique_lock<std::mutex> g(sink_->mu, std::try_to_lock);
  if (!g.owns_lock()) return;
  sink_->out->Write(line);
}

}  // namespace ovelis::logging
