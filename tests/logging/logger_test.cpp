/*
 * Tests Logger's JSON records: key order and value encoding, level filtering, string escaping,
 * timestamp formatting, and whole-record writes under concurrency. Records go to a MemoryWriter,
 * whose Lines and Records return the raw text and the parsed objects.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace ovelis::logging {
namespace {

using namespace std::chrono_literals;

TEST(Logger, RecordKeysInOrderWithTypedValues) {
  auto mem = std::make_shared<MemoryWriter>();
  Logger base(mem, Level::kInfo);
  // Attributes from each With are appended in the order given, after time, level and msg and
  // before the call's own attributes.
  Logger log = base.With({{"helperVersion", "4.0.25"}, {"helperBuild", "abc 2026"}}).With({{"component", "usb"}});
  log.Warn("listener self-dial failed", {{"consecutive", 2},
                                         {"refused", true},
                                         {"ratio", 0.5},
                                         {"whole", 2.0},
                                         {"err", base::Error::New("dial tcp: refused")},
                                         {"none", base::Error()},
                                         {"wait", 1500ms},
                                         {"ips", std::vector<std::string>{"10.0.0.2", "192.168.1.4"}}});
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The time fraction is optional and never ends in 0. A double with no fraction is written as an
  // integer (2.0 as 2), an empty Error as null, a duration in nanoseconds (1500 ms as 1500000000),
  // and a string list as a JSON array.
  const std::string shape(
      R"re(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})","level":"WARN",)re"
      R"re("msg":"listener self-dial failed","helperVersion":"4\.0\.25","helperBuild":"abc 2026","component":"usb",)re"
      R"re("consecutive":2,"refused":true,"ratio":0\.5,"whole":2,"err":"dial tcp: refused","none":null,)re"
      R"re("wait":1500000000,"ips":\["10\.0\.0\.2","192\.168\.1\.4"\]\}$)re");
  EXPECT_TRUE(testutil::FullMatch(lines[0], shape)) << lines[0];
}

TEST(Logger, LevelsFilterBelowMinimum) {
  struct Case {
    Level min;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::kDebug, {"DEBUG d", "INFO i", "WARN w", "ERROR e"}},
      {Level::kInfo, {"INFO i", "WARN w", "ERROR e"}},
      {Level::kWarn, {"WARN w", "ERROR e"}},
      {Level::kError, {"ERROR e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.min));
    auto mem = std::make_shared<MemoryWriter>();
    Logger log = Logger(mem, c.min).With({{"component", "x"}});  // a derived logger keeps the level
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> got;
    for (const auto& r : mem->Records()) got.push_back(r.value("level", "") + " " + r.value("msg", ""));
    EXPECT_EQ(got, c.written);
    // Debug is enabled only at the debug minimum, while error is enabled at every minimum.
    EXPECT_EQ(log.Enabled(Level::kDebug), c.min == Level::kDebug);
    EXPECT_TRUE(log.Enabled(Level::kError));
  }
  // A default logger, and any derived from it, writes nothing at any level and is safe to call.
  for (const Logger& none : {Logger(), Logger().With({{"component", "x"}})}) {
    for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      EXPECT_FALSE(none.Enabled(l)) << static_cast<int>(l);
      none.Log(l, "nothing", {{"k", 1}});
      none.TryLog(l, "nothing", {{"k", 1}});
    }
  }
}

TEST(Logger, TextIsEscapedSoEveryRecordStaysOneValidLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"quote\" back\\", R"("quote\" back\\")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\x01\x1f", 5), R"("nul\u0001\u001f")"},
      {"bad \xff utf8", R"("bad \ufffd utf8")"},
      {"truncated \xe4\xb8", R"("truncated \ufffd\ufffd")"},
      {"中文 ok", R"("中文 ok")"},
      {"sep \xe2\x80\xa8", R"("sep \u2028")"},
      {"<html>&", R"("<html>&")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Logger, TimeFormatTrimsFractionAndWritesOffset) {
  using namespace std::chrono;
  // A whole second, so the expected text has no decimal point.
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(FormatTime(t, true), "2023-11-14T22:13:20Z");
  // 120 ms is written as .12 because trailing zeros are trimmed, while a single nanosecond keeps
  // all nine digits.
  EXPECT_EQ(FormatTime(t + milliseconds(120), true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTime(t + nanoseconds(1), true), "2023-11-14T22:13:20.000000001Z");
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  auto mem = std::make_shared<MemoryWriter>();
  Logger log(mem, Level::kInfo);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own t by value and shares log and the writer.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("m", {{"t", t}, {"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  for (auto& t : ts) t.join();
  // Every line is one whole record, and each thread's records are all there in its order.
  auto lines = mem->Lines();
  auto recs = mem->Records();
  // Four threads of 200 records each give 800 lines, and each line parses as one record, so no two
  // writes interleaved.
  ASSERT_EQ(lines.size(), 800u);
  ASSERT_EQ(recs.size(), 800u);
  int next[4] = {0, 0, 0, 0};
  for (const auto& r : recs) {
    int t = r.value("t", -1);
    ASSERT_TRUE(t >= 0 && t < 4) << r.dump();
    // next counts the records seen from each thread, so each thread's i values must appear as 0,
    // 1, 2 and so on, in order.
    EXPECT_EQ(r.value("i", -1), next[t]++) << r.dump();
    EXPECT_EQ(r.value("pad", ""), std::string(100, 'x'));
  }
  for (int n : next) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace ovelis::logging
