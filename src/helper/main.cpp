// helper: the background service.
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "helper/build_info.h"
#include "helper/options.h"
#include "helper/run.h"
#include "lifecycle/paths.h"
#include "logging/console.h"
#include "logging/rotating_file.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/signals.h"
#if !OVELIS_CORE_ONLY
#include "signaling/jwt.h"
#endif

using namespace ovelis;

int main(int argc, char** argv) {
  // Startup steps that must come before anything else: a stop request that arrives during start-up
  // is only recorded here, and Run fires its stop once it exists.
  platform::ReturnLargeBlocksToSystem();
  platform::IgnoreBrokenPipe();
  helper::CatchEarlyStopSignals();
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  auto parsed = helper::ParseOptions(args, helper::defaultSignalingURL);
  // A help request or a parse error: ParseOptions puts the usage text in err for both, with exit
  // code 0 for help and 2 for an error.
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.err.c_str(), stderr);
    std::fputs(parsed.out.c_str(), stdout);
    return parsed.exitCode;
  }
  const helper::Options& o = parsed.options;

  // File first, then standard output; without a usable data folder, standard output alone. A
  // terminal gets short lines for a person (every record with -v); a pipe or a file, which tests
  // and supervisors read, gets the JSON records.
  std::shared_ptr<logging::Writer> out = std::make_shared<logging::FdWriter>(platform::StdHandle(platform::StdStream::kOut));
  if (platform::IsTerminal(platform::StdStream::kOut)) out = std::make_shared<logging::ConsoleWriter>(out, o.verbose);
  // Without a data folder, or if the rotating file cannot be opened, logs go to standard output
  // alone.
  if (auto dir = lifecycle::EnsureDataDir(); dir.Ok()) {
    std::string path = base::JoinPath(base::JoinPath(dir.value, lifecycle::kLogsDir), "helper.log");
    if (auto f = logging::RotatingFile::New(path, logging::kMaxLogSize); f.Ok()) {
      // The file writer is listed first, so each record reaches the file before the console.
      out = std::make_shared<logging::MultiWriter>(std::vector<std::shared_ptr<logging::Writer>>{f.value, out});
    }
  }
  // -v lowers the level to debug, and every record carries the version and build fields.
  logging::Logger log = logging::Logger(out, o.verbose ? logging::Level::kDebug : logging::Level::kInfo)
                            .With({{"helperVersion", helper::helperVersion}, {"helperBuild", helper::helperBuild}});

  helper::RunConfig cfg;
  cfg.log = log;
  cfg.pluginPort = o.pluginPort;
  cfg.mobilePort = o.mobilePort;
  cfg.lanOptions.listenAddress = o.mobileAddr;
#if !OVELIS_CORE_ONLY
  cfg.signalingURL = o.signalingURL;
  // On an error the key stays empty and the run goes on without it.
  if (auto key = signaling::SigningKeyFrom(std::getenv("OVELIS_SIGNALING_KEY"), helper::defaultSigningKey); key.err) {
    log.Warn("signaling key ignored", {{"err", key.err}});
  } else {
    cfg.signalingKey = key.value;
  }
  cfg.mdnsEnabled = !o.disableMDNS;
  cfg.usbConnect = o.usbConnect;
#else
  // Warns only when a left-out option differs from its default.
  if (o.usbConnect || o.disableMDNS || o.signalingURL != helper::defaultSignalingURL) {
    log.Warn("options for device links, mDNS and signaling have no effect in this build");
  }
#endif
  // Any error returned by Run is logged and gives exit status 1.
  if (base::Error err = helper::Run(std::move(cfg))) {
    log.Error("helper exited with error", {{"err", err}});
    return 1;
  }
  return 0;
}
