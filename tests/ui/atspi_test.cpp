// What assistive technology reads of the real program: every view's controls
// through AT-SPI (the at-spi2 bus on a private session bus, read with
// pyatspi), not only through QAccessible inside the process.
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"
#include "x_input.h"
#include "x_session.h"

namespace zantor::test {
namespace {

using Json = nlohmann::json;

constexpr char kTitle[] = "UpdateZantor";
constexpr char kBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kPython[] = "/usr/bin/python3";

// Prints the accessible tree of the application named argv[1] as JSON:
// role, name, description and whether it is showing, for every node.
constexpr char kDumpScript[] = R"(import json, sys, time
import pyatspi
def walk(node, out):
    try:
        showing = node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        showing = False
    out.append({"role": node.getRoleName(), "name": node.name or "",
                "description": node.description or "", "showing": showing})
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, out)
deadline = time.time() + 10
apps = []
while not apps and time.time() < deadline:
    desktop = pyatspi.Registry.getDesktop(0)
    apps = [desktop.getChildAtIndex(i) for i in range(desktop.childCount)]
    apps = [a for a in apps if a is not None and a.name == sys.argv[1]]
    if not apps:
        time.sleep(0.1)
out = []
for app in apps:
    walk(app, out)
print(json.dumps(out))
)";

struct Node {
  std::string role;
  std::string name;
  std::string description;
};

// The roles of controls a user operates or reads: each needs a name.
const std::set<std::string> kControlRoles = {
    "push button", "check box",  "combo box",    "text", "password text", "list",
    "table",       "tree table", "progress bar", "link", "label",         "tree"};

class AtSpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.skipReason();
    if (access(kBusLauncher, X_OK) != 0 || access(kPython, X_OK) != 0 ||
        RunProgram({kPython, "-c", "import pyatspi"}) != 0) {
      GTEST_SKIP() << "at-spi2-core and python3-pyatspi are needed";
    }
    std::string error;
    ASSERT_TRUE(bus_.Start(&error)) << error;
    launcher_ =
        Spawn({kBusLauncher, "--launch-immediately"},
              {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "DISPLAY=" + x_.display()}, -1, -1);
    ASSERT_GT(launcher_, 0);
    WriteFile(dir_.path() / "dump.py", kDumpScript);
  }
  void TearDown() override { EndProcess(launcher_); }

  // The showing nodes of the program's tree.
  std::vector<Node> Dump() {
    std::string out;
    RunProgram(
        {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "DISPLAY=" + x_.display(),
         kPython, (dir_.path() / "dump.py").string(), "updatezantor"},
        &out);
    std::vector<Node> nodes;
    const Json tree = Json::parse(out, nullptr, false);
    if (!tree.is_array()) return nodes;
    for (const Json& node : tree) {
      if (!node.value("showing", false)) continue;
      nodes.push_back(
          {node.value("role", ""), node.value("name", ""), node.value("description", "")});
    }
    return nodes;
  }

  // Dumps until a showing node of `role` is named `name` (the view is up).
  std::vector<Node> DumpWhenShown(const std::string& role, const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Node> nodes;
    while (std::chrono::steady_clock::now() < until) {
      nodes = Dump();
      for (const Node& node : nodes) {
        if (node.role == role && node.name == name) return nodes;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nodes;
  }

  static bool Has(const std::vector<Node>& nodes, const std::string& role,
                  const std::string& name) {
    for (const Node& node : nodes) {
      if (node.role == role && node.name == name) return true;
    }
    return false;
  }

  static std::string Listing(const std::vector<Node>& nodes) {
    std::string text;
    for (const Node& node : nodes)
      text += node.role + " \"" + node.name + "\" \"" + node.description + "\"\n";
    return text;
  }

  // Every control that shows has a name.
  static void ExpectNamed(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      if (kControlRoles.count(node.role) == 0) continue;
      EXPECT_FALSE(node.name.empty() && node.description.empty())
          << "a " << node.role << " without a name\n"
          << Listing(nodes);
    }
  }

  XvfbServer x_{1920, 1080};
  PrivateBus bus_;
  pid_t launcher_ = -1;
  TempDir dir_;
};

TEST_F(AtSpiTest, EveryViewsControlsHaveTheirNamesAndRoles) {
  UiEnvironment env(Language::English);
  const auto text = [&](unsigned id) { return env.data().LoadString(id); };
  // A painted label's text as the control it stands for is named: no colon.
  const auto label = [&](unsigned id) {
    std::string name = text(id);
    while (!name.empty() && (name.back() == ':' || name.back() == ' ')) name.pop_back();
    return name;
  };
  TempDir home;
  Medium card(dir_.path() / "card");
  card.WriteConfig("ZT0000000001");
  card.AddVehicle("Audi", "V10.00", {"en"});
  ProgramProcess program(x_, home.path(),
                         {{"UPDATEZANTOR_MEDIA", card.rootString()},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(x_.WaitForWindows(kTitle, 1)) << program.log();
  XInput input(x_.display());
  ASSERT_TRUE(input.ok());
  const std::optional<uint32_t> frame = input.WindowTitled(kTitle);
  ASSERT_TRUE(frame);

  // The chooser.
  std::vector<Node> nodes = DumpWhenShown("push button", text(169));
  for (unsigned id : {168u, 169u, 206u, 131u})
    EXPECT_TRUE(Has(nodes, "push button", text(id))) << text(id) << "\n" << Listing(nodes);
  EXPECT_TRUE(Has(nodes, "link", text(158))) << Listing(nodes);
  ExpectNamed(nodes);

  constexpr uint32_t kEscape = 0xff1b;
  struct View {
    const char* label;
    QPoint button;  // on the chooser
    std::vector<std::pair<std::string, std::string>> controls;
  };
  const std::vector<View> views = {
      {"local",
       {388, 240},
       {{"push button", text(140)},
        {"push button", text(130)},
        {"push button", text(1644)},
        {"push button", text(131)},
        {"text", label(133)},
        {"check box", label(132)},
        {"list", label(134)},
        {"progress bar", label(139)}}},
      {"deletion",
       {588, 240},
       {{"push button", text(206)},
        {"push button", text(1644)},
        {"push button", text(131)},
        {"tree", text(1601)}}},
      {"online",
       {189, 240},
       {{"push button", text(1644)},
        {"push button", text(131)},
        {"text", label(174)},
        {"password text", label(175)},
        {"check box", text(186)},
        {"tree", text(1600)}}},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.label);
    // Pressed until the view shows (a press during a switch is swallowed).
    for (int i = 0; i < 5 && !Has(Dump(), "push button", text(1644)); ++i) {
      input.Click(*frame, view.button);
      DumpWhenShown("push button", text(1644));
    }
    nodes = DumpWhenShown("push button", text(1644));
    for (const auto& [role, name] : view.controls)
      EXPECT_TRUE(Has(nodes, role, name)) << role << " " << name << "\n" << Listing(nodes);
    ExpectNamed(nodes);
    // Back to the chooser, by Escape.
    input.Key(*frame, kEscape);
    nodes = DumpWhenShown("push button", text(169));
    ASSERT_TRUE(Has(nodes, "push button", text(169))) << Listing(nodes) << program.log();
  }
}

}  // namespace
}  // namespace zantor::test
