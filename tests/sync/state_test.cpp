/*
 * Tests for State, the object that tracks which design tools are connected, which one is selected,
 * and each tool's artboards and images, and that notifies registered listeners. The fixture
 * registers three listeners with different capabilities that all write into one EventLog. Each
 * test can then compare the exact, ordered list of callbacks a call produced against sequences
 * built by Rebroadcast, ToolCalls and Cat. The early tests cover selection rules, document
 * switches, artboard lists, image routing and snapshots. The later ones check listener removal
 * under concurrency, listeners that call back into the state, and a many-thread stress run guarded
 * by a deadlock watchdog.
 */
#include "sync/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/predecoded.h"
#include "testutil/testutil.h"

namespace ovelis::sync {
namespace {

// One shared, ordered record of every callback of every listener: "name event args".
class EventLog {
 public:
  // Locked because callbacks can arrive from writer threads while the test thread is draining the
  // log.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns everything recorded so far and leaves the log empty, so each assertion sees only the
  // events since the previous Take. A bare log_.Take() discards the events produced by a test's
  // setup.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Joins artboard IDs with commas and no trailing separator: {s1, s2} gives "s1,s2", and an empty
// list gives "".
std::string ids(const std::vector<Artboard>& list) {
  std::string s;
  for (const auto& a : list) s += (s.empty() ? "" : ",") + a.ID;
  return s;
}

// Implements only the plain Listener interface. Each callback adds one line that starts with the
// listener's name, so the shared log shows which listener heard what, in order. An image line ends
// in " decoded" only when a decoded form came with it, and it names the image's own artboard, not
// the active one.
class BaseListener : public Listener {
 public:
  BaseListener(std::string name, EventLog& log) : name_(std::move(name)), log_(log) {}
  void OnActiveArtboardChanged(const std::string& id) override { log_.Add(name_ + " active " + id); }
  void OnArtboardListChanged(const std::vector<Artboard>& list, const std::string& active) override {
    log_.Add(name_ + " list [" + ids(list) + "] " + active);
  }
  void OnImageChanged(const ImagePtr& img, const std::shared_ptr<const Predecoded>& decoded) override {
    log_.Add(name_ + " image " + img->ArtboardID + (decoded ? " decoded" : ""));
  }

 protected:
  std::string name_;
  EventLog& log_;
};

// Adds ToolListener but not ToolImageListener. The expected logs show that active-tool calls reach
// only listeners implementing ToolListener, and per-tool image calls reach only ToolImageListener
// implementers.
class ToolOnlyListener : public BaseListener, public ToolListener {
 public:
  using BaseListener::BaseListener;
  void OnActiveToolChanged(const std::string& tool) override { log_.Add(name_ + " tool " + tool); }
};

// The only fixture listener that also hears every tool's image through OnToolImageChanged,
// including images from tools that are not selected.
class FullListener : public BaseListener, public ToolListener, public ToolImageListener {
 public:
  using BaseListener::BaseListener;
  void OnActiveToolChanged(const std::string& tool) override { log_.Add(name_ + " tool " + tool); }
  void OnToolImageChanged(const std::string& tool, const ImagePtr& img) override {
    log_.Add(name_ + " toolimage " + tool + " " + img->ArtboardID);
  }
};

// Builds artboards named "name-<id>" with a fixed 100x200 size; the assertions compare only their
// IDs, through ids(), or the whole list.
std::vector<Artboard> boards(std::initializer_list<const char*> idList) {
  std::vector<Artboard> out;
  for (const char* id : idList) {
    Artboard a;
    a.ID = id;
    a.Name = std::string("name-") + id;
    a.Width = 100;
    a.Height = 200;
    out.push_back(a);
  }
  return out;
}

// A 1x1 image record tied to one artboard. Tests check only its ArtboardID and pointer identity,
// never its bytes. An empty artboard argument produces an image that the state ignores.
ImagePtr image(const std::string& artboard) {
  auto img = std::make_shared<ImageData>();
  img->ArtboardID = artboard;
  img->Format = "png";
  img->Width = 1;
  img->Height = 1;
  img->Bytes = {1, 2, 3};
  return img;
}

using Events = std::vector<std::string>;

// Three listeners of different capabilities, registered as b (Listener only), f (all three),
// t (Listener + ToolListener).
class StateTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so log_ exists before the listeners take
  // references to it. state_ is declared last, so it is destroyed first, before the listeners it
  // points at. The registration order b, f, t is the order in which each listener's lines appear
  // in the expected logs.
  StateTest() : b_("b", log_), f_("f", log_), t_("t", log_) {
    state_.AddListener(&b_);
    state_.AddListener(&f_);
    state_.AddListener(&t_);
  }

  // The rebroadcast every listener receives, listener by listener.
  static Events Rebroadcast(const std::string& list, const std::string& active, bool withImage) {
    // State notifies listener by listener, not event by event: all of b's lines come before any of
    // f's. For list "s1,s2", active "s2" and an image, the sequence is "b list [s1,s2] s2", "b
    // active s2", "b image s2", and then the same three lines for f and for t.
    Events e;
    for (const char* n : {"b", "f", "t"}) {
      e.push_back(std::string(n) + " list [" + list + "] " + active);
      e.push_back(std::string(n) + " active " + active);
      if (withImage) e.push_back(std::string(n) + " image " + active);
    }
    return e;
  }
  // Only f and t implement ToolListener, so one active-tool announcement produces exactly two
  // lines. An empty tool string means nothing is selected.
  static Events ToolCalls(const std::string& tool) { return {"f tool " + tool, "t tool " + tool}; }
  // Takes the first sequence by value and appends the second to it, keeping the order of the
  // events.
  static Events Cat(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  EventLog log_;
  BaseListener b_;
  FullListener f_;
  ToolOnlyListener t_;
  State state_;
};

// An untouched state reports nothing selected. Asking for an unknown tool's artboards returns an
// empty list, and reading the state emits no events.
TEST_F(StateTest, FreshStateIsEmpty) {
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_TRUE(state_.ToolArtboards("figma").empty());
  auto s = state_.Snapshot();
  EXPECT_EQ(s.Tool, "");
  EXPECT_TRUE(s.Tools.empty());
  EXPECT_TRUE(s.Artboards.empty());
  EXPECT_EQ(s.Image, nullptr);
  EXPECT_TRUE(log_.Take().empty());
}

// An empty tool name is ignored on both registration and unregistration, with no announcement.
TEST_F(StateTest, RegisterEmptyToolDoesNothing) {
  state_.RegisterTool("");
  state_.UnregisterTool("");
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_TRUE(log_.Take().empty());
}

// The first registration announces the tool and then rebroadcasts its view, which is still empty
// because no artboards have been sent. A second tool only re-announces the current selection to
// tool listeners. ConnectedTools lists tools in connection order.
TEST_F(StateTest, FirstToolIsSelectedAutomaticallyAndSecondOnlyAnnouncesTheSelection) {
  state_.RegisterTool("figma");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("figma"), Rebroadcast("", "", false)));
  EXPECT_EQ(state_.ActiveTool(), "figma");

  state_.RegisterTool("sketch");
  EXPECT_EQ(log_.Take(), ToolCalls("figma"));
  EXPECT_EQ(state_.ActiveTool(), "figma");
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"figma", "sketch"}));
}

// Setup: the first tool is selected automatically, and the second has two artboards with "s2"
// active and an image for s2.
TEST_F(StateTest, AutomaticSelectionFallsBackToEarliestConnectedTool) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.RegisterTool("xd");
  state_.SetArtboards("sketch", boards({"s1", "s2"}), "s2");
  state_.UpdateImage("sketch", image("s2"));
  log_.Take();

  // Losing the selected tool in automatic mode moves the selection to the earliest remaining tool
  // and rebroadcasts that tool's stored list, active artboard and image.
  state_.UnregisterTool("figma");
  EXPECT_EQ(state_.ActiveTool(), "sketch");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("sketch"), Rebroadcast("s1,s2", "s2", true)));
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"sketch", "xd"}));

  // A tool that is not selected leaving only re-announces the selection.
  state_.UnregisterTool("xd");
  EXPECT_EQ(log_.Take(), ToolCalls("sketch"));

  // When the last tool leaves, the selection becomes empty and an empty view is rebroadcast.
  state_.UnregisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls(""), Rebroadcast("", "", false)));
}

// SelectTool returns Streaming when the chosen tool is connected, and the choice is remembered as
// explicit.
TEST_F(StateTest, ExplicitSelectionWaitsForTheChosenToolToReturn) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  EXPECT_EQ(state_.SelectTool("sketch"), SelectStatus::Streaming);
  state_.SetArtboards("sketch", boards({"s1"}), "");
  log_.Take();

  state_.UnregisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "") << "an explicit choice must not fall back to another tool";
  EXPECT_EQ(log_.Take(), Cat(ToolCalls(""), Rebroadcast("", "", false)));

  // Other tools connecting do not take over while the wish stands.
  state_.RegisterTool("xd");
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_EQ(log_.Take(), ToolCalls(""));

  // The chosen tool returns and is selected again, but with an empty view, because its artboards
  // were dropped when it disconnected.
  state_.RegisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "sketch");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("sketch"), Rebroadcast("", "", false)))
      << "the tool's view was forgotten when it disconnected";
}

// SelectTool of a tool that is not connected returns Waiting and clears the selection at once,
// announcing the empty view.
TEST_F(StateTest, SelectToolOfAbsentToolWaitsAndClearsTheSelection) {
  state_.RegisterTool("figma");
  state_.SetArtboards("figma", boards({"f1"}), "");
  log_.Take();

  EXPECT_EQ(state_.SelectTool("photoshop"), SelectStatus::Waiting);
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls(""), Rebroadcast("", "", false)));

  // Nothing selected any more: a second wait changes nothing and announces nothing.
  EXPECT_EQ(state_.SelectTool("illustrator"), SelectStatus::Waiting);
  EXPECT_TRUE(log_.Take().empty());

  // Only the latest wish counts. A tool from an earlier wish connecting only re-announces the
  // empty selection, while the currently wished-for tool takes over when it arrives.
  state_.RegisterTool("photoshop");
  EXPECT_EQ(log_.Take(), ToolCalls(""));
  state_.RegisterTool("illustrator");
  EXPECT_EQ(state_.ActiveTool(), "illustrator");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("illustrator"), Rebroadcast("", "", false)));
}

// Choosing the tool that is already selected returns Streaming and emits nothing.
// SetActiveArtboard behaves differently and announces repeats.
TEST_F(StateTest, SelectToolOfSelectedToolIsSilent) {
  state_.RegisterTool("figma");
  log_.Take();
  EXPECT_EQ(state_.SelectTool("figma"), SelectStatus::Streaming);
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(state_.SelectTool("figma"), SelectStatus::Streaming);
  EXPECT_TRUE(log_.Take().empty());
}

// Switching between connected tools rebroadcasts the new tool's stored list, its active artboard
// ("s1", the first one, because no preference was given) and its image.
TEST_F(StateTest, SelectToolSwitchesBetweenConnectedTools) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.SetArtboards("sketch", boards({"s1", "s2"}), "");
  state_.UpdateImage("sketch", image("s1"));
  log_.Take();

  EXPECT_EQ(state_.SelectTool("sketch"), SelectStatus::Streaming);
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("sketch"), Rebroadcast("s1,s2", "s1", true)));
}

// After an unmet wish, SelectTool("") returns Waiting and leaves the selection empty even though a
// tool is connected. The next tool that registers is then picked automatically.
TEST_F(StateTest, EmptyWishReturnsToAutomaticChoice) {
  state_.RegisterTool("figma");
  state_.SelectTool("photoshop");
  EXPECT_EQ(state_.SelectTool(""), SelectStatus::Waiting);
  EXPECT_EQ(state_.ActiveTool(), "");
  state_.RegisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "sketch");
  // Automatic again: losing the selected tool falls back to the earliest remaining one.
  state_.UnregisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "figma");
}

// Registering the same tool twice counts two sessions but lists the tool once. The first
// unregistration keeps its view and selection and only re-announces. The second one removes the
// tool and forgets its artboards and images.
TEST_F(StateTest, SecondSessionKeepsToolViewAndSelection) {
  state_.RegisterTool("figma");
  state_.RegisterTool("figma");
  state_.SetArtboards("figma", boards({"a", "b"}), "b");
  state_.UpdateImage("figma", image("b"));
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"figma"}));
  log_.Take();

  state_.UnregisterTool("figma");
  EXPECT_EQ(state_.ActiveTool(), "figma");
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"figma"}));
  EXPECT_EQ(ids(state_.ToolArtboards("figma")), "a,b");
  EXPECT_EQ(log_.Take(), ToolCalls("figma"));

  state_.UnregisterTool("figma");
  EXPECT_EQ(state_.ActiveTool(), "");
  EXPECT_TRUE(state_.ConnectedTools().empty());
  EXPECT_TRUE(state_.ToolArtboards("figma").empty());
  EXPECT_EQ(state_.SnapshotForTool("figma").Image, nullptr);

  // The tool comes back with a fresh view and at the end of the connection order.
  state_.RegisterTool("sketch");
  state_.RegisterTool("figma");
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"sketch", "figma"}));
}

// Unregistering a tool that never registered changes nothing but still re-announces the selection
// to tool listeners.
TEST_F(StateTest, UnregisterOfUnknownToolOnlyAnnouncesTheSelection) {
  state_.RegisterTool("figma");
  log_.Take();
  state_.UnregisterTool("sketch");
  EXPECT_EQ(state_.ActiveTool(), "figma");
  EXPECT_EQ(state_.ConnectedTools(), (std::vector<std::string>{"figma"}));
  EXPECT_EQ(log_.Take(), ToolCalls("figma"));
}

// SetDocument returns true only when a tool moves from one known, non-empty document to a
// different one. On such a switch the list is kept, but the active artboard is cleared and the
// stored images are dropped. Each step resets the artboards and image first, so keepsImages
// reflects only that step's call.
TEST_F(StateTest, SetDocumentReportsOnlySwitchesBetweenKnownDocuments) {
  struct Step {
    const char* doc;
    bool want;
    bool keepsImages;
  };
  const Step steps[] = {
      {"", false, true},        // empty id: nothing recorded
      {"doc-1", false, true},   // first document
      {"doc-1", false, true},   // same again
      {"", false, true},        // empty never clears a known document
      {"doc-2", true, false},   // a switch
      {"doc-2", false, true},
      {"doc-1", true, false},   // and back
  };
  state_.RegisterTool("figma");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.doc);
    state_.SetArtboards("figma", boards({"a", "b"}), "b");
    state_.UpdateImage("figma", image("b"));
    log_.Take();
    EXPECT_EQ(state_.SetDocument("figma", s.doc), s.want);
    EXPECT_TRUE(log_.Take().empty()) << "SetDocument announces nothing";
    auto snap = state_.SnapshotForTool("figma");
    EXPECT_EQ(ids(snap.Artboards), "a,b") << "the list itself is kept";
    EXPECT_EQ(snap.ActiveArtboard, s.keepsImages ? "b" : "");
    EXPECT_EQ(snap.Image != nullptr, s.keepsImages);
  }
  // After a switch the old image is gone even once the artboard is active again.
  state_.SetArtboards("figma", boards({"a", "b"}), "b");
  state_.UpdateImage("figma", image("a"));
  EXPECT_TRUE(state_.SetDocument("figma", "doc-3"));
  state_.SetActiveArtboard("figma", "a");
  EXPECT_EQ(state_.SnapshotForTool("figma").Image, nullptr);
}

// The active artboard is the preferred one if it is listed, otherwise the current one if it is
// still listed, otherwise the first one, and empty for an empty list. Example: with a,b and b
// active, the list c,d with preference x gives c.
TEST_F(StateTest, SetArtboardsSettlesTheActiveArtboard) {
  struct Case {
    const char* name;
    std::vector<Artboard> before;
    const char* activeBefore;
    std::vector<Artboard> list;
    const char* preferred;
    const char* want;
  };
  const Case cases[] = {
      {"preferred wins", boards({"a", "b"}), "a", boards({"a", "b", "c"}), "c", "c"},
      {"preferred not listed keeps current", boards({"a", "b"}), "b", boards({"a", "b"}), "zz", "b"},
      {"current kept without preference", boards({"a", "b"}), "b", boards({"c", "b"}), "", "b"},
      {"current gone falls to first", boards({"a", "b"}), "b", boards({"c", "d"}), "", "c"},
      {"preferred absent and current gone", boards({"a"}), "a", boards({"c", "d"}), "x", "c"},
      {"empty list clears", boards({"a"}), "a", {}, "a", ""},
      {"fresh view takes first", {}, "", boards({"x", "y"}), "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh State with no listeners and no registered tool. SetArtboards and SnapshotForTool
    // still work for a tool that never registered.
    State s;
    // The setup list is set without a preference and the active artboard is then set explicitly,
    // so the current artboard is exactly activeBefore.
    if (!c.before.empty()) {
      s.SetArtboards("figma", c.before, "");
      ASSERT_TRUE(s.SetActiveArtboard("figma", c.activeBefore));
    }
    s.SetArtboards("figma", c.list, c.preferred);
    auto snap = s.SnapshotForTool("figma");
    EXPECT_EQ(snap.ActiveArtboard, c.want);
    EXPECT_EQ(snap.Artboards, c.list);
  }
}

// Only the selected tool's list changes are announced, and only through the list callback. With
// a,b active a, the list c,b preferring b makes b active, yet no separate active call follows.
TEST_F(StateTest, SetArtboardsAnnouncesOnlyTheSelectedToolsList) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  log_.Take();

  state_.SetArtboards("sketch", boards({"s1"}), "");
  EXPECT_TRUE(log_.Take().empty());

  state_.SetArtboards("figma", boards({"a", "b"}), "");
  state_.SetArtboards("figma", boards({"c", "b"}), "b");
  EXPECT_EQ(log_.Take(), (Events{"b list [a,b] a", "f list [a,b] a", "t list [a,b] a",
                                 "b list [c,b] b", "f list [c,b] b", "t list [c,b] b"}))
      << "no active-artboard call even though the active artboard changed";
}

// SetActiveArtboard returns false for an unlisted ID, an empty ID or an unknown tool, and then
// announces nothing. For a tool that is not selected it returns true silently. For the selected
// tool it announces to all three listeners every time.
TEST_F(StateTest, SetActiveArtboard) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.SetArtboards("figma", boards({"a", "b"}), "");
  state_.SetArtboards("sketch", boards({"s1", "s2"}), "");
  log_.Take();

  struct Case {
    const char* tool;
    const char* id;
    bool want;
    Events events;
  };
  const Case cases[] = {
      {"figma", "zz", false, {}},
      {"figma", "", false, {}},
      {"sketch", "s2", true, {}},
      {"figma", "b", true, {"b active b", "f active b", "t active b"}},
      {"figma", "b", true, {"b active b", "f active b", "t active b"}},  // repeated: announced again
      {"photoshop", "a", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + "/" + c.id);
    EXPECT_EQ(state_.SetActiveArtboard(c.tool, c.id), c.want);
    EXPECT_EQ(log_.Take(), c.events);
  }
  // Each tool keeps its own active artboard: the silent change for the second tool stuck, and
  // Snapshot follows the selected tool.
  EXPECT_EQ(state_.SnapshotForTool("sketch").ActiveArtboard, "s2");
  EXPECT_EQ(state_.Snapshot().ActiveArtboard, "b");
}

// Each tool's image goes first to ToolImageListeners (only f). Images from the selected tool then
// also reach every listener through OnImageChanged. A null image, or one with an empty artboard
// ID, is dropped silently.
TEST_F(StateTest, UpdateImageReachesToolImageListenersFirst) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.SetArtboards("figma", boards({"a", "b"}), "a");
  log_.Take();

  state_.UpdateImage("sketch", image("s1"));
  EXPECT_EQ(log_.Take(), (Events{"f toolimage sketch s1"}));

  // The selected tool: every listener, whatever artboard the image shows.
  state_.UpdateImage("figma", image("b"));
  EXPECT_EQ(log_.Take(), (Events{"f toolimage figma b", "b image b", "f image b", "t image b"}));

  state_.UpdateImage("figma", nullptr);
  state_.UpdateImage("figma", image(""));
  EXPECT_TRUE(log_.Take().empty());
}

// A decoded form goes with its image's one notification and nobody keeps it for the listeners:
// not the state, not the rebroadcast of the stored image, not a tool that is not selected.
TEST_F(StateTest, DecodedFormTravelsWithItsNotificationOnly) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.SetArtboards("figma", boards({"a"}), "a");
  log_.Take();

  auto px = std::make_shared<Predecoded>();
  // The weak pointer shows whether anyone besides the test still owns the decoded form. It expires
  // after px.reset() only if State kept no copy of it.
  std::weak_ptr<const Predecoded> gone = px;
  state_.UpdateImage("figma", image("a"), px);
  EXPECT_EQ(log_.Take(), (Events{"f toolimage figma a", "b image a decoded", "f image a decoded", "t image a decoded"}));
  px.reset();
  EXPECT_TRUE(gone.expired()) << "the state kept the selected tool's decoded form";

  px = std::make_shared<Predecoded>();
  gone = px;
  state_.UpdateImage("sketch", image("s1"), px);
  EXPECT_EQ(log_.Take(), (Events{"f toolimage sketch s1"}));
  px.reset();
  EXPECT_TRUE(gone.expired()) << "the state kept another tool's decoded form";

  state_.SelectTool("sketch");
  log_.Take();
  // The rebroadcast after reselecting the first tool resends the stored image without " decoded",
  // so the decoded form was not kept alongside it.
  state_.SelectTool("figma");
  EXPECT_EQ(log_.Take(), Cat(ToolCalls("figma"), Rebroadcast("a", "a", true)));
}

// Images are stored per artboard, and the newest one wins: the second image for "a" replaces the
// first, and b's image does not displace a's. Snapshot returns the very pointer that was passed
// in.
TEST_F(StateTest, NewestImagePerArtboardIsShared) {
  state_.RegisterTool("figma");
  state_.SetArtboards("figma", boards({"a", "b"}), "a");
  auto first = image("a");
  auto second = image("a");
  auto other = image("b");
  state_.UpdateImage("figma", first);
  state_.UpdateImage("figma", second);
  state_.UpdateImage("figma", other);
  EXPECT_EQ(state_.Snapshot().Image, second) << "the same record, not a copy";
  state_.SetActiveArtboard("figma", "b");
  EXPECT_EQ(state_.Snapshot().Image, other);
}

// Snapshot describes the selected tool: its active artboard b has no image, so Image is null. The
// other tool's active artboard defaults to its first one, s1. An unknown tool yields an empty view
// that still carries the requested name.
TEST_F(StateTest, SnapshotDescribesSelectedOrRequestedTool) {
  state_.RegisterTool("figma");
  state_.RegisterTool("sketch");
  state_.SetArtboards("figma", boards({"a", "b"}), "b");
  state_.SetArtboards("sketch", boards({"s1"}), "");
  auto img = image("s1");
  state_.UpdateImage("sketch", img);

  auto s = state_.Snapshot();
  EXPECT_EQ(s.Tool, "figma");
  EXPECT_EQ(s.Tools, (std::vector<std::string>{"figma", "sketch"}));
  EXPECT_EQ(ids(s.Artboards), "a,b");
  EXPECT_EQ(s.ActiveArtboard, "b");
  EXPECT_EQ(s.Image, nullptr);

  auto t = state_.SnapshotForTool("sketch");
  EXPECT_EQ(t.Tool, "sketch");
  EXPECT_EQ(t.Tools, s.Tools);
  EXPECT_EQ(ids(t.Artboards), "s1");
  EXPECT_EQ(t.ActiveArtboard, "s1");
  EXPECT_EQ(t.Image, img);

  auto u = state_.SnapshotForTool("xd");
  EXPECT_EQ(u.Tool, "xd");
  EXPECT_TRUE(u.Artboards.empty());
  EXPECT_EQ(u.ActiveArtboard, "");
}

// Records the thread of each notifying callback. Registration gives one tool call, and the image
// gives a tool-image call plus an image call, so exactly three are seen. List and active calls
// still go to the base class's local log.
TEST_F(StateTest, ListenersRunOnTheCallersThread) {
  struct ThreadListener : FullListener {
    using FullListener::FullListener;
    void OnActiveToolChanged(const std::string&) override { seen.push_back(std::this_thread::get_id()); }
    void OnToolImageChanged(const std::string&, const ImagePtr&) override { seen.push_back(std::this_thread::get_id()); }
    void OnImageChanged(const ImagePtr&, const std::shared_ptr<const Predecoded>&) override { seen.push_back(std::this_thread::get_id()); }
    std::vector<std::thread::id> seen;
  };
  EventLog log;
  ThreadListener l("x", log);
  State s;
  s.AddListener(&l);
  std::thread::id caller;
  // caller is written inside the thread and read only after join, which orders the write before
  // the read.
  std::thread th([&] {
    caller = std::this_thread::get_id();
    s.RegisterTool("figma");
    s.UpdateImage("figma", image("a"));
  });
  th.join();
  ASSERT_EQ(l.seen.size(), 3u);
  for (auto id : l.seen) EXPECT_EQ(id, caller);
}

// After removal, no event starts with f, and a second removal of the same listener has no effect.
TEST_F(StateTest, RemovedListenerHearsNothingMore) {
  state_.RegisterTool("figma");
  log_.Take();
  state_.RemoveListener(&f_);
  state_.RemoveListener(&f_);  // a second removal is harmless
  state_.UpdateImage("figma", image("a"));
  state_.SelectTool("");
  // The first character of each log line is the listener's name.
  for (const auto& e : log_.Take()) EXPECT_NE(e[0], 'f') << e;
}

// A one-way signal between test threads. Not std::atomic_flag::wait: the MinGW GCC 12 library
// can miss its wake-up (seen as a hang under wine).
struct Flag {
  // on is set under the mutex before notifying, so a waiter that checks the predicate cannot miss
  // the change. The notification is sent after the lock is released.
  void Set() {
    {
      std::lock_guard<std::mutex> g(mu);
      on = true;
    }
    cv.notify_all();
  }
  // The predicate covers both spurious wake-ups and a Set that happened before Wait started.
  void Wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return on; });
  }
  // A non-blocking read, used both for polling and to capture the moment at which removal
  // finished.
  bool Test() {
    std::lock_guard<std::mutex> g(mu);
    return on;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool on = false;
};

// A listener that parks inside its first image notification until released.
class ParkingListener : public Listener {
 public:
  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<Artboard>&, const std::string&) override {}
  // Only the first call parks: it signals entered, blocks until release, and then records whether
  // RemoveListener had already returned. calls is atomic because the notifier thread and the test
  // thread both touch it.
  void OnImageChanged(const ImagePtr&, const std::shared_ptr<const Predecoded>&) override {
    calls++;
    if (calls.load() == 1) {
      entered.Set();
      release.Wait();
      removalHadReturned = removalReturned.Test();
    }
  }
  std::atomic<int> calls{0};
  Flag entered, release, removalReturned;
  bool removalHadReturned = false;
};

// A notifier thread parks inside the listener's callback while a second thread calls
// RemoveListener. The removal must not return during the 200 ms check, and it must still be
// pending when the parked call resumes. Later updates must not reach the listener, so calls stays
// at 1.
TEST(StateRemovalTest, RemovalWaitsForACallUnderWayAndNoCallFollows) {
  State state;
  auto l = std::make_unique<ParkingListener>();
  state.AddListener(l.get());
  state.RegisterTool("figma");
  std::thread notifier([&] { state.UpdateImage("figma", image("a")); });
  l->entered.Wait();
  std::thread remover([&] {
    state.RemoveListener(l.get());
    l->removalReturned.Set();
  });
  // The removal cannot finish while the call is parked.
  EXPECT_FALSE(testutil::WaitUntil([&] { return l->removalReturned.Test(); }, std::chrono::milliseconds(200)));
  l->release.Set();
  remover.join();
  notifier.join();
  EXPECT_FALSE(l->removalHadReturned);
  state.UpdateImage("figma", image("b"));
  EXPECT_EQ(l->calls.load(), 1);
  l.reset();  // under ASan, any later call would be a use after free
  state.UpdateImage("figma", image("c"));
}

// Three writers update images and lists until done or 2000 rounds. Meanwhile a listener is added,
// removed and destroyed 200 times. Destroying it right after RemoveListener is only sound if
// removal guarantees that no callback is still running; the sanitizers report a violation. Take
// keeps the log from growing.
TEST(StateRemovalTest, ListenersLeaveWhileOthersChangeTheState) {
  State state;
  state.RegisterTool("figma");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000 && !done.load(); ++i) {
        state.UpdateImage("figma", image("a" + std::to_string(w)));
        state.SetArtboards("figma", boards({"a0", "a1", "a2"}), "a" + std::to_string(i % 3));
      }
    });
  }
  EventLog log;
  for (int round = 0; round < 200; ++round) {
    auto l = std::make_unique<FullListener>("x", log);
    state.AddListener(l.get());
    state.RemoveListener(l.get());
    l.reset();
    log.Take();
  }
  done = true;
  for (auto& t : writers) t.join();
}

// A null listener is skipped, and the fixture's listeners are still notified.
TEST_F(StateTest, NullListenerIsIgnored) {
  state_.AddListener(nullptr);
  state_.RegisterTool("figma");
  state_.UpdateImage("figma", image("a"));
  EXPECT_FALSE(log_.Take().empty());
}

// Runs fn on its own thread and fails (and stops the program, since the state is stuck) when
// it does not finish: a deadlock must not hang the whole suite until the harness kills it.
// The thread is joined, not detached: a detached one may still be ending when the program exits,
// which the Windows build's runtime does not survive.
void finishesWithoutDeadlock(const std::function<void()>& fn) {
  // fn and done are captured by reference. This is sound because this function joins the thread,
  // or aborts the program, before it returns.
  std::atomic<bool> done{false};
  std::thread t([&fn, &done] {
    fn();
    done.store(true);
  });
  // WaitUntil polls for up to 60 seconds. On timeout, joining would hang, so the program aborts
  // instead.
  if (!testutil::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "deadlock: the call did not return";
    std::abort();
  }
  t.join();
}

// A listener that reads and writes the state from inside every callback.
class ReentrantListener : public Listener, public ToolListener, public ToolImageListener {
 public:
  // Keeps a reference to the state it calls back into, so the State must outlive this listener.
  explicit ReentrantListener(State& s) : s_(s) {}
  void OnActiveArtboardChanged(const std::string&) override { touch(); }
  void OnArtboardListChanged(const std::vector<Artboard>& list, const std::string&) override {
    touch();
    // Writing back from inside a callback, which itself notifies.
    if (!list.empty() && depth_ == 0) {
      ++depth_;
      s_.SetActiveArtboard(s_.ActiveTool(), list.back().ID);
      --depth_;
    }
  }
  void OnImageChanged(const ImagePtr&, const std::shared_ptr<const Predecoded>&) override { touch(); }
  void OnActiveToolChanged(const std::string& tool) override {
    touch();
    // Reads another tool's view from inside the active-tool callback.
    s_.SnapshotForTool(tool);
  }
  void OnToolImageChanged(const std::string& tool, const ImagePtr&) override {
    touch();
    // Uses a tool name that is never registered, so it changes no view that listeners see and
    // causes no announcement.
    s_.SetDocument(tool + "-probe", "d");  // takes the write lock
  }
  std::atomic<int> calls{0};

 private:
  // Exercises the read paths from inside any callback; these calls must not block on the state's
  // own locks.
  void touch() {
    ++calls;
    s_.Snapshot();
    s_.ConnectedTools();
    s_.ToolArtboards(s_.ActiveTool());
  }
  State& s_;
  thread_local static int depth_;
};
thread_local int ReentrantListener::depth_ = 0;

// Goes through every notifying operation once while the listener re-enters the state. Everything
// is unregistered at the end and the wish is cleared, so nothing stays selected.
TEST(StateReentrancyTest, ListenersMayCallBackIntoTheState) {
  State s;
  ReentrantListener l(s);
  s.AddListener(&l);
  finishesWithoutDeadlock([&] {
    s.RegisterTool("figma");
    s.SetArtboards("figma", boards({"a", "b"}), "");
    s.SetActiveArtboard("figma", "a");
    s.UpdateImage("figma", image("a"));
    s.RegisterTool("sketch");
    s.SelectTool("sketch");
    s.SelectTool("photoshop");
    s.UnregisterTool("sketch");
    s.SelectTool("");
    s.UnregisterTool("figma");
  });
  EXPECT_GT(l.calls.load(), 0);
  EXPECT_EQ(s.ActiveTool(), "");
}

// The list announcement with preference a triggers the listener's write-back to the last artboard,
// c. The final check shows that this nested change still holds after the outer SetArtboards
// returns.
TEST(StateReentrancyTest, NestedChangeFromListenerIsApplied) {
  State s;
  ReentrantListener l(s);
  s.AddListener(&l);
  finishesWithoutDeadlock([&] {
    s.RegisterTool("figma");
    s.SetArtboards("figma", boards({"a", "b", "c"}), "a");
  });
  EXPECT_EQ(s.Snapshot().ActiveArtboard, "c") << "the listener's own SetActiveArtboard took effect";
}

// Many threads drive every operation at once while a listener re-enters the state; run under the
// sanitizers this catches data races on the state's fields and lock-order faults.
TEST(StateConcurrencyTest, ManyThreadsAtOnce) {
  // re re-enters the state, and rec checks that announcements still get through under contention.
  State s;
  ReentrantListener re(s);
  EventLog log;
  FullListener rec("r", log);
  s.AddListener(&re);
  s.AddListener(&rec);
  const std::vector<std::string> tools = {"figma", "sketch", "xd", "photoshop"};
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> finished{0};
  finishesWithoutDeadlock([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Each thread starts at a different offset in the tool list, so threads overlap on the
          // same tools and their sessions stack.
          const std::string& tool = tools[(t + i) % tools.size()];
          s.RegisterTool(tool);
          s.SetDocument(tool, "doc-" + std::to_string(i % 3));
          s.SetArtboards(tool, boards({"a", "b", "c"}), i % 2 ? "b" : "");
          s.SetActiveArtboard(tool, i % 2 ? "c" : "a");
          s.UpdateImage(tool, image(i % 2 ? "a" : "c"));
          // Explicit selections and cleared wishes are mixed in now and then, so selection changes
          // race with registration.
          if (i % 17 == 0) s.SelectTool(tools[i % tools.size()]);
          if (i % 23 == 0) s.SelectTool("");
          auto snap = s.Snapshot();
          // A snapshot's image must always belong to its active artboard, which holds only if
          // Snapshot reads the state consistently.
          if (snap.Image) {
            EXPECT_EQ(snap.Image->ArtboardID, snap.ActiveArtboard);
          }
          s.ConnectedTools();
          // Each registration is matched by an unregistration in the same round, so session counts
          // return to zero and the final state is empty.
          s.UnregisterTool(tool);
        }
        ++finished;
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(finished.load(), kThreads);
  // Every registration was matched by an unregistration.
  EXPECT_TRUE(s.ConnectedTools().empty());
  EXPECT_EQ(s.ActiveTool(), "");
  for (const auto& tool : tools) EXPECT_TRUE(s.ToolArtboards(tool).empty()) << tool;
  EXPECT_FALSE(log.Take().empty());
}

}  // namespace
}  // namespace ovelis::sync
