// The launcher `Ovelis`: what a designer starts by hand when a design-tool panel says the service
// is not connected. One pass: is the service answering; if not, repair the autostart
// registration, start the service (through the service manager, else directly), wait for it to
// answer, and say how it went in one message box.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "lifecycle/autostart.h"

namespace ovelis::launcher {

enum Outcome {
  OutcomeFailed = 0,
  OutcomeAlreadyRunning = 1,
  OutcomeStarted = 2,
  OutcomeStartedUnsupervised = 3,
  OutcomeMissing = 4,
};

struct StartReport {
  int Outcome = OutcomeFailed;
  std::string Mechanism;  // "scheduled-task", "direct" or empty
  std::vector<std::string> Steps;
  base::Error Err;

  void step(const std::string& name, const base::Error& err);
  std::string Trace() const;
};

struct Options {
  lifecycle::AutostartOptions autostart;
  // The first check of whether the service already answers.
  std::chrono::milliseconds firstCheck{400};
};

StartReport StartInstalledHelper(std::chrono::milliseconds timeout, const Options& opts = {});

std::string mechName(const std::string& mechanism);
// A TCP connection to 127.0.0.1 at the plug-in bus port succeeds within `dial`.
bool helperReachable(std::chrono::milliseconds dial);
bool helperUpWithin(std::chrono::milliseconds timeout);
std::string diagnostics(const StartReport& r);

struct Box {
  unsigned flags = 0;
  std::string title;
  std::string text;
};
// The message for a report; `dataDir` is the data folder's path, or what to print without one.
Box BoxFor(const StartReport& r, const std::string& dataDir);

// OV_LAUNCHER_NO_UI=1: printed to standard output, answered Yes (6). Else a desktop dialog
// (zenity) when a display is there, else the terminal. Returns the button: 1 OK, 6 Yes, 7 No; 0
// when nothing could be shown.
int messageBox(unsigned flags, const std::string& title, const std::string& text);
void openLogsFolder();

// The whole program; always 0.
int Main();

}  // namespace ovelis::launcher
