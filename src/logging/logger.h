// The structured JSON-lines logger. A record is one line: "time", "level", "msg", the derived
// logger's attributes in the order they were added, then the call's attributes in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

#include "platform/files.h"

namespace ovelis::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
const char* LevelName(Level l);

using Value = nlohmann::ordered_json;

// One named value. Errors become their text, durations integer nanoseconds, lists arrays.
struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v ? v : "")) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e ? Value(e.Text()) : Value(nullptr)) {}
  template <class R, class P>
  Attr(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)), value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  template <class T>
  Attr(std::string k, const std::vector<T>& list) : key(std::move(k)), value(Value::array()) {
    for (const auto& x : list) value.push_back(x);
  }
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// Where whole records go. Write is called with one complete line (newline included) and the
// logger's lock held; it reports failure but must not throw.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Write(std::string_view line) = 0;
};

// Writes to each writer in turn; a failing writer stops the record from reaching the later ones.
class MultiWriter final : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  bool Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

// Standard output (or any descriptor or handle, borrowed: never closed here), unbuffered.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(platform::NativeHandle h) : fd_(h) {}
  bool Write(std::string_view line) override;

 private:
  platform::NativeHandle fd_;
};

// Collects lines in memory; for tests and diagnostics.
class MemoryWriter final : public Writer {
 public:
  bool Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Parsed records; a line that is not JSON is skipped.
  std::vector<nlohmann::ordered_json> Records() const;

 private:
  mutable std::mutex mu_;
  std::string all_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<Writer> out, Level min);

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::vector<Attr> attrs) const;
  bool Enabled(Level l) const;

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  // Like Log, but gives up instead of waiting for the lock (used from crash handlers).
  void TryLog(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  struct Sink {
    std::mutex mu;  // serialises whole records
    std::shared_ptr<Writer> out;
    Level min = Level::kInfo;
  };
  std::string format(Level l, std::string_view msg, const Attr* attrs, std::size_t n) const;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const std::string> prefix_;  // pre-encoded derived attributes: ,"k":v...
};

// JSON encoding the way the records need it: invalid UTF-8 replaced, control characters as
// \u00XX (except \n \r \t), U+2028/U+2029 escaped, integral floats without a fraction.
void AppendJSON(std::string& out, const Value& v);
void AppendJSONString(std::string& out, std::string_view s);

// Local time as RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t, bool utc = false);

}  // namespace ovelis::logging
