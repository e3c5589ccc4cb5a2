/*
 * Tests ConsoleWriter, which reads each JSON log record and decides what a person at the terminal
 * sees. In brief mode it shows only arrivals and departures of plug-ins and phones, a few notable
 * messages, and each distinct warning or error once, each prefixed by the record's clock time. In
 * verbose mode it shows every record on one line. The Console helper builds a logger over a
 * ConsoleWriter over a MemoryWriter, and Next hands back only the lines written since its previous
 * call, so each step can check exactly what one record produced.
 */
#include "logging/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace ovelis::logging {
namespace {

// A service logger writing to a console, as main sets it up, and what the terminal received.
struct Console {
  std::shared_ptr<MemoryWriter> screen = std::make_shared<MemoryWriter>();
  std::shared_ptr<ConsoleWriter> console;
  Logger log;
  // Index of the first screen line not yet returned by Next.
  std::size_t read = 0;

  explicit Console(bool verbose)
      : console(std::make_shared<ConsoleWriter>(screen, verbose)),
        log(Logger(console, verbose ? Level::kDebug : Level::kInfo)
                .With({{"helperVersion", "4.0.25"}, {"helperBuild", "abc 2026-01-01T00:00:00Z"}})) {}

  // The lines written since the last call.
  std::vector<std::string> Next() {
    auto all = screen->Lines();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(read), all.end());
    read = all.size();
    return out;
  }
};

struct Step {
  Level level;
  std::vector<Attr> derived;  // the component's logger
  std::string msg;
  std::vector<Attr> attrs;
  std::string shown;  // after the clock; empty: nothing
};

const std::vector<Attr> kBus = {{"component", "pluginbus"}};
std::vector<Attr> busSession(const char* session, const char* tool) {
  return {{"component", "pluginbus"}, {"session", session}, {"tool", tool}};
}
std::vector<Attr> lanSession(const char* session, const char* remote) {
  return {{"component", "lanserver"}, {"session", session}, {"remote", remote}};
}

TEST(ConsoleWriter, ShowsArrivalsDeparturesAndEachWarningOnce) {
  // The steps run in order against one writer, so later steps depend on what earlier ones left
  // remembered: sessions seen, tools and devices superseded, and warnings already shown.
  const Step steps[] = {
      // Routine records stay in the file.
      {Level::kInfo, {}, "data dir ready", {{"path", "/home/ann/.local/share/Ovelis"}}, ""},
      {Level::kInfo, busSession("s1", "figma"), "pixmap received from plugin", {{"artboard", "a1"}, {"bytes", 1234}}, ""},
      // Plug-ins: a newer session of a tool supersedes the older; the older one's end is no news.
      {Level::kInfo, busSession("s1", "figma"), "plugin handshake complete", {}, "plug-in connected: figma"},
      {Level::kInfo, busSession("s2", "figma"), "plugin handshake complete", {}, "plug-in connected: figma"},
      {Level::kInfo, busSession("s1", "figma"), "plugin disconnected", {}, ""},
      {Level::kInfo, busSession("s2", "figma"), "plugin disconnected", {}, "plug-in left: figma"},
      {Level::kInfo, busSession("s3", "sketch"), "plugin disconnected", {}, ""},
      // Phones: shown once they say who they are, by name and address.
      {Level::kInfo, {{"component", "lanserver"}}, "mobile connected", {{"session", "m1"}, {"remote", "192.168.1.23:50000"}}, ""},
      {Level::kInfo, lanSession("m1", "192.168.1.23:50000"), "device handshake complete",
       {{"deviceName", "Ann's iPhone"}, {"deviceId", "d1"}}, "phone connected: Ann's iPhone (192.168.1.23)"},
      {Level::kInfo, lanSession("m2", "[fe80::1]:50001"), "device handshake complete", {{"deviceName", ""}},
       "phone connected: fe80::1"},
      {Level::kInfo, lanSession("m5", "unix:/run/usbmux-tunnel"), "device handshake complete",
       {{"deviceName", "iPad"}}, "phone connected: iPad (unix:/run/usbmux-tunnel)"},
      // A connection that never identified itself (a probe, a refused page) leaves silently.
      {Level::kInfo, {{"component", "lanserver"}}, "mobile disconnected", {{"session", "m3"}, {"remote", "10.0.0.7:1"}}, ""},
      // The same phone again: its new session is shown, the superseded one's end is not.
      {Level::kInfo, lanSession("m4", "192.168.1.23:50002"), "device handshake complete",
       {{"deviceName", "Ann's iPhone"}}, "phone connected: Ann's iPhone (192.168.1.23)"},
      {Level::kInfo, {{"component", "lanserver"}}, "superseding earlier session for device",
       {{"deviceId", "d1"}, {"oldSession", "m1"}, {"newSession", "m4"}}, ""},
      {Level::kInfo, {{"component", "lanserver"}}, "mobile disconnected", {{"session", "m1"}, {"remote", "192.168.1.23:50000"}}, ""},
      {Level::kInfo, {{"component", "lanserver"}}, "mobile disconnected", {{"session", "m4"}, {"remote", "192.168.1.23:50002"}},
       "phone left: Ann's iPhone (192.168.1.23)"},
      {Level::kInfo, {{"component", "lanserver"}}, "mobile disconnected", {{"session", "m4"}, {"remote", "192.168.1.23:50002"}}, ""},
      // The same message text from another component is not a plug-in or a phone.
      {Level::kInfo, {{"component", "usb"}}, "device handshake complete", {{"session", "u1"}, {"deviceName", "x"}}, ""},
      // Warnings and errors: once per message and attributes (the time always differs).
      {Level::kWarn, kBus, "protocol version mismatch", {{"got", "0.9"}, {"want", "1.0"}},
       "warning: protocol version mismatch (got=0.9 want=1.0)"},
      {Level::kWarn, kBus, "protocol version mismatch", {{"got", "0.9"}, {"want", "1.0"}}, ""},
      {Level::kError, kBus, "protocol version mismatch", {{"got", "0.9"}, {"want", "1.0"}},
       "error: protocol version mismatch (got=0.9 want=1.0)"},
      {Level::kWarn, kBus, "protocol version mismatch", {{"got", ""}, {"want", "1.0"}},
       "warning: protocol version mismatch (got=\"\" want=1.0)"},
      {Level::kWarn, lanSession("m9", "10.0.0.8:4000"), "send frame failed",
       {{"kind", "delta"}, {"bytes", 5120}, {"err", base::Error::New("broken pipe")}},
       "warning: send frame failed (broken pipe; remote=10.0.0.8:4000 kind=delta bytes=5120)"},
      {Level::kError, {}, "helper exited with error", {{"err", base::Error::New("bind 0.0.0.0:9527: address in use")}},
       "error: helper exited with error (bind 0.0.0.0:9527: address in use)"},
      {Level::kWarn, {{"component", "pluginbus"}}, "plugin bus: too many connections; refusing one", {},
       "warning: plugin bus: too many connections; refusing one"},
      {Level::kInfo, {}, "another helper instance is running; exiting cleanly", {{"holderPID", 4242}},
       "another helper is already running (pid 4242); this one exits"},
      {Level::kInfo, {}, "another helper instance is running; exiting cleanly", {{"holderPID", 0}},
       "another helper is already running; this one exits"},
      // A peer's text cannot drive the terminal (title change, CSI as C1, bell), and a long one is cut.
      {Level::kInfo, lanSession("m6", "10.0.0.9:1"), "device handshake complete",
       {{"deviceName", "\x1b]0;pwned\x07 \xc2\x9b" "2J"}}, "phone connected: \\x1b]0;pwned\\x07 \\x9b2J (10.0.0.9)"},
      {Level::kInfo, lanSession("m7", "10.0.0.9:2"), "device handshake complete", {{"deviceName", std::string(200, 'n')}},
       "phone connected: " + std::string(120, 'n') + "\u2026 (10.0.0.9)"},
  };
  // Brief mode. A phone is shown by name and host, with the port and IPv6 brackets dropped; only
  // the host is shown when the name is empty, and a remote that is not an IP address is shown
  // whole. A departure is shown only for the newest session of something already shown as
  // connected, and only once.
  Console c(false);
  // Peer-supplied names have control bytes shown as \x escapes, including a C1 control sent as
  // UTF-8. They are cut to 120 characters plus an ellipsis, so 200 letters become 120 and the
  // ellipsis.
  for (const auto& s : steps) {
    // The trace names the step's message and expected text in any failure, since the table rows
    // have no other label.
    SCOPED_TRACE(s.msg + " -> " + s.shown);
    // Component and session attributes attached through With reach the record like call
    // attributes, and component decides whether a handshake counts as a plug-in, a phone or
    // neither.
    c.log.With(s.derived).Log(s.level, s.msg, s.attrs);
    auto lines = c.Next();
    if (s.shown.empty()) {
      // The streamed lines[0] is evaluated only when the check fails, which is exactly when a line
      // exists.
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The first nine characters are the clock as HH:MM:SS followed by a space.
    EXPECT_TRUE(testutil::FullMatch(lines[0].substr(0, 9), "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ")) << lines[0];
    // Warning and error texts leave out component and session but keep remote. An err value comes
    // first, set off from the other attributes by a semicolon, and an empty value is written as a
    // pair of quotes. An earlier identical warning does not suppress an error.
    EXPECT_EQ(lines[0].substr(9), s.shown);
  }
}

TEST(ConsoleWriter, ForgetsTheOldestWarningsPastItsMemory) {
  // Counts lines instead of keeping them, since only how many lines a warning produced matters.
  struct Counter final : Writer {
    std::size_t lines = 0;
    bool Write(std::string_view) override {
      ++lines;
      return true;
    }
  };
  auto screen = std::make_shared<Counter>();
  Logger log(std::make_shared<ConsoleWriter>(screen, false), Level::kInfo);
  auto warn = [&](std::size_t i) {
    std::size_t before = screen->lines;
    // The message is the same each time. The attribute n makes each warning distinct, so i picks
    // which remembered entry is hit.
    log.Warn("listener self-dial failed", {{"n", static_cast<std::int64_t>(i)}});
    return screen->lines - before;
  };
  // kRememberedWarnings + 1 distinct warnings, numbered 0 to the limit, are each shown once. The
  // last of them pushes warning 0 out of memory.
  for (std::size_t i = 0; i <= ConsoleWriter::kRememberedWarnings; ++i) ASSERT_EQ(warn(i), 1u) << i;
  EXPECT_EQ(warn(ConsoleWriter::kRememberedWarnings), 0u) << "the newest is still remembered";
  // Warning 1 survived the eviction of warning 0 and is still suppressed.
  EXPECT_EQ(warn(1), 0u);
  EXPECT_EQ(warn(0), 1u) << "the first one was forgotten to bound the memory";
}

TEST(ConsoleWriter, VerboseShowsEveryRecordOnOneReadableLine) {
  Console c(true);
  // A derived logger: its component becomes the line's prefix, and its session is written as an
  // ordinary attribute.
  Logger lan = c.log.With({{"component", "lanserver"}, {"session", "m1"}});
  lan.Debug("frame sent to device", {{"kind", "delta"}, {"bytes", 5120}});
  lan.Warn("send frame failed", {{"err", base::Error::New("broken pipe")}});
  lan.Warn("send frame failed", {{"err", base::Error::New("broken pipe")}});
  c.log.Info("usable LAN IPv4 set changed; re-advertising",
             {{"from", std::vector<std::string>{"10.0.0.2"}}, {"to", std::vector<std::string>{}}, {"note", "a b=c"}});
  c.log.With({{"component", "lanserver"}}).Info("device handshake complete", {{"deviceName", "Evil\x1b[2J"}});
  // The level is padded to five characters, followed by the component and a colon, then the
  // message and every attribute as key=value. Values with a space or an equals sign are quoted and
  // lists are bracketed. Repeated warnings are not suppressed, and control bytes are escaped.
  const std::vector<std::string> want = {
      "DEBUG lanserver: frame sent to device session=m1 kind=delta bytes=5120",
      "WARN  lanserver: send frame failed session=m1 err=\"broken pipe\"",
      "WARN  lanserver: send frame failed session=m1 err=\"broken pipe\"",
      "INFO  usable LAN IPv4 set changed; re-advertising from=[\"10.0.0.2\"] to=[] note=\"a b=c\"",
      "INFO  lanserver: device handshake complete deviceName=Evil\\x1b[2J",
  };
  auto lines = c.Next();
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Thirteen characters: the clock with milliseconds, then a space.
    EXPECT_TRUE(testutil::FullMatch(lines[i].substr(0, 13), "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ")) << lines[i];
    EXPECT_EQ(lines[i].substr(13), want[i]);
  }
}

TEST(ConsoleWriter, ClockComesFromTheRecord) {
  struct Case {
    std::string time;
    std::string brief, verbose;
  };
  // Brief shows HH:MM:SS and verbose adds milliseconds. Both are read from the record's own time
  // text without converting its zone: the +01:00 case still shows 05:06:07, half a second shows as
  // .500, and nine fraction digits show as .123.
  const Case cases[] = {
      {"2026-03-04T05:06:07.5+01:00", "05:06:07", "05:06:07.500"},
      {"2026-03-04T23:59:59.123456789Z", "23:59:59", "23:59:59.123"},
      {"2026-03-04T00:00:00Z", "00:00:00", "00:00:00.000"},
  };
  for (const auto& k : cases) {
    auto screen = std::make_shared<MemoryWriter>();
    // The two writers share one screen, so both renderings of the same record land in order.
    ConsoleWriter brief(screen, false), verbose(screen, true);
    // A hand-written record rather than one from Logger, so the writer has to parse the time field
    // itself.
    std::string rec = R"({"time":")" + k.time + R"(","level":"ERROR","msg":"subsystem failed","err":"x"})" "\n";
    EXPECT_TRUE(brief.Write(rec));
    EXPECT_TRUE(verbose.Write(rec));
    // Brief turns an ERROR carrying err into "error: message (err)". Verbose keeps the level name
    // and writes err=x unquoted, since the value has no space.
    EXPECT_EQ(screen->Lines(), (std::vector<std::string>{k.brief + " error: subsystem failed (x)",
                                                         k.verbose + " ERROR subsystem failed err=x"}));
  }
}

}  // namespace
}  // namespace ovelis::logging
