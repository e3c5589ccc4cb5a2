// ovelis-plugin-sim: stands in for a design-tool plug-in. It finds the service through
// helper.port and helper.token, and sends artboards from image files, from a folder it watches, or
// from a built-in design that changes every second.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "lifecycle/paths.h"
#include "sync/codec.h"
#include "tools/design_gen.h"
#include "tools/flags.h"
#include "tools/plugin_client.h"
#include "platform/files.h"
#include "platform/signals.h"

using namespace ovelis;
using tools::json;

namespace {

std::atomic<bool> g_stop{false};

const char* kUsage =
    "usage: ovelis-plugin-sim [options] [image files...]\n"
    "  -tool NAME        design tool id (default photoshop)\n"
    "  -data-dir DIR     the service's data folder (default: the user's)\n"
    "  -port N -token T  dial this port with this token instead of reading the data folder\n"
    "  -dir FOLDER       send the images in FOLDER and every new or changed one at once\n"
    "  -size WxH         size of the built-in design (default 1280x800)\n"
    "  -format F         png or rgba8 for the built-in design (default png)\n"
    "  -interval-ms N    change the built-in design every N ms (default 1000; 0 = never); its\n"
    "                    frames are drawn and encoded once and cycled (2..60 steps, 256 MiB at most),\n"
    "                    so a short interval is limited by the service, not by this program\n"
    "  -duration-s N     stop after N seconds (default: run until interrupted)\n";

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One artboard as sent: its metadata, the wire format name and the already-encoded bytes.
struct Artwork {
  sync::Artboard board;
  std::string format;
  Bytes bytes;  // shared: a frame is sent, kept and cached without copies
};

// The extension is lowercased first, so "A.PNG" counts as png; any other extension gives an empty
// string, which callers treat as not an image.
std::string formatOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == ".png") return "png";
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
  if (ext == ".webp") return "webp";
  return "";
}

// Returns nothing for an unsupported extension or an unreadable file. For "shots/a.png" the ID is
// "a.png" and the Name "a"; the size comes from decoding png or jpeg only, so webp, or a failed
// decode, keeps the Artboard's default size.
std::optional<Artwork> loadFile(const std::string& path) {
  std::string format = formatOf(path);
  if (format.empty()) return std::nullopt;
  auto data = base::ReadFile(path);
  if (!data.Ok()) return std::nullopt;
  Artwork a;
  a.format = format;
  a.bytes = std::make_shared<const std::vector<std::uint8_t>>(data.value.begin(), data.value.end());
  a.board.ID = std::filesystem::path(path).filename().string();
  a.board.Name = std::filesystem::path(path).stem().string();
  if (format != "webp") {
    auto img = sync::DecodeBytes(*a.bytes, format);
    if (img.Ok()) {
      a.board.Width = img.value.Width;
      a.board.Height = img.value.Height;
    }
  }
  return a;
}

// Holds artboards by ID plus their first-seen order and the active one. It is used both from the
// main loop and from the client's I/O thread through Handle, hence the mutex.
class Simulator {
 public:
  Simulator(tools::PluginClient& client, std::string tool) : client_(client), tool_(std::move(tool)) {}

  void SetArtworks(std::vector<Artwork> arts, const std::string& active) {
    std::lock_guard<std::mutex> l(mu_);
    arts_.clear();
    order_.clear();
    for (auto& a : arts) {
      order_.push_back(a.board.ID);
      arts_[a.board.ID] = std::move(a);
    }
    // With no active ID given, the first artwork becomes active; with no artworks, the active ID
    // stays empty.
    active_ = active.empty() && !order_.empty() ? order_.front() : active;
  }
  void Update(Artwork a, bool makeActive) {
    std::lock_guard<std::mutex> l(mu_);
    // A new ID is appended to the order; replacing a known ID keeps its place in the list.
    if (!arts_.count(a.board.ID)) order_.push_back(a.board.ID);
    std::string id = a.board.ID;
    arts_[id] = std::move(a);
    if (makeActive) active_ = id;
  }
  void SendList() {
    std::vector<sync::Artboard> boards;
    std::string active;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Every ID in order_ also has an entry in arts_, since both are updated together under the
      // lock.
      for (auto& id : order_) boards.push_back(arts_[id].board);
      active = active_;
    }
    client_.SendArtboardList("sim-doc", "Simulated document", boards);
    if (!active.empty()) client_.SendCurrentArtboard(active);
  }
  void SendImage(std::string id) {
    Artwork a;
    {
      std::lock_guard<std::mutex> l(mu_);
      // An empty ID means the active artboard; an unknown ID sends nothing.
      if (id.empty()) id = active_;
      auto it = arts_.find(id);
      if (it == arts_.end()) return;
      // The copy is made under the lock and the send happens after it is released; the bytes are
      // shared, so the copy does not duplicate the image.
      a = it->second;
    }
    if (!a.bytes) return;
    // The first pixmap of each Simulator carries seq 1, and a new Simulator is made per
    // connection.
    auto err = client_.SendPixmap(a.board.ID, a.format, a.board.Width, a.board.Height, *a.bytes, ++seq_);
    // A failed send is only printed, with its error text appended.
    std::printf("sent %s %s %dx%d %zu bytes%s\n", a.board.ID.c_str(), a.format.c_str(), a.board.Width,
                a.board.Height, a.bytes->size(), err ? (" (" + err.Text() + ")").c_str() : "");
    std::fflush(stdout);
  }
  void Handle(const json& env) {
    std::string type = env.value("type", "");
    // Without a payload, p is null, so the is_object checks below fail.
    const json& p = env.contains("payload") ? env["payload"] : json();
    if (type == "request_capture") {
      // A capture request without an artboardId sends the active artboard.
      SendImage(p.is_object() ? p.value("artboardId", "") : "");
    } else if (type == "select_artboard" && p.is_object()) {
      std::string id = p.value("artboardId", "");
      {
        std::lock_guard<std::mutex> l(mu_);
        // Selecting an unknown artboard is ignored; a known one becomes active, is announced and
        // then sent.
        if (!arts_.count(id)) return;
        active_ = id;
      }
      client_.SendCurrentArtboard(id);
      SendImage(id);
    } else if (type == "open_image" && p.is_object()) {
      std::printf("open_image %s %s %s\n", p.value("uploadId", "").c_str(), p.value("fileName", "").c_str(),
                  p.value("path", "").c_str());
      std::fflush(stdout);
      // Every open_image is answered with status "ok"; only its fields are printed.
      client_.Send("image_upload_result", {{"uploadId", p.value("uploadId", "")}, {"status", "ok"}, {"message", ""}});
    } else if (type == "status" && p.is_object() && p.contains("devices")) {
      std::printf("devices %s\n", p["devices"].dump().c_str());
      std::fflush(stdout);
    }
  }
  std::string Active() {
    std::lock_guard<std::mutex> l(mu_);
    return active_;
  }

 private:
  tools::PluginClient& client_;
  std::string tool_;
  std::mutex mu_;
  std::map<std::string, Artwork> arts_;
  std::vector<std::string> order_;
  std::string active_;
  std::atomic<int> seq_{0};
};

// The built-in design's frames, drawn and encoded once: each variant cycles through `Count()`
// steps, so a fast interval measures the service rather than this program's drawing. A thread
// prepares them from the start; a frame not ready yet is made on the spot.
class FrameCycle {
 public:
  // Prepares the built-in design's frames for two variants.
  FrameCycle(int w, int h, std::string format) : w_(w), h_(h), format_(std::move(format)) {
    // At most 256 MiB of frames for the two variants, and 2..60 steps each.
    std::size_t frame = static_cast<std::size_t>(w) * h * (format_ == "png" ? 1 : 4);
    // For 1280x800, png counts as 1,024,000 bytes per frame: 268,435,456 / 2,048,000 = 131,
    // clamped to 60 steps. rgba8 counts as 4,096,000 bytes: 268,435,456 / 8,192,000 = 32 steps.
    count_ = static_cast<int>(std::clamp<std::size_t>((std::size_t{256} << 20) / (2 * frame), 2, 60));
    // The frames are made step by step, both variants per step, so early steps are ready first.
    // stop_ is checked between frames, so the destructor waits for at most the frame being made.
    warm_ = std::thread([this] {
      for (int step = 0; step < count_ && !stop_; ++step) {
        for (int variant = 0; variant < 2 && !stop_; ++variant) Frame(variant, step);
      }
    });
  }
  ~FrameCycle() {
    stop_ = true;
    warm_.join();
  }
  int Count() const { return count_; }
  // The step is taken modulo Count(), so callers may pass a step that keeps growing. Drawing
  // happens outside the lock, so two threads may draw the same frame; emplace keeps the first one
  // stored and returns it to both, so every caller shares one buffer.
  Bytes Frame(int variant, int step) {
    auto key = std::make_pair(variant, step % count_);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = frames_.find(key); it != frames_.end()) return it->second;
    }
    auto px = tools::GenerateDesign(w_, h_, key.second, variant);
    Bytes made;
    if (format_ == "png") {
      // The generated pixels are 4 bytes each, hence a stride of width times 4.
      auto png = sync::EncodePNG(px, w_, h_, static_cast<std::size_t>(w_) * 4);
      // A failed PNG encode caches an empty buffer for that frame.
      made = std::make_shared<const std::vector<std::uint8_t>>(png.Ok() ? std::move(png.value) : std::vector<std::uint8_t>());
    } else {
      made = std::make_shared<const std::vector<std::uint8_t>>(std::move(px));
    }
    std::lock_guard<std::mutex> l(mu_);
    return frames_.emplace(key, made).first->second;
  }
  Artwork Art(int variant, int step) {
    Artwork a;
    // Variant 1 is the "detail" artboard and any other value is "home", both the same size.
    a.board = variant ? sync::Artboard{"detail", "Detail", w_, h_, "", "", ""} : sync::Artboard{"home", "Home", w_, h_, "", "", ""};
    a.format = format_;
    a.bytes = Frame(variant, step);
    return a;
  }

 private:
  const int w_, h_;
  const std::string format_;
  int count_ = 2;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::pair<int, int>, Bytes> frames_;
  std::thread warm_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  platform::OnStopRequest([] { g_stop = true; });
  auto flags = tools::Flags::Parse(argc, argv, {"h", "help"});
  if (!flags.error.empty() || flags.Bool("h") || flags.Bool("help")) {
    std::fputs(kUsage, stderr);
    // Help exits with 0 and a flag error with 2.
    return flags.error.empty() ? 0 : 2;
  }
  int w = 1280, h = 800;
  // A failed scan keeps the defaults, and "640" alone sets only the width, giving 640x800.
  std::sscanf(flags.Get("size", "1280x800").c_str(), "%dx%d", &w, &h);
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    std::fprintf(stderr, "bad -size\n");
    return 2;
  }
  std::string format = flags.Get("format", "png");
  if (format != "png" && format != "rgba8") {
    std::fprintf(stderr, "bad -format: %s\n", format.c_str());
    return 2;
  }
  int interval = flags.Int("interval-ms", 1000);
  int duration = flags.Int("duration-s", 0);
  std::string dir = flags.Get("dir");
  // A duration of 0 puts the deadline a billion seconds away, which in practice means running
  // until interrupted.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(duration > 0 ? duration : 1000000000);

  tools::PluginConfig cfg;
  cfg.tool = flags.Get("tool", "photoshop");

  // The step lives outside the reconnect loop, so the design resumes where it stopped after a
  // reconnect.
  int step = 0;
  // What a file was when last sent. The time alone misses a replacement: Windows keeps a copied
  // file's time, and two files written within one clock tick share it; the file's identity and
  // size change with a rename or a rewrite.
  struct Seen {
    std::chrono::system_clock::time_point modified;
    std::uint64_t size = 0;
    platform::FileId id;
    // The defaulted comparison treats a file as unchanged only when time, size and identity all
    // match.
    bool operator==(const Seen&) const = default;
  };
  std::map<std::string, Seen> seen;
  std::unique_ptr<FrameCycle> cycle;
  // The frame cycle is made once, before any connection, so its frames survive reconnects.
  if (flags.positional.empty() && dir.empty()) cycle = std::make_unique<FrameCycle>(w, h, format);
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    // With -port given, the flags are used on every attempt; otherwise the data folder is read
    // again each time, so a restarted service with a new port or token is found.
    if (flags.values.count("port")) {
      cfg.port = flags.Int("port", 0);
      cfg.token = flags.Get("token");
    } else {
      std::string dataDir = flags.Get("data-dir");
      if (dataDir.empty()) dataDir = lifecycle::DataDir().value;
      auto bus = tools::FindBus(dataDir);
      if (!bus.Ok()) {
        std::fprintf(stderr, "waiting for the service: %s\n", bus.err.Text().c_str());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      cfg.port = bus.value.port;
      cfg.token = bus.value.token;
    }
    // A fresh client and simulator for each connection. OnEnvelope is set before Connect, so no
    // envelope after ready is missed.
    tools::PluginClient client;
    Simulator sim(client, cfg.tool);
    client.OnEnvelope = [&](const json& env) { sim.Handle(env); };
    if (auto err = client.Connect(cfg)) {
      std::fprintf(stderr, "connect: %s; retrying\n", err.Text().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    std::printf("connected to 127.0.0.1:%d as %s (session %s)\n", cfg.port, cfg.tool.c_str(), client.SessionID().c_str());
    std::fflush(stdout);

    // The image files are read from disk again on each connection.
    std::vector<Artwork> arts;
    for (const auto& f : flags.positional) {
      if (auto a = loadFile(f)) arts.push_back(std::move(*a));
      else std::fprintf(stderr, "skipping %s: not a png, jpeg or webp file\n", f.c_str());
    }
    bool generate = arts.empty() && dir.empty();
    if (generate) {
      arts.push_back(cycle->Art(0, step));
      arts.push_back(cycle->Art(1, step));
    }
    // Clearing what was seen makes the first poll of a new connection treat every file in the
    // folder as new, so the service gets the full list again.
    seen.clear();
    sim.SetArtworks(std::move(arts), "");
    sim.SendList();
    // With -dir, nothing is loaded yet, so nothing is sent until the first poll.
    sim.SendImage("");

    using Clock = std::chrono::steady_clock;
    const auto every = std::chrono::milliseconds(interval);
    auto nextChange = Clock::now() + every;
    // The first poll is due at once, so it runs after the first sleep of at most 100 ms.
    auto nextPoll = Clock::now();
    // The inner loop ends on a stop request, a closed connection or the deadline, and then
    // reconnects unless stopping.
    while (!g_stop && client.Open() && Clock::now() < deadline) {
      // Wake for the next change of the design, else for the folder's next look (or an interrupt).
      auto wake = Clock::now() + std::chrono::milliseconds(100);
      if (generate && interval > 0) wake = std::min(wake, nextChange);
      std::this_thread::sleep_until(wake);
      if (!dir.empty() && Clock::now() >= nextPoll) {
        nextPoll = Clock::now() + std::chrono::milliseconds(100);
        std::error_code ec;
        bool listChanged = false;
        std::string changed;
        // With an error code, a missing or unreadable folder gives no entries, and the next poll
        // tries again in 100 ms.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
          if (!e.is_regular_file(ec) || formatOf(e.path().string()).empty()) continue;
          platform::FileInfo info;
          // A file that cannot be stat'ed is skipped and looked at again on the next poll.
          if (platform::Stat(e.path().string(), info)) continue;
          const Seen now{info.modified, info.size, info.id};
          auto it = seen.find(e.path().string());
          if (it != seen.end() && it->second == now) continue;
          // A file that fails to load is not recorded as seen, so it is retried on the next poll.
          if (auto a = loadFile(e.path().string())) {
            // Only a path not seen before changes the list; a changed known file just has its
            // image sent again.
            listChanged |= it == seen.end();
            seen[e.path().string()] = now;
            // When several files change in one poll, each becomes active in turn, so only the last
            // one is announced and sent.
            changed = a->board.ID;
            sim.Update(std::move(*a), true);
          }
        }
        if (listChanged) sim.SendList();
        if (!changed.empty()) {
          // When the list was sent, SendList already announced the active artboard, which is this
          // last changed one.
          if (!listChanged) client.SendCurrentArtboard(changed);
          sim.SendImage(changed);
        }
      }
      if (generate && interval > 0 && Clock::now() >= nextChange) {
        // A send that took longer than the interval does not cause a burst to catch up.
        nextChange = std::max(nextChange + every, Clock::now());
        ++step;
        std::string active = sim.Active();
        // Only the active variant gets the new step: anything but "detail" draws variant 0, and
        // the other artboard keeps its earlier frame. Passing false leaves the active artboard as
        // it is.
        sim.Update(cycle->Art(active == "detail" ? 1 : 0, step), false);
        sim.SendImage(active);
      }
    }
    // Pending writes get up to 5 seconds to go out before the client is destroyed.
    client.Flush(std::chrono::seconds(5));
    if (!g_stop && std::chrono::steady_clock::now() < deadline) {
      std::fprintf(stderr, "connection closed (code %d); reconnecting\n", client.CloseCode());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return 0;
}
