/*
 * Keeps a dated folder tree of preview images, one image per tool and artboard at a time, and
 * prunes old days. SaveAt checks the last hash and last save time for the tool|artboard key under
 * the mutex and skips unchanged or too-frequent images. It then writes the bytes into the
 * local-date folder under a sanitized, second-stamped name, using writeNew so concurrent or
 * same-named saves never overwrite each other. Due answers only the interval half of that check,
 * and Cleanup removes day folders older than the retention period. Both the save check and Due
 * read the time-keyed maps that SaveAt updates.
 */
#include "history/store.h"

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/utf8.h"
#include "lifecycle/paths.h"
#include "platform/calendar.h"
#include "platform/files.h"

namespace ovelis::history {

namespace {

// Bound on each sanitized name part; every output character is ASCII, so this is also a bound of
// 64 characters.
constexpr std::size_t kMaxNamePart = 64;
// Same-second collisions need that many artboards whose names sanitise alike; past this the
// folder is clearly not ours to fill.
constexpr int kMaxSuffix = 1000;

// Unicode's White_Space, as trimming treats it.
bool isSpace(char32_t c) {
  // The code points U+2000 to U+200A are covered by the range test in the default branch.
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Code points of `s`; a byte that starts no well-formed sequence is one U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 means the byte at i starts no valid sequence, and exactly one byte is consumed
    // for it.
    std::size_t n = base::UTF8SequenceLength(s, i);
    auto b0 = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: for "é" (C3 A9), n is 2, so 0xC3 & 0x1F gives
    // 0x03, and the loop then computes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b0 : (b0 & (0xFFu >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Lower case as far as it can end in ASCII: the two non-ASCII capitals whose simple lower-case
// mapping is an ASCII letter included.
char32_t lower(char32_t c) {
  // Other non-ASCII letters stay unchanged and later become '-' in sanitize.
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x0130) return 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  return c;
}

std::string localDate(TimePoint t) {
  // The time is floored to whole seconds and formatted in the local calendar, so each save lands
  // in the folder of its local day.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm = platform::LocalTime(tt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A folder name "YYYY-MM-DD" that is a real date, as 00:00 UTC of that day.
std::optional<std::chrono::sys_days> parseDay(const std::string& name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  // Returns -1 on any non-digit, which the caller treats as no date.
  auto num = [&](std::size_t from, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Rejects numbers that form no calendar day, such as month 13 or day 30 of month 02.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Writes `bytes` under the first free name of <stem>.<ext>, <stem>_1.<ext>, ...: two artboards whose
// names sanitise alike, saved in the same second, must not overwrite each other, and neither may
// two writers share a temporary file.
base::Error writeNew(const std::string& dir, const std::string& stem, const std::string& extension,
                     std::span<const std::uint8_t> bytes) {
  auto nameFor = [&](int n) {
    return base::JoinPath(dir, n == 0 ? stem + "." + extension : stem + "_" + std::to_string(n) + "." + extension);
  };
  int n = 0;
  platform::File f;
  std::string tmp;
  platform::OpenOptions opts;
  // Exclusive create fails with file_exists when the temporary name is already taken, which moves
  // the loop on to the next suffix; noFollow refuses a link in its place.
  opts.write = opts.create = opts.exclusive = opts.noFollow = true;
  opts.mode = 0600;
  for (;; ++n) {
    tmp = nameFor(n) + ".tmp";
    if (n > kMaxSuffix) return base::Error::Wrap("history write", base::Error::Path("open", tmp, std::make_error_code(std::errc::file_exists)));
    std::error_code ec;
    f = platform::File::Open(tmp, opts, ec);
    if (!ec) break;
    if (ec != std::errc::file_exists) return base::Error::Wrap("history write", base::Error::Path("open", tmp, ec));
  }
  if (auto ec = f.WriteAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    f.Close();
    platform::Remove(tmp);
    return base::Error::Wrap("history write", base::Error::Path("write", tmp, ec));
  }
  // No fsync: a preview lost to a power cut is not worth holding up the thread for.
  if (auto ec = f.Close()) {
    platform::Remove(tmp);
    return base::Error::Wrap("history write", base::Error::Path("close", tmp, ec));
  }
  // The search restarts at the suffix the temporary file got, because a final name can be taken
  // even when its .tmp is free; for example, stem_2.png.tmp may end up as stem_3.png.
  for (; n <= kMaxSuffix; ++n) {
    std::string final = nameFor(n);
    auto ec = platform::RenameNoReplace(tmp, final);
    if (!ec) return {};
    if (ec != std::errc::file_exists) {
      platform::Remove(tmp);
      return base::Error::Wrap("history rename", base::Error::Wrap("rename " + tmp + " " + final, base::Error::FromCode(ec)));
    }
  }
  platform::Remove(tmp);
  return base::Error::Wrap("history rename", base::Error::Path("rename", tmp, std::make_error_code(std::errc::file_exists)));
}

}  // namespace

// FNV-1a over the bytes: each byte is XORed into the hash, and the hash is then multiplied by the
// 64-bit prime, modulo 2^64.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// "  My Board! " is trimmed to "My Board!" and then mapped character by character to "my-board-";
// input that is empty or only whitespace gives "x".
std::string sanitize(std::string_view text) {
  std::vector<char32_t> cps = codePoints(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && isSpace(cps[begin])) ++begin;
  while (end > begin && isSpace(cps[end - 1])) --end;
  if (begin == end) return "x";
  std::string out;
  for (std::size_t i = begin; i < end && out.size() < kMaxNamePart; ++i) {
    char32_t c = lower(cps[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

std::string ext(std::string_view format) {
  std::string f(format);
  for (char& c : f) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The comparison is case-insensitive, so "JPEG" and "Jpg" both give "jpg"; any format not listed
  // gives "bin".
  if (f == "jpg" || f == "jpeg") return "jpg";
  if (f == "png") return "png";
  if (f == "webp") return "webp";
  return "bin";
}

Store::Store(const std::string& dataDir, logging::Logger log, NowFn now)
    : root_(base::JoinPath(dataDir, lifecycle::kHistoryDir)),
      log_(log.With({{"component", "history"}})),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::system_clock::now(); })) {}

std::shared_ptr<Store> New(const std::string& dataDir, logging::Logger log) {
  return std::make_shared<Store>(dataDir, std::move(log));
}

bool Store::Due(const std::string& tool, const std::string& artboardID, TimePoint t) const {
  std::lock_guard l(mu_);
  auto it = lastSave_.find(tool + "|" + artboardID);
  // Only the interval is checked here; a repeated image is still reported as due.
  return it == lastSave_.end() || t - it->second >= kMinInterval;
}

std::pair<bool, base::Error> Store::Save(const std::string& tool, const std::string& artboardID,
                                         const std::string& artboardName, const std::string& format,
                                         std::span<const std::uint8_t> bytes) {
  return SaveAt(now_(), tool, artboardID, artboardName, format, bytes);
}

std::pair<bool, base::Error> Store::SaveAt(TimePoint t, const std::string& tool, const std::string& artboardID,
                                           const std::string& artboardName, const std::string& format,
                                           std::span<const std::uint8_t> bytes) {
  if (tool.empty() || artboardID.empty() || bytes.empty()) return {false, {}};
  const std::string key = tool + "|" + artboardID;
  const std::uint64_t hash = fnv1a64(bytes);
  {
    std::lock_guard l(mu_);
    auto last = lastHash_.find(key);
    // An unchanged image is skipped whatever the time, before the interval is even looked at.
    if ((last == lastHash_.end() ? 0 : last->second) == hash) return {false, {}};
    auto saved = lastSave_.find(key);
    if (saved != lastSave_.end() && t - saved->second < kMinInterval) return {false, {}};
    // Recorded before the write, so an image whose write fails is not tried again.
    lastHash_[key] = hash;
    lastSave_[key] = t;
  }
  // The folder comes from t, not from the current time, so SaveAt with a past t files the image
  // under that day.
  std::string dir = base::JoinPath(root_, localDate(t));
  if (auto err = base::MkdirAll(dir, 0700)) return {false, base::Error::Wrap("history mkdir", err)};
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::string stem = sanitize(tool) + "_" + sanitize(artboardName.empty() ? artboardID : artboardName) + "_" +
                     std::to_string(secs);
  if (auto err = writeNew(dir, stem, ext(format), bytes)) return {false, err};
  return {true, {}};
}

std::pair<int, base::Error> Store::Cleanup(int retentionDays) {
  namespace fs = std::filesystem;
  if (retentionDays <= 0) return {0, {}};
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    if (ec.value() == ENOENT) return {0, {}};
    return {0, base::Error::Wrap("history readdir", base::Error::Path("open", root_, ec))};
  }
  // Days are counted from midnight UTC of the current day: with 7 days of retention, a folder
  // named exactly 7 days back equals the cutoff and is kept, while one named 8 days back is
  // removed.
  const auto cutoff = std::chrono::floor<std::chrono::days>(now_()) - std::chrono::days(retentionDays);
  std::vector<fs::path> old;
  base::Error first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error ends the scan, but folders already collected are still removed, and the error
    // is returned alongside the count.
    if (ec) break;
    std::error_code sec;
    // A link to a folder is not a day folder of ours.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    auto day = parseDay(it->path().filename().string());
    if (day && *day < cutoff) old.push_back(it->path());
  }
  if (ec) first = base::Error::Wrap("history readdir", base::Error::Path("readdir", root_, ec));
  int removed = 0;
  for (const auto& p : old) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (rec) {
      // Only the first error is kept; removal goes on for the remaining folders.
      if (!first) first = base::Error::Path("remove", p.string(), rec.value());
    } else {
      ++removed;
    }
  }
  if (removed > 0) log_.Info("purged old history", {{"dirs", removed}, {"retentionDays", retentionDays}});
  return {removed, first};
}

}  // namespace ovelis::history
