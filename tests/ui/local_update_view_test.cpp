// The local update view on real widgets, real medium folders and package
// files made by the real updatezantor-pack.
// clang-format off
// GLib's headers before Qt's: Qt's `signals` keyword would break them.
#include "support/udisks_stand_in.h"
// clang-format on

#include "ui/local_update_view.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <variant>

#include "core/medium_journal.h"
#include "core/service_register.h"
#include "core/size_text.h"
#include "core/string_ids.h"
#include "install/run_outcome.h"
#include "support/exfat_medium.h"
#include "support/mount.h"
#include "support/tmpfs_mount.h"
#include "test_register.h"
#include "ui/bitmap_button.h"
#include "ui/check_type_view.h"
#include "ui/stuck_quit.h"
#include "ui_fixture.h"

extern char** environ;

namespace zantor::test {
namespace {

namespace fs = std::filesystem;

// `size` bytes of `fill` with a changing byte every 4 KiB: it packs well,
// yet stays below the 1000:1 ratio at which the installer refuses a member.
std::string Filler(size_t size, char fill) {
  std::string bytes(size, fill);
  for (size_t at = 0; at < size; at += 4096) bytes[at] = static_cast<char>(at / 4096 * 37 + 11);
  return bytes;
}

// Runs updatezantor-pack of the build; true when it succeeded.
bool RunPack(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(ZANTOR_BIN_DIR) + "/updatezantor-pack"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Holds a worker thread at one point until the test lets it go on.
class Latch {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// What a test sees of the worker's events, on the worker's threads: each is
// handed to `see` after the view's sink got it (kBefore: before).
enum class Seen { kAfter, kBefore };
using EventSeer = std::function<void(const LocalInstallEvent&)>;

class SeenSink : public LocalInstallEventSink {
 public:
  SeenSink(std::shared_ptr<LocalInstallEventSink> view, EventSeer see, Seen when)
      : view_(std::move(view)), see_(std::move(see)), when_(when) {}
  void Deliver(LocalInstallEvent event) override {
    if (when_ == Seen::kBefore) {
      see_(event);
      view_->Deliver(std::move(event));
      return;
    }
    const LocalInstallEvent copy = event;
    view_->Deliver(std::move(event));
    see_(copy);
  }

 private:
  const std::shared_ptr<LocalInstallEventSink> view_;
  const EventSeer see_;
  const Seen when_;
};

CLocalUpdateView::EventsFilter SeeEvents(EventSeer see, Seen when = Seen::kAfter) {
  return [see = std::move(see), when](std::shared_ptr<LocalInstallEventSink> view) {
    return std::make_shared<SeenSink>(std::move(view), see, when);
  };
}

class LocalUpdateViewTest : public ::testing::TestWithParam<Language> {
 protected:
  LocalUpdateViewTest() : env_(GetParam()) {}

  void SetUp() override {
    if (HasFatalFailure()) return;
    packages_ = env_.folder().path() / "packages";
    fs::create_directories(packages_);
  }

  // A package with Vehicles/<vehicle>/V10.00/diag.bin of `diagBytes` bytes,
  // ICON.BMP of `iconBytes` when not 0, and cfg_en.ini naming `title` when it
  // is not empty (without it the list shows the file name).
  void Pack(const fs::path& out, const std::string& vehicle, const std::string& title,
            size_t diagBytes, size_t iconBytes = 0, const std::string& info = "V10.00") {
    titles_[out.filename().string()] = title.empty() ? out.filename().string() : title;
    const fs::path tree = env_.folder().path() / ("tree-" + out.filename().string());
    const fs::path version = tree / "Vehicles" / vehicle / "V10.00";
    fs::create_directories(version);
    std::ofstream(version / "diag.bin", std::ios::binary) << Filler(diagBytes, 'd');
    if (iconBytes != 0) {
      std::ofstream(tree / "Vehicles" / vehicle / "ICON.BMP", std::ios::binary)
          << Filler(iconBytes, 'i');
    }
    const fs::path config = env_.folder().path() / ("cfg-" + out.filename().string());
    std::ofstream(config, std::ios::binary) << "[VER_INFO]\r\ntitle=" << title << "\r\n";
    if (!title.empty()) fs::copy_file(config, version / "cfg_en.ini");
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(RunPack({"--lang", "en", "--info", info, "--config", config.string(), tree.string(),
                         out.string()}));
  }

  // The view as the chooser's button makes it.
  CLocalUpdateView* OpenView() {
    FunctionViews views;
    views.local = ProgramFunctionViews().local;
    program_ = std::make_unique<ProgramWindow>(env_, views);
    ClickControl(program_->chooser, kLocalButtonId);
    ProcessEvents();
    auto* view = qobject_cast<CLocalUpdateView*>(program_->chooser->localView);
    EXPECT_NE(view, nullptr);
    return view;
  }

  // Chooses `folder` in the folder browser.
  void ChooseFolder(CLocalUpdateView* view, const fs::path& folder) {
    env_.dialogs.folders.push_back(folder.string());
    ClickControl(view, kLocalOpenButtonId);
    ProcessEvents();
  }

  // True once the view's run has ended; runs onto several cards or of large
  // packages take seconds, more under the sanitizers.
  static bool RunEnds(CLocalUpdateView* view, int timeoutMs = 60000) {
    return WaitUntil([&] { return !view->Installing(); }, timeoutMs);
  }

  QListWidget* List(CLocalUpdateView* view) {
    return FindControl<QListWidget>(view, kLocalPackageListId);
  }
  QCheckBox* SelectAll(CLocalUpdateView* view) {
    return FindControl<QCheckBox>(view, kLocalSelectAllId);
  }
  std::vector<std::string> Titles(CLocalUpdateView* view) {
    std::vector<std::string> titles;
    QListWidget* list = List(view);
    for (int i = 0; i < list->count(); ++i) titles.push_back(list->item(i)->text().toStdString());
    return titles;
  }
  bool AllChecked(CLocalUpdateView* view) {
    QListWidget* list = List(view);
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->checkState() != Qt::Checked) return false;
    }
    return true;
  }
  // Clicks the check box of list item `row`, as a user would.
  void ClickCheckBox(CLocalUpdateView* view, int row) {
    QListWidget* list = List(view);
    const QRect rect = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(rect.left() + rect.height() / 2, rect.center().y()));
    ProcessEvents();
  }

  QString Text(unsigned id) { return QString::fromStdString(env_.data().LoadString(id)); }

  // The worker waits in the latch when it names its first package, before
  // it touches the medium for it.
  static std::shared_ptr<Latch> HoldAtFirstPackage(CLocalUpdateView* view) {
    auto latch = std::make_shared<Latch>();
    view->SetEventsFilter(SeeEvents([latch](const LocalInstallEvent& event) {
      if (std::holds_alternative<LocalPackageStarted>(event) && !latch->Arrived()) latch->Arrive();
    }));
    return latch;
  }

  // The medium's folder moves onto `mount` and becomes a link to it.
  static void MoveOnto(const Medium& medium, const fs::path& mount) {
    fs::copy(medium.root(), mount, fs::copy_options::recursive);
    fs::remove_all(medium.root());
    fs::create_directory_symlink(mount, medium.root());
  }

  // The end of a run of `total` packages in which `failed` (file name, cause
  // string) were not installed: the message, the bottom line and the rows.
  void ExpectRunEnd(CLocalUpdateView* view, size_t total,
                    const std::vector<std::pair<std::string, unsigned>>& failed) {
    ASSERT_EQ(env_.dialogs.messages.size(), 1u);
    const AskedMessage& message = env_.dialogs.messages[0];
    const std::string done = std::to_string(total - failed.size());
    std::string text =
        FormatText(env_.data().LoadString(kStringSomeNotInstalled), {done, std::to_string(total)});
    for (const auto& [name, cause] : failed)
      text += "\n" + name + ": " + env_.data().LoadString(cause);
    EXPECT_EQ(message.text, text);
    EXPECT_EQ(message.caption, "Error");
    EXPECT_EQ(message.icon, MessageIcon::Error);
    EXPECT_EQ(view->statusText.toStdString(),
              FormatText(env_.data().LoadString(kStringInstalledCounts),
                         {done, std::to_string(total), std::to_string(failed.size())}));
    QListWidget* list = List(view);
    ASSERT_EQ(static_cast<size_t>(list->count()), total);
    for (int row = 0; row < list->count(); ++row) {
      const std::string name = PackageFile(view, row);
      const auto it = std::find_if(failed.begin(), failed.end(),
                                   [&](const auto& f) { return f.first == name; });
      if (it == failed.end()) {
        EXPECT_TRUE(view->FailedCause(row).isEmpty()) << name;
        EXPECT_FALSE(list->item(row)->text().endsWith(Text(kStringFailedMark))) << name;
      } else {
        EXPECT_EQ(view->FailedCause(row).toStdString(), env_.data().LoadString(it->second)) << name;
        EXPECT_TRUE(list->item(row)->text().endsWith(Text(kStringFailedMark))) << name;
      }
    }
  }

  // The package file of list row `row`, as the message names it.
  std::string PackageFile(CLocalUpdateView* view, int row) {
    const QString title = List(view)->item(row)->text();
    for (const auto& entry : fs::directory_iterator(packages_)) {
      const std::string file = entry.path().filename().string();
      if (title.startsWith(QString::fromStdString(titles_[file]))) return file;
    }
    return {};
  }

  std::map<std::string, std::string> titles_;  // package file -> title

  UiEnvironment env_;
  fs::path packages_;
  std::unique_ptr<ProgramWindow> program_;
};

TEST_P(LocalUpdateViewTest, ChooserButtonOpensTheViewAtOnce) {
  env_.AddMedium("ZT0000000001");
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), QString::number(kLocalViewId));
  EXPECT_TRUE(view->isVisible());
  EXPECT_FALSE(program_->chooser->isVisible());
  // The short path: no splash, no swallowed click, the chooser stays enabled.
  EXPECT_FALSE(env_.data().skipNextClick);
  EXPECT_TRUE(program_->chooser->isEnabled());
  EXPECT_EQ(env_.data().deviceSerial, "ZT0000000001");
  EXPECT_EQ(view->requiredText, "0 KB");
  EXPECT_TRUE(List(view)->count() == 0);
  // Every control at its place.
  const std::pair<int, QRect> controls[] = {
      {kLocalOpenButtonId, QRect(640, 72, 90, 24)},
      {kLocalFolderEditId, QRect(334, 72, 290, 24)},
      {kSerialBoxId, QRect(334, 128, 185, 20)},
      {kLocalPackageListId, QRect(336, 192, 388, 220)},
      {kLocalInstallButtonId, QRect(130, 432, 130, 40)},
      {kProgressBarId, QRect(100, 480, 580, 20)},
  };
  for (const auto& [id, rect] : controls) {
    QWidget* control = FindControl(view, id);
    ASSERT_NE(control, nullptr) << id;
    EXPECT_EQ(control->geometry(), rect) << id;
    EXPECT_TRUE(control->isVisible()) << id;
  }
  // The check box starts at its place, as large as the style draws it.
  EXPECT_EQ(FindControl(view, kLocalSelectAllId)->pos(), QPoint(617, 173));
  EXPECT_GE(FindControl(view, kLocalSelectAllId)->width(), 13);
  EXPECT_FALSE(FindControl(view, kLocalFolderEditId)->isEnabled());
  EXPECT_FALSE(FindControl<CBitmapButton>(view, kLocalOpenButtonId)->IsFlat());
}

TEST_P(LocalUpdateViewTest, FolderChoice) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "benz.zip", "BENZ", "Mercedes", 3000);
  Pack(packages_ / "audi.zip", "AUDI", "Audi", 5000);
  const fs::path other = env_.folder().path() / "other";
  Pack(other / "volvo.zip", "VOLVO", "Volvo", 7000);
  const fs::path empty = env_.folder().path() / "empty";
  fs::create_directories(empty);
  std::ofstream(empty / "plain.zip") << "PK not a package";
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);

  ChooseFolder(view, packages_);
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Mercedes"}));
  EXPECT_EQ(FindControl<QLineEdit>(view, kLocalFolderEditId)->text().toStdString(),
            packages_.string());

  // The same folder again is not scanned again: a package added since stays out.
  Pack(packages_ / "citroen.zip", "CITROEN", "Citroen", 1000);
  ChooseFolder(view, packages_);
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Mercedes"}));

  ChooseFolder(view, other);
  EXPECT_EQ(Titles(view), std::vector<std::string>{"Volvo"});
  EXPECT_TRUE(SelectAll(view)->isChecked());

  // A folder without a valid package still shows what it holds, greyed.
  ChooseFolder(view, empty);
  EXPECT_EQ(Titles(view), std::vector<std::string>{"plain.zip"});
  EXPECT_FALSE(List(view)->item(0)->flags() & Qt::ItemIsEnabled);
  EXPECT_FALSE(SelectAll(view)->isChecked());
  EXPECT_EQ(view->requiredText, "0 KB");

  // A cancelled browse changes nothing.
  ClickControl(view, kLocalOpenButtonId);
  EXPECT_EQ(view->currentFolder.toStdString(), empty.string());
  EXPECT_EQ(env_.dialogs.browses, 5);
}

TEST_P(LocalUpdateViewTest, SelectAllAndSpaceFigures) {
  env_.AddMedium("ZT0000000001");
  // Untitled, so the unpacked sizes are exactly those of diag.bin.
  Pack(packages_ / "a.zip", "AUDI", "", 1536000, 0, "A-info");
  Pack(packages_ / "b.zip", "BENZ", "", 512000, 0, "B-info");
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  view->SetFreeSpaceSource([](const std::string&) { return uint64_t{1000000}; });
  ChooseFolder(view, packages_);

  ASSERT_EQ(List(view)->count(), 2);
  EXPECT_TRUE(AllChecked(view));
  EXPECT_TRUE(SelectAll(view)->isChecked());
  EXPECT_EQ(view->checkedTotal, 1536000u + 512000u);
  EXPECT_EQ(view->requiredText, "2.0 MB");
  EXPECT_EQ(view->freeText, "-1.0 MB");
  // Too little room: Install is off, and the reason is beside the figures.
  const auto missing = [&](const char* size) {
    return Text(kStringCardTooSmall).replace(QStringLiteral("%1"), QString::fromLatin1(size));
  };
  EXPECT_EQ(view->refusalText(), missing("1.0 MB"));
  EXPECT_FALSE(FindControl(view, kLocalInstallButtonId)->isEnabled());

  ClickCheckBox(view, 1);
  EXPECT_EQ(List(view)->item(1)->checkState(), Qt::Unchecked);
  EXPECT_FALSE(SelectAll(view)->isChecked());
  EXPECT_EQ(view->selectedInfo, "B-info");
  EXPECT_EQ(view->requiredText, "1.5 MB");
  EXPECT_EQ(view->freeText, "-524 KB");
  EXPECT_EQ(view->refusalText(), missing("524 KB"));

  // Select-all checks every item again, then unchecks them all.
  ClickControl(view, kLocalSelectAllId);
  ProcessEvents();
  EXPECT_TRUE(AllChecked(view));
  EXPECT_EQ(view->requiredText, "2.0 MB");
  EXPECT_TRUE(view->selectedInfo.isEmpty());
  ClickControl(view, kLocalSelectAllId);
  ProcessEvents();
  EXPECT_EQ(List(view)->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(List(view)->item(1)->checkState(), Qt::Unchecked);
  EXPECT_EQ(view->requiredText, "0 KB");
  EXPECT_EQ(view->freeText, "977 KB");
  EXPECT_TRUE(view->refusalText().isEmpty());
  EXPECT_TRUE(FindControl(view, kLocalInstallButtonId)->isEnabled());

  // A free-space figure of any length is drawn in full, past the 60 pixels
  // the other figures get.
  view->SetFreeSpaceSource([](const std::string&) { return uint64_t{1} << 60; });
  view->UpdateSpaceFigures();
  EXPECT_EQ(view->freeText, "1,099,511,627,776.0 MB");
  const QImage image = view->grab().toImage();
  EXPECT_TRUE(ImageHasColor(image, QRect(250, 167, 60, 16), Qt::black));
}

TEST_P(LocalUpdateViewTest, SerialAndMedia) {
  env_.AddMedium("ZT0000000001");
  env_.AddMedium("ZT0000000002");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 4000);
  Pack(packages_ / "b.zip", "BENZ", "Benz", 4000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  auto* serials = FindControl<QComboBox>(view, kSerialBoxId);
  // The two cards, then the entry for both.
  ASSERT_EQ(serials->count(), 3);
  EXPECT_EQ(serials->currentText(), "ZT0000000001");
  ChooseFolder(view, packages_);
  ClickCheckBox(view, 0);
  ASSERT_FALSE(AllChecked(view));

  // Another serial relists every package, checked again.
  serials->setFocus();
  QTest::keyClick(serials, Qt::Key_Down);
  ProcessEvents();
  EXPECT_EQ(view->chosenSerial, "ZT0000000002");
  EXPECT_EQ(env_.data().deviceSerial, "ZT0000000002");
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Benz"}));
  EXPECT_TRUE(AllChecked(view));

  // The chosen medium goes: the other one is chosen and the list follows,
  // unticked, for the ticks were made for the card that went; the status
  // line says so.
  env_.RemoveMedium("ZT0000000002");
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(serials->count(), 1);
  EXPECT_EQ(env_.data().deviceSerial, "ZT0000000001");
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Benz"}));
  EXPECT_EQ(List(view)->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(List(view)->item(1)->checkState(), Qt::Unchecked);
  EXPECT_FALSE(SelectAll(view)->isChecked());
  EXPECT_EQ(view->statusText,
            Text(kStringCardNowTicksCleared).replace(QStringLiteral("%1"), "ZT0000000001"));
  EXPECT_EQ(view->requiredText, "0 KB");
  SaveScreenshot(program_->frame.get(), "local", "card_changed", GetParam());
  EXPECT_TRUE(FindControl(view, kLocalInstallButtonId)->isVisible());

  // The last medium goes: no Install button, string 170 at the bottom, no free figure.
  env_.RemoveMedium("ZT0000000001");
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(serials->count(), 0);
  EXPECT_FALSE(FindControl(view, kLocalInstallButtonId)->isVisible());
  EXPECT_EQ(view->statusText, Text(kStringNoMedium));
  EXPECT_EQ(view->freeText, "---");
}

TEST_P(LocalUpdateViewTest, InstallShowsProgressAndLocksTheList) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "AUDI_V10.00.zip", "AUDI", "Audi", 60000, 40000);
  Pack(packages_ / "BENZ_V10.00.zip", "BENZ", "Benz", 30000, 30000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  SaveScreenshot(program_->frame.get(), "local", "scanned", GetParam());

  // Hold the worker inside the first package, after its first file.
  auto latch = std::make_shared<Latch>();
  view->SetEventsFilter(SeeEvents([latch](const LocalInstallEvent& event) {
    const auto* at = std::get_if<LocalPosition>(&event);
    if (at != nullptr && at->position > 0 && !latch->Arrived()) latch->Arrive();
  }));
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  auto* bar = FindControl<QProgressBar>(view, kProgressBarId);
  ASSERT_TRUE(WaitUntil([&] { return bar->value() > 0; }));
  EXPECT_EQ(view->currentPackage, "AUDI_V10.00.zip");
  EXPECT_LT(bar->value(), bar->maximum());
  EXPECT_TRUE(view->Installing());

  // Nothing can change the list or start another run.
  for (int id : {kCloseButtonId, kLocalInstallButtonId, kLocalOpenButtonId, kSerialBoxId,
                 kLocalSelectAllId, kLocalPackageListId}) {
    EXPECT_FALSE(FindControl(view, id)->isEnabled()) << id;
  }
  ClickCheckBox(view, 1);
  EXPECT_TRUE(AllChecked(view));
  SaveScreenshot(program_->frame.get(), "local", "installing", GetParam());

  latch->Release();
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(env_.dialogs.messages[0].caption, env_.data().LoadString(kStringAppTitle));
  EXPECT_EQ(env_.dialogs.messages[0].owner, view);
  EXPECT_TRUE(view->currentPackage.isEmpty());
  EXPECT_EQ(bar->value(), 0);
  for (int id : {kCloseButtonId, kLocalInstallButtonId, kLocalOpenButtonId, kSerialBoxId,
                 kLocalSelectAllId, kLocalPackageListId}) {
    EXPECT_TRUE(FindControl(view, id)->isEnabled()) << id;
  }
  EXPECT_EQ(fs::file_size(medium.VersionFolder("AUDI", "V10.00") / "diag.bin"), 60000u);
  EXPECT_EQ(fs::file_size(medium.VersionFolder("BENZ", "V10.00") / "diag.bin"), 30000u);
}

// The bar spans the run's bytes, not its packages: two small packages and a
// large one fill it by their sizes.
TEST_P(LocalUpdateViewTest, TheBarCountsTheBytesOfTheWholeRun) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "A", 10000);
  Pack(packages_ / "b.zip", "BENZ", "B", 10000);
  Pack(packages_ / "c.zip", "CITROEN", "C", 3 << 20);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(Titles(view), (std::vector<std::string>{"A", "B", "C"}));
  uint64_t total = view->checkedTotal;
  // The worker waits as each package is done, for a look at the bar.
  auto done = std::make_shared<std::vector<std::shared_ptr<Latch>>>();
  for (int i = 0; i < 3; ++i) done->push_back(std::make_shared<Latch>());
  auto sizes = std::make_shared<std::vector<uint64_t>>();
  auto first = std::make_shared<Latch>();
  view->SetEventsFilter(SeeEvents([=](const LocalInstallEvent& event) {
    if (const auto* started = std::get_if<LocalPackageStarted>(&event)) {
      if (sizes->empty()) {
        sizes->push_back(started->maximum);
        first->Arrive();
      } else {
        sizes->push_back(started->maximum);
      }
    }
    if (std::holds_alternative<LocalPackageDone>(event)) (*done)[sizes->size() - 1]->Arrive();
  }));
  auto* bar = FindControl<QProgressBar>(view, kProgressBarId);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return first->Arrived(); }, 60000));
  ProcessEvents();
  EXPECT_EQ(bar->value(), 0) << "nothing is done when the first package begins";
  first->Release();
  uint64_t sum = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitUntil([&] { return (*done)[i]->Arrived(); }, 60000));
    sum += (*sizes)[i];
    ASSERT_TRUE(WaitUntil([&] {
      const double share = static_cast<double>(sum) / static_cast<double>(total);
      return std::abs(static_cast<double>(bar->value()) / bar->maximum() - share) < 0.01;
    })) << bar->value()
        << " of " << bar->maximum();
    (*done)[i]->Release();
  }
  // Two small packages are a sliver of the run, not two thirds.
  EXPECT_LT(static_cast<double>((*sizes)[0] + (*sizes)[1]) / static_cast<double>(total), 0.02);
  ASSERT_TRUE(RunEnds(view));
  EXPECT_EQ(bar->value(), 0);
}

// Idle, Back and Escape return to the chooser; while a run goes on they ask
// Exit's question, and No keeps the run and the view.
TEST_P(LocalUpdateViewTest, BackAndEscapeReturnWhenIdleAndAskDuringARun) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  for (bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Back");
    env_.dialogs.messages.clear();
    CLocalUpdateView* view = OpenView();
    ASSERT_NE(view, nullptr);
    if (!escape) SaveScreenshot(program_->frame.get(), "local", "back", GetParam());
    ChooseFolder(view, packages_);
    auto latch = HoldAtFirstPackage(view);
    ClickControl(view, kLocalInstallButtonId);
    ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
    env_.dialogs.answers.push_back(MessageAnswer::No);
    if (escape) {
      EscapeInFrame(program_->frame.get());
    } else {
      ClickControl(view, kBackButtonId);
    }
    ProcessEvents();
    ASSERT_EQ(env_.dialogs.messages.size(), 1u);
    EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringQuitDuringInstall));
    EXPECT_EQ(program_->frame->GetActiveView(), view);
    EXPECT_TRUE(view->Installing());
    latch->Release();
    ASSERT_TRUE(RunEnds(view));
    ASSERT_EQ(env_.dialogs.messages.size(), 2u);  // the end message

    QPointer<CParentView> gone = view;
    if (escape) {
      EscapeInFrame(program_->frame.get());
    } else {
      ClickControl(view, kBackButtonId);
    }
    ASSERT_TRUE(WaitUntil([&] { return gone.isNull(); }));
    EXPECT_EQ(program_->frame->GetActiveView(), program_->chooser);
    EXPECT_TRUE(program_->chooser->isVisible());
    EXPECT_EQ(program_->chooser->localView, nullptr);
    EXPECT_EQ(env_.exitCalls, 0);
    EXPECT_TRUE(program_->frame->isVisible());
    EXPECT_EQ(env_.dialogs.messages.size(), 2u);
  }
}

// A large package: the bar follows its bytes through every phase, and the
// line under the bar names the package and the phase.
TEST_P(LocalUpdateViewTest, LargePackageMovesTheBarThroughEveryPhase) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  // Zeros pack small and quickly, yet unpack, copy and read back in full; a
  // byte in every 4 KiB keeps them below the installer's 1000:1 bomb limit.
  constexpr uint64_t kDiagBytes = 256ull << 20;
  const fs::path tree = env_.folder().path() / "tree-big";
  const fs::path version = tree / "Vehicles" / "BIG" / "V10.00";
  fs::create_directories(version);
  {
    std::ofstream diag(version / "diag.bin", std::ios::binary);
    const std::string block = Filler(4 << 20, '\0');
    for (uint64_t at = 0; at < kDiagBytes; at += block.size()) diag << block;
  }
  const fs::path config = env_.folder().path() / "cfg-big";
  std::ofstream(config, std::ios::binary) << "[VER_INFO]\r\ntitle=Big\r\n";
  ASSERT_TRUE(RunPack({"--lang", "en", "--info", "V10.00", "--config", config.string(),
                       tree.string(), (packages_ / "BIG_V10.00.zip").string()}));
  fs::remove_all(tree);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(List(view)->count(), 1);

  // The worker waits inside copying and inside checking, for a look.
  auto copying = std::make_shared<Latch>();
  auto checking = std::make_shared<Latch>();
  auto phases = std::make_shared<std::vector<InstallPhase>>();  // written by the installer's calls
  view->SetEventsFilter(SeeEvents([=](const LocalInstallEvent& event) {
    const auto* phase = std::get_if<LocalPhase>(&event);
    if (phase == nullptr) return;
    const InstallPhase p = phase->phase;
    phases->push_back(p);
    if (p == InstallPhase::kCopying && !copying->Arrived()) copying->Arrive();
    if (p == InstallPhase::kChecking && !checking->Arrived()) checking->Arrive();
  }));
  auto* bar = FindControl<QProgressBar>(view, kProgressBarId);
  std::set<int> values;
  QObject::connect(bar, &QProgressBar::valueChanged, view, [&](int v) { values.insert(v); });
  ClickControl(view, kLocalInstallButtonId);

  const QString name = "BIG_V10.00.zip";
  for (auto [latch, phase, state] : {std::tuple{copying, InstallPhase::kCopying, "copying"},
                                     std::tuple{checking, InstallPhase::kChecking, "checking"}}) {
    ASSERT_TRUE(WaitUntil([&] { return latch->Arrived() || !view->Installing(); }, 60000)) << state;
    ASSERT_TRUE(latch->Arrived()) << state << " "
                                  << (env_.dialogs.messages.empty()
                                          ? std::string("no message")
                                          : env_.dialogs.messages[0].text);
    ASSERT_TRUE(WaitUntil([&] { return view->currentPhase == Text(PhaseStringId(phase)); }))
        << state;
    EXPECT_EQ(view->currentPackage, name);
    EXPECT_GT(bar->value(), bar->minimum()) << state;
    EXPECT_LT(bar->value(), bar->maximum()) << state;
    SaveScreenshot(program_->frame.get(), "local", state, GetParam());
    latch->Release();
  }
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(fs::file_size(medium.VersionFolder("BIG", "V10.00") / "diag.bin"), kDiagBytes);

  // Unpacking, copying, writing, checking, in that order (the *.ini files
  // are copied and written after the rest).
  using P = InstallPhase;
  EXPECT_EQ(*phases, (std::vector<P>{P::kUnpacking, P::kCopying, P::kWriting, P::kCopying,
                                     P::kWriting, P::kChecking}));
  std::set<int> between;
  for (int v : values) {
    if (v > bar->minimum() && v < bar->maximum()) between.insert(v);
  }
  EXPECT_GE(between.size(), 5u);
}

TEST_P(LocalUpdateViewTest, InstallBeforeAFolderWithPackagesAsksForOne) {
  env_.AddMedium("ZT0000000001");
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  const fs::path empty = env_.folder().path() / "empty";
  fs::create_directories(empty);
  // No folder yet, then a folder without packages: no tick can help.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) ChooseFolder(view, empty);
    env_.dialogs.messages.clear();
    ClickControl(view, kLocalInstallButtonId);
    ProcessEvents();
    EXPECT_FALSE(view->Installing()) << round;
    ASSERT_EQ(env_.dialogs.messages.size(), 1u) << round;
    EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringChooseFolderFirst))
        << round;
    EXPECT_NE(env_.dialogs.messages[0].text, env_.data().LoadString(kStringNothingChecked))
        << round;
    EXPECT_TRUE(FindControl(view, kLocalInstallButtonId)->isEnabled()) << round;
  }
}

TEST_P(LocalUpdateViewTest, PackageInformationFollowsTheHighlightedRow) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000, 0, "A-info");
  Pack(packages_ / "b.zip", "BENZ", "Benz", 5000, 0, "B-info");
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  QListWidget* list = List(view);
  ASSERT_EQ(list->count(), 2);
  const int a = list->item(0)->text() == "Audi" ? 0 : 1;
  const int b = 1 - a;
  list->setCurrentRow(a);
  ProcessEvents();
  EXPECT_EQ(view->selectedInfo, "A-info");
  // Ticking another row by its box (as the keyboard's Space would on a row
  // the mouse never chose) leaves the highlighted row's information.
  list->item(b)->setCheckState(Qt::Unchecked);
  ProcessEvents();
  EXPECT_EQ(list->currentRow(), a);
  EXPECT_EQ(view->selectedInfo, "A-info");
  list->setCurrentRow(b);
  ProcessEvents();
  EXPECT_EQ(view->selectedInfo, "B-info");
}

// A vehicle package that would write into the device program's folder is
// refused before anything reaches the card, and the entry is named (the
// packer stores the folder before its file).
TEST_P(LocalUpdateViewTest, PackageWritingOutsideItsFolderIsRefusedAndNamed) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  const fs::path tree = env_.folder().path() / "tree-B.zip";
  fs::create_directories(tree / "Vehicles" / "BENZ" / "V10.00");
  fs::create_directories(tree / "ZuvuvoDora");
  std::ofstream(tree / "Vehicles" / "BENZ" / "V10.00" / "diag.bin", std::ios::binary) << "diag";
  std::ofstream(tree / "ZuvuvoDora" / "main.bin", std::ios::binary) << "not the device's";
  ASSERT_TRUE(
      RunPack({"--lang", "en", "--info", "V1", tree.string(), (packages_ / "B.zip").string()}));
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(List(view)->count(), 2);

  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  const std::string text = env_.data().LoadString(kStringCauseRefusedPackage);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(env_.dialogs.messages[0].text.find("B.zip: " + text + " (ZuvuvoDora/)"),
            std::string::npos)
      << env_.dialogs.messages[0].text;
  SaveMessageScreenshot(env_.dialogs.messages[0], "local", "refused", GetParam());
  EXPECT_TRUE(fs::exists(medium.VersionFolder("AUDI", "V10.00") / "diag.bin"));
  EXPECT_FALSE(fs::exists(medium.VehicleFolder("BENZ")));
  EXPECT_FALSE(fs::exists(medium.VelmoraFolder() / "ZuvuvoDora"));
}

TEST_P(LocalUpdateViewTest, DamagedPackageIsNamed) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 0);
  Pack(packages_ / "C.zip", "CITROEN", "Citroen", 5000);
  // B's only file: pseudo-random bytes, so the archive stores them as they
  // are; a few of them are then overwritten, which its checksum catches.
  {
    const fs::path tree = env_.folder().path() / "tree-B.zip" / "Vehicles" / "BENZ" / "V10.00";
    std::string noise(20000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    std::ofstream(tree / "diag.bin", std::ios::binary) << noise;
    ASSERT_TRUE(
        RunPack({"--lang", "en", "--info", "V1", env_.folder().path().string() + "/tree-B.zip",
                 (packages_ / "B.zip").string()}));
    std::fstream file(packages_ / "B.zip", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(packages_ / "B.zip") / 2));
    file.write("DAMAGEDDAMAGED", 14);
  }
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(List(view)->count(), 3);

  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ExpectRunEnd(view, 3, {{"B.zip", 1216}});
  SaveMessageScreenshot(env_.dialogs.messages[0], "local", "damaged", GetParam());
  EXPECT_TRUE(fs::exists(medium.VersionFolder("AUDI", "V10.00") / "diag.bin"));
  EXPECT_TRUE(fs::exists(medium.VersionFolder("CITROEN", "V10.00") / "diag.bin"));
  EXPECT_TRUE(FindControl(view, kCloseButtonId)->isEnabled());
  SaveScreenshot(program_->frame.get(), "local", "damaged_rows", GetParam());

  // A device change keeps what the run did; the next run starts afresh.
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(view->FailedCause(1).toStdString(), env_.data().LoadString(kStringCauseDamagedPackage));
  EXPECT_FALSE(view->statusText.isEmpty());
  ClickCheckBox(view, 1);
  env_.dialogs.messages.clear();
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(view->statusText, Text(kStringUpdateFinished));
  for (int row = 0; row < 3; ++row) EXPECT_TRUE(view->FailedCause(row).isEmpty()) << row;
}

// A card that cannot take the ticked packages turns Install off before
// anything is copied, with the reason in red beside the figures.
TEST_P(LocalUpdateViewTest, ReadOnlyCardTurnsInstallOffWithTheReason) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.path());
  ASSERT_TRUE(card.RemountReadOnly());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  EXPECT_EQ(view->refusalText(), Text(kStringCardReadOnly));
  QWidget* install = FindControl(view, kLocalInstallButtonId);
  EXPECT_FALSE(install->isEnabled());
  EXPECT_EQ(install->toolTip(), Text(kStringCardReadOnly));
  EXPECT_TRUE(ImageHasColor(view->grab().toImage(), QRect(54, 185, 263, 18), QColor(200, 0, 0)));
  SaveScreenshot(program_->frame.get(), "local", "read_only", GetParam());
  // Nothing ticked needs no room: Install is on, and says what is missing.
  ClickControl(view, kLocalSelectAllId);
  EXPECT_TRUE(view->refusalText().isEmpty());
  EXPECT_TRUE(install->isEnabled());
  EXPECT_TRUE(env_.dialogs.messages.empty());
  EXPECT_FALSE(fs::exists(medium.VehicleFolder("AUDI")));
}

// With "All connected cards" chosen the check covers each card.
TEST_P(LocalUpdateViewTest, AllCardsAreCheckedWhenAllAreChosen) {
  env_.AddMedium("ZT0000000001");
  Medium& locked = env_.AddMedium("ZT0000000002");
  TmpfsMount card(4 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(locked, card.path());
  ASSERT_TRUE(card.RemountReadOnly());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  QWidget* install = FindControl(view, kLocalInstallButtonId);
  EXPECT_TRUE(install->isEnabled());
  auto* serials = FindControl<QComboBox>(view, kSerialBoxId);
  ASSERT_EQ(serials->count(), 3);
  serials->setFocus();
  QTest::keyClick(serials, Qt::Key_End);
  ProcessEvents();
  ASSERT_TRUE(view->AllCardsChosen());
  EXPECT_EQ(view->refusalText().toStdString(),
            "ZT0000000002: " + env_.data().LoadString(kStringCardReadOnly));
  EXPECT_EQ(install->toolTip().toStdString(),
            FormatText(env_.data().LoadString(kStringOnCard),
                       {"ZT0000000002", env_.data().LoadString(kStringCardReadOnly)}));
  EXPECT_FALSE(install->isEnabled());
  SaveScreenshot(program_->frame.get(), "local", "all_cards_read_only", GetParam());
}

// The service register gets the view's runs too: one record per package.
TEST_P(LocalUpdateViewTest, EachPackageOfARunIsRecordedInTheServiceRegister) {
  const fs::path data = env_.folder().path() / "data";
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("UPDATEZANTOR_REGISTER", "", 1);
  Medium& medium = env_.AddMedium("ZT0000000007");
  TmpfsMount card(1 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.path());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  if (previous) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }

  ServiceRegister reg((data / "updatezantor" / "register.db").string(), std::string());
  std::vector<ServiceRecord> records = reg.QueryLocal({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].package, "A");
  EXPECT_EQ(records[0].result, record_result::kInstalled);
  EXPECT_EQ(records[0].readBack, "card");
  EXPECT_EQ(records[0].serial, "ZT0000000007");
  EXPECT_EQ(records[0].source, packages_.string());
  EXPECT_EQ(records[0].sha256, FileSha256((packages_ / "A.zip").string()));
}

// A cut or earlier install of the ticked package left its files on the card:
// they are replaced, so their room counts as free and Install stays on.
TEST_P(LocalUpdateViewTest, ThePackagesOwnFilesOnTheCardCountAsFree) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "", 1536000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  view->SetFreeSpaceSource([](const std::string&) { return uint64_t{1000000}; });
  ChooseFolder(view, packages_);
  ASSERT_EQ(List(view)->count(), 1);
  EXPECT_FALSE(view->refusalText().isEmpty());
  EXPECT_FALSE(FindControl(view, kLocalInstallButtonId)->isEnabled());

  // Half of it is there: still too little.
  fs::create_directories(medium.VersionFolder("AUDI", "V10.00"));
  WriteFile(medium.VersionFolder("AUDI", "V10.00") / "diag.bin", std::string(400000, 'd'));
  view->UpdateSpaceFigures();
  EXPECT_FALSE(view->refusalText().isEmpty());
  // All of it: it fits.
  WriteFile(medium.VersionFolder("AUDI", "V10.00") / "diag.bin", std::string(1536000, 'd'));
  view->UpdateSpaceFigures();
  EXPECT_TRUE(view->refusalText().isEmpty()) << view->refusalText().toStdString();
  EXPECT_TRUE(FindControl(view, kLocalInstallButtonId)->isEnabled());
}

TEST_P(LocalUpdateViewTest, TooSmallCardTurnsInstallOffUntilTheTicksFit) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  TmpfsMount card(1 << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.path());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 3 << 20);
  Pack(packages_ / "C.zip", "CITROEN", "Citroen", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Benz", "Citroen"}));
  QWidget* install = FindControl(view, kLocalInstallButtonId);
  EXPECT_FALSE(install->isEnabled());
  EXPECT_TRUE(view->freeText.startsWith(u'-')) << view->freeText.toStdString();
  EXPECT_TRUE(
      view->refusalText().endsWith(Text(kStringCardTooSmall).section(QStringLiteral("%1"), 1)))
      << view->refusalText().toStdString();
  EXPECT_TRUE(ImageHasColor(view->grab().toImage(), QRect(180, 167, 137, 16), QColor(200, 0, 0)));
  SaveScreenshot(program_->frame.get(), "local", "too_small", GetParam());

  ClickCheckBox(view, 1);  // Benz, the one that does not fit
  EXPECT_TRUE(view->refusalText().isEmpty());
  ASSERT_TRUE(install->isEnabled());
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_TRUE(fs::exists(medium.VersionFolder("AUDI", "V10.00") / "diag.bin"));
  EXPECT_TRUE(fs::exists(medium.VersionFolder("CITROEN", "V10.00") / "diag.bin"));
  EXPECT_FALSE(fs::exists(medium.VehicleFolder("BENZ")));
}

// A folder holding a truncated, a damaged and a good package: the two that
// cannot be used are listed greyed, cannot be ticked, and say why.
TEST_P(LocalUpdateViewTest, UnusableFilesAreListedGreyedWithTheirReason) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "Audi_V10.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "Kia_V01.zip", "KIA", "Kia", 40000);
  Pack(packages_ / "Opel_V02.zip", "OPEL", "Opel", 5000);
  {
    // Cut: a download that stopped half-way.
    std::string bytes = ReadFile(packages_ / "Kia_V01.zip");
    WriteFile(packages_ / "Kia_V01.zip", bytes.substr(0, bytes.size() / 2));
    // Damaged: its directory's end record points past the file.
    bytes = ReadFile(packages_ / "Opel_V02.zip");
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    bytes.replace(end + 16, 4, std::string("\xf0\xff\xff\x7f", 4));
    WriteFile(packages_ / "Opel_V02.zip", bytes);
  }
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Kia_V01.zip", "Opel_V02.zip"}));
  QListWidget* list = List(view);
  EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
  for (int row : {1, 2}) {
    SCOPED_TRACE(row);
    QListWidgetItem* item = list->item(row);
    EXPECT_EQ(item->checkState(), Qt::Unchecked);
    EXPECT_FALSE(item->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(item->flags() & Qt::ItemIsUserCheckable);
  }
  EXPECT_EQ(list->item(1)->toolTip(), Text(kStringCauseArchiveCut));
  EXPECT_EQ(list->item(2)->toolTip(), Text(kStringCauseArchiveDamaged));
  EXPECT_TRUE(SelectAll(view)->isChecked());
  EXPECT_EQ(view->unusableText().toStdString(),
            FormatText(env_.data().LoadString(kStringSeveralUnusable),
                       {"2", "Kia_V01.zip, " + env_.data().LoadString(kStringCauseArchiveCut) +
                                 "; Opel_V02.zip, " +
                                 env_.data().LoadString(kStringCauseArchiveDamaged)}));
  SaveScreenshot(program_->frame.get(), "local", "unusable_files", GetParam());

  // A click on a greyed row ticks nothing; select-all passes them over.
  ClickCheckBox(view, 1);
  EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
  ClickControl(view, kLocalSelectAllId);
  ClickControl(view, kLocalSelectAllId);
  EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
  EXPECT_EQ(list->item(2)->checkState(), Qt::Unchecked);

  // Only the good one is installed.
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));

  // One file alone is named in the singular form.
  fs::remove(packages_ / "Opel_V02.zip");
  const fs::path again = env_.folder().path() / "again";
  fs::create_directories(again);
  fs::copy_file(packages_ / "Kia_V01.zip", again / "Kia_V01.zip");
  ChooseFolder(view, again);
  EXPECT_EQ(view->unusableText(),
            Text(kStringOneUnusable)
                .replace(QStringLiteral("%1"),
                         QStringLiteral("Kia_V01.zip, ") + Text(kStringCauseArchiveCut)));
}

TEST_P(LocalUpdateViewTest, APulledCardLeavesTheRestNotTried) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 5000);
  Pack(packages_ / "C.zip", "CITROEN", "Citroen", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  // The card goes as the run is about to begin its first package.
  auto latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  env_.RemoveMedium("ZT0000000001");
  latch->Release();
  ASSERT_TRUE(RunEnds(view));
  ExpectRunEnd(view, 3, {{"A.zip", 1215}, {"B.zip", 1219}, {"C.zip", 1219}});
  SaveMessageScreenshot(env_.dialogs.messages[0], "local", "card_pulled", GetParam());
}

// With several cards connected, the serial box's last entry installs onto
// every one of them; the figures use the fullest card, and the end message
// names each card's result.
TEST_P(LocalUpdateViewTest, AllConnectedCardsInstallsOntoEachCard) {
  Medium& first = env_.AddMedium("ZT0000000001");
  Medium& locked = env_.AddMedium("ZT0000000002");
  Medium& third = env_.AddMedium("ZT0000000003");
  // A file where the second card's vehicle folder belongs: every package
  // fails there, and only there.
  WriteFile(locked.VehiclesFolder(), "in the way");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 7000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  // The third card has the least room (the cards go later in the test).
  view->SetFreeSpaceSource([fullest = third.rootString()](const std::string& root) {
    return root == fullest ? uint64_t{1 << 20} : uint64_t{8 << 20};
  });
  ChooseFolder(view, packages_);
  auto* serials = FindControl<QComboBox>(view, kSerialBoxId);
  ASSERT_EQ(serials->count(), 4);
  const std::string entry = FormatText(env_.data().LoadString(kStringAllCards), {"3"});
  EXPECT_EQ(serials->itemText(3).toStdString(), entry);
  EXPECT_EQ(serials->currentIndex(), 0);
  // The box is wide enough for the entry, and never wider than its row.
  EXPECT_GT(serials->width(),
            serials->fontMetrics().horizontalAdvance(QString::fromStdString(entry)));
  EXPECT_LE(serials->geometry().right(), List(view)->geometry().right());

  serials->setFocus();
  QTest::keyClick(serials, Qt::Key_End);
  ProcessEvents();
  EXPECT_TRUE(view->AllCardsChosen());
  EXPECT_EQ(view->chosenSerial.toStdString(), entry);
  EXPECT_TRUE(AllChecked(view));
  const uint64_t total = view->checkedTotal;
  // Grouped by the test's en_US locale.
  EXPECT_EQ(view->freeText.toStdString(), SizeText(int64_t{1 << 20} - static_cast<int64_t>(total)));
  SaveScreenshot(program_->frame.get(), "local", "all_cards", GetParam());

  // The bar counts the bytes of every card.
  std::vector<uint64_t> ranges;
  std::mutex mutex;
  view->SetEventsFilter(SeeEvents(
      [&](const LocalInstallEvent& event) {
        if (const auto* started = std::get_if<LocalPackageStarted>(&event)) {
          std::lock_guard lock(mutex);
          ranges.push_back(started->maximum);
        }
      },
      Seen::kBefore));
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0] + ranges[1], total * 3);
  }
  for (Medium* good : {&first, &third}) {
    EXPECT_TRUE(fs::exists(good->VersionFolder("AUDI", "V10.00") / "cfg_en.ini"));
    EXPECT_TRUE(fs::exists(good->VersionFolder("BENZ", "V10.00") / "diag.bin"));
  }
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  const AskedMessage& message = env_.dialogs.messages[0];
  const auto line = [&](unsigned id, std::vector<std::string> args) {
    return FormatText(env_.data().LoadString(id), args);
  };
  const std::string head = line(1532, {"2", "3"}) + "\n" + line(1533, {"ZT0000000001"}) + "\n" +
                           line(1534, {"ZT0000000002", "0", "2"}) + "\n    A.zip: ";
  EXPECT_EQ(message.text.substr(0, head.size()), head);
  EXPECT_NE(message.text.find("\n    B.zip: "), std::string::npos) << message.text;
  EXPECT_TRUE(message.text.ends_with("\n" + line(1533, {"ZT0000000003"}))) << message.text;
  EXPECT_EQ(message.icon, MessageIcon::Error);
  EXPECT_EQ(view->statusText.toStdString(), line(1536, {"2", "3", "1"}));
  SaveMessageScreenshot(message, "local", "all_cards_end", GetParam());

  // A card goes: the entry counts the rest and stays chosen.
  env_.RemoveMedium("ZT0000000001");
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_EQ(serials->count(), 3);
  EXPECT_EQ(serials->currentText().toStdString(),
            FormatText(env_.data().LoadString(kStringAllCards), {"2"}));
  EXPECT_TRUE(view->AllCardsChosen());
  // With one card left there is nothing to choose between.
  env_.RemoveMedium("ZT0000000003");
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(serials->count(), 1);
  EXPECT_FALSE(view->AllCardsChosen());
  EXPECT_EQ(env_.data().deviceSerial, "ZT0000000002");
}

TEST_P(LocalUpdateViewTest, NothingCheckedOrNoMedium) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalSelectAllId);  // unchecks the only package
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringNothingChecked));
  EXPECT_TRUE(FindControl(view, kLocalInstallButtonId)->isEnabled());
  EXPECT_TRUE(FindControl(view, kCloseButtonId)->isEnabled());
}

// The run's closing message holds the run (it has not ended while the box is
// open), not the GUI thread: no event loop runs inside the view while the box
// is open, the program's own goes on, and the run ends once it is answered.
TEST_P(LocalUpdateViewTest, EndMessageHoldsTheRunNotTheEventLoop) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  ScriptedDialogs dialogs;
  ViewContext context{env_.data(), dialogs, {}};
  program_ = std::make_unique<ProgramWindow>(env_);
  auto* view = new CLocalUpdateView(context, kLocalViewId, program_->frame.get());
  view->show();
  dialogs.folders.push_back(packages_.string());
  ClickControl(view, kLocalOpenButtonId);
  ProcessEvents();

  std::atomic<bool> finished{false};
  std::chrono::steady_clock::time_point finishedAt;
  view->SetEventsFilter(SeeEvents(
      [&finished, &finishedAt](const LocalInstallEvent& event) {
        if (!std::holds_alternative<LocalInstallFinished>(event)) return;
        finishedAt = std::chrono::steady_clock::now();
        finished = true;
      },
      Seen::kBefore));
  dialogs.holdOpen = true;
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return dialogs.isOpen(); }, 20000));
  const std::chrono::steady_clock::duration pause = std::chrono::steady_clock::now() - finishedAt;
  EXPECT_TRUE(view->QuestionOpen());
  bool timerRan = false;
  QTimer::singleShot(200, view, [&] { timerRan = true; });
  EXPECT_TRUE(WaitUntil([&] { return timerRan; }));
  // The worker reported its result and ended; the view shows the message
  // after the closing pause, with the bar back at 0 and the buttons on.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(view->Installing());
  EXPECT_GE(pause, std::chrono::milliseconds(1000)) << "the full bar stays a moment";
  EXPECT_EQ(view->findChild<QProgressBar*>()->value(), 0);
  EXPECT_TRUE(FindControl(view, kCloseButtonId)->isEnabled());
  dialogs.AnswerOpen();
  ASSERT_TRUE(RunEnds(view));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(view->QuestionOpen());
}

TEST_P(LocalUpdateViewTest, ViewDestroyedMidRunLeavesTheWorkerToEndAlone) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "b.zip", "BENZ", "Benz", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  delete view;  // does not wait for the held worker
  latch->Release();
  // The worker, on its own now, finishes the package it was in and starts no other.
  const fs::path audi = medium.VersionFolder("AUDI", "V10.00") / "diag.bin";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(audi) && fs::file_size(audi) == 5000; }, 20000));
  QTest::qWait(300);
  EXPECT_FALSE(fs::exists(medium.VehicleFolder("BENZ")));
}

// ---- Quitting during a run ---------------------------------------------------

// A close request the window manager sends (Alt+F4, the taskbar) reaches the
// frame as a close event: while a run goes on, the view asks first.
TEST_P(LocalUpdateViewTest, FrameCloseDuringARunAsksAndNoKeepsItGoing) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));

  env_.dialogs.answers.push_back(MessageAnswer::No);
  EXPECT_FALSE(program_->frame->close());
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringQuitDuringInstall));
  EXPECT_EQ(env_.dialogs.messages[0].buttons, MessageButtons::YesNoDefaultNo);
  SaveMessageScreenshot(env_.dialogs.messages[0], "local", "quit_question", GetParam());
  EXPECT_TRUE(program_->frame->isVisible());
  EXPECT_FALSE(view->Quitting());

  latch->Release();
  ASSERT_TRUE(RunEnds(view));
  EXPECT_TRUE(program_->frame->isVisible());
  EXPECT_EQ(env_.dialogs.messages.back().text, env_.data().LoadString(kStringUpdateDone));
  // Idle: a close goes through at once, without a question.
  const size_t asked = env_.dialogs.messages.size();
  program_->frame->close();
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }));
  EXPECT_EQ(env_.dialogs.messages.size(), asked);
}

TEST_P(LocalUpdateViewTest, KeyboardOnlyInstallFromTheChooserToTheEndMessage) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 5000);
  FunctionViews views;
  views.local = ProgramFunctionViews().local;
  program_ = std::make_unique<ProgramWindow>(env_, views);
  program_->frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(program_->frame.get()));
  ProcessEvents();

  ASSERT_EQ(FocusedControl(), std::to_string(kOnlineButtonId));
  PressKey(Qt::Key_Tab);
  ASSERT_EQ(FocusedControl(), std::to_string(kLocalButtonId));
  PressKey(Qt::Key_Space);
  auto* view = qobject_cast<CLocalUpdateView*>(program_->chooser->localView);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(FocusedControl(), std::to_string(kLocalOpenButtonId));

  env_.dialogs.folders.push_back(packages_.string());
  PressKey(Qt::Key_Space);
  ASSERT_EQ(List(view)->count(), 2);
  // Tab in the order the eye reads; the folder box only shows the path.
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kSerialBoxId));
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kLocalSelectAllId));
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kLocalPackageListId));
  // The space bar ticks the current package off and on again.
  const int current = List(view)->currentRow();
  ASSERT_GE(current, 0);
  PressKey(Qt::Key_Space);
  EXPECT_EQ(List(view)->item(current)->checkState(), Qt::Unchecked);
  PressKey(Qt::Key_Space);
  EXPECT_EQ(List(view)->item(current)->checkState(), Qt::Checked);
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kLocalInstallButtonId));

  PressKey(Qt::Key_Space);
  ASSERT_TRUE(WaitUntil([&] { return !view->Installing() && !env_.dialogs.messages.empty(); }));
  const AskedMessage& end = env_.dialogs.messages[0];
  EXPECT_EQ(end.text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(end.buttons, MessageButtons::OkEject);
  EXPECT_EQ(end.ejectCaption, env_.data().LoadString(kStringEject));
  EXPECT_TRUE(fs::exists(medium.VersionFolder("BENZ", "V10.00") / "diag.bin"));

  // The focus is back on Install, not on Back or Exit; they come next.
  EXPECT_EQ(FocusedControl(), std::to_string(kLocalInstallButtonId));
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kBackButtonId));
  PressKey(Qt::Key_Tab);
  EXPECT_EQ(FocusedControl(), std::to_string(kCloseButtonId));
  SaveMessageScreenshot(end, "local", "end_eject", GetParam());
}

// Tab leaves the list, every stop is a control that shows its focus, and
// the stops are the same backwards.
TEST_P(LocalUpdateViewTest, EveryTabStopIsAControlThatShowsItsFocus) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  program_->frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(program_->frame.get()));
  FindControl(view, kLocalOpenButtonId)->setFocus(Qt::TabFocusReason);
  std::vector<std::string> stops{FocusedControl()};
  for (int i = 0; i < 12; ++i) {
    PressKey(Qt::Key_Tab);
    if (FocusedControl() == stops.front()) break;
    stops.push_back(FocusedControl());
  }
  // The every card box, at the top of the left column, comes round after Exit.
  const std::vector<int> expected = {kLocalOpenButtonId,  kSerialBoxId,          kLocalSelectAllId,
                                     kLocalPackageListId, kLocalInstallButtonId, kBackButtonId,
                                     kCloseButtonId,      kLocalEveryCardBoxId};
  std::vector<std::string> names;
  for (int id : expected) names.push_back(std::to_string(id));
  EXPECT_EQ(stops, names);
  std::vector<std::string> back{FocusedControl()};
  for (int i = 0; i < 12; ++i) {
    PressKey(Qt::Key_Tab, Qt::ShiftModifier);
    if (FocusedControl() == back.front()) break;
    back.push_back(FocusedControl());
  }
  std::reverse(back.begin() + 1, back.end());
  EXPECT_EQ(back, names);
  for (int id : expected) {
    SCOPED_TRACE(id);
    QWidget* control = FindControl(view, id);
    control->setFocus(Qt::TabFocusReason);
    ProcessEvents();
    const QImage focused = control->grab().toImage();
    FindControl(view, id == kCloseButtonId ? kLocalOpenButtonId : kCloseButtonId)
        ->setFocus(Qt::TabFocusReason);
    ProcessEvents();
    EXPECT_NE(control->grab().toImage(), focused) << "no visible focus";
  }
}

TEST_P(LocalUpdateViewTest, EscapeDuringARunAsksTheQuitQuestion) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));

  env_.dialogs.answers.push_back(MessageAnswer::No);
  QTest::keyClick(view, Qt::Key_Escape);
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringQuitDuringInstall));
  EXPECT_EQ(env_.dialogs.messages[0].buttons, MessageButtons::YesNoDefaultNo);
  EXPECT_TRUE(program_->frame->isVisible());
  latch->Release();
  ASSERT_TRUE(RunEnds(view));
  EXPECT_TRUE(program_->frame->isVisible());
}

// A confirmed quit while a file is being copied: the process stays until the
// worker has stopped at that file, removed its temporary copy and left the
// journal entry that names the package as cut; the register has the
// package as interrupted, with its hash.
TEST_P(LocalUpdateViewTest, ConfirmedQuitMidCopyEndsOnlyOnceTheCopyIsUndone) {
  const test::TestRegister serviceRegister(env_.folder().path() / "data");
  Medium& medium = env_.AddMedium("ZT0000000001");
  ExfatMedium card(96ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.mountPoint());
  // The package is on the card already, so its big file is replaced through
  // a temporary copy beside it.
  Pack(packages_ / "A.zip", "AUDI", "Audi", 40 << 20);
  const fs::path version = medium.VersionFolder("AUDI", "V10.00");
  fs::create_directories(version);
  std::ofstream(version / "diag.bin", std::ios::binary) << "old";
  const auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(version)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".uzcopy-") != std::string::npos) names.push_back(name);
    }
    return names;
  };

  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return !copies().empty(); }, 60000));
  PausedMedium pause(card);
  ASSERT_TRUE(pause.ok());

  bool frameShownWhileAsked = false;
  env_.dialogs.onMessage = [&](const AskedMessage&) {
    frameShownWhileAsked = program_->frame->isVisible();
  };
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  program_->frame->close();
  ProcessEvents();
  env_.dialogs.onMessage = nullptr;
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringQuitDuringInstall));
  EXPECT_TRUE(frameShownWhileAsked);
  EXPECT_TRUE(view->Quitting());
  EXPECT_EQ(view->statusText, Text(kStringQuittingAfterFile));
  SaveScreenshot(program_->frame.get(), "local", "quitting", GetParam());
  // The worker still waits on the card: nothing ends.
  QTest::qWait(300);
  EXPECT_TRUE(program_->frame->isVisible());
  EXPECT_TRUE(view->Installing());
  // A second close request meanwhile asks nothing more.
  program_->frame->close();
  ProcessEvents();
  EXPECT_EQ(env_.dialogs.messages.size(), 1u);

  pause.Resume();
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }, 60000));
  EXPECT_EQ(env_.dialogs.messages.size(), 1u);  // no end message on a quit
  EXPECT_TRUE(copies().empty());
  // The old file stayed whole, and the journal names the cut package.
  EXPECT_EQ(fs::file_size(version / "diag.bin"), 3u);
  const Journal journal = ReadJournal(card.mountPoint());
  ASSERT_EQ(journal.state, JournalState::kRead) << journal.error;
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].name, "audi");
  const std::vector<ServiceRecord> records = serviceRegister.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, record_result::kInterrupted);
  EXPECT_EQ(records[0].sha256, FileSha256((packages_ / "A.zip").string()));
  EXPECT_EQ(records[0].size, fs::file_size(packages_ / "A.zip"));
}

// The same quit while the card's file system stays stopped: the program's
// bound ends the process although the worker never reports back, and the
// journal, once the card answers again, names the cut package.
TEST_P(LocalUpdateViewTest, ConfirmedQuitOnAStoppedCardEndsTheProcessWithinTheBound) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  ExfatMedium card(96ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.mountPoint());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 40 << 20);
  std::atomic<bool> ended{false};
  StuckQuitWatch watch(kStuckQuitWait, [&ended] { ended = true; });
  env_.context().quitBegun = [&watch] { watch.Arm(); };

  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(JournalPath(card.mountPoint())); }, 60000));
  PausedMedium pause(card);
  ASSERT_TRUE(pause.ok());
  env_.dialogs.answers.push_back(MessageAnswer::No);
  program_->frame->close();
  ProcessEvents();
  // Refused: nothing is bounded yet.
  EXPECT_FALSE(view->Quitting());
  env_.dialogs.answers.push_back(MessageAnswer::Yes);
  program_->frame->close();
  ProcessEvents();
  ASSERT_TRUE(view->Quitting());
  // Bounded only so that a hang fails instead of holding the run.
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 60000));
  EXPECT_TRUE(view->Installing()) << "the worker is still blocked on the card";

  pause.Resume();
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }, 60000));
  env_.context().quitBegun = nullptr;
  const Journal journal = ReadJournal(card.mountPoint());
  ASSERT_EQ(journal.state, JournalState::kRead) << journal.error;
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].name, "audi");
}

// A run that sees no progress for a while says that the card does not
// answer, and says so no more once the card moves again.
TEST_P(LocalUpdateViewTest, ARunWithoutProgressSaysTheCardDoesNotAnswer) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  ExfatMedium card(96ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.mountPoint());
  Pack(packages_ / "A.zip", "AUDI", "Audi", 40 << 20);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  view->stallAfter = std::chrono::milliseconds(300);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(JournalPath(card.mountPoint())); }, 60000));
  EXPECT_FALSE(view->Stalled());
  PausedMedium pause(card);
  ASSERT_TRUE(pause.ok());
  ASSERT_TRUE(WaitUntil([&] { return view->Stalled(); }, 60000));
  EXPECT_FALSE(Text(kStringCardNotAnswering).isEmpty());
  SaveScreenshot(program_->frame.get(), "local", "card_not_answering", GetParam());
  pause.Resume();
  ASSERT_TRUE(RunEnds(view));
  EXPECT_FALSE(view->Stalled());
}

// The read-back could read only the computer's cache of an exfat-fuse card:
// its device node is no device this program can open (a plain file is bound
// over it). The check still runs, and the end message says what it read.
TEST_P(LocalUpdateViewTest, AReadBackOfTheCacheOnlyIsSaidInTheEndMessage) {
  Medium& medium = env_.AddMedium("ZT0000000001");
  ExfatMedium card(96ull << 20);
  if (!card.ok()) GTEST_SKIP() << card.skipReason();
  MoveOnto(medium, card.mountPoint());
  const fs::path standIn = env_.folder().path() / "not-a-device";
  std::ofstream(standIn).flush();
  // Gone before the card, whose loop device is detached by its node.
  Mount hidden = Mount::Bind(standIn, card.loopDevice());
  ASSERT_TRUE(hidden.mounted()) << hidden.error();
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  const std::string note =
      FormatText(env_.data().LoadString(kStringCacheOnlyCheck),
                 {card.loopDevice() + ": " + std::generic_category().message(ENOTBLK)});
  const std::string& text = env_.dialogs.messages[0].text;
  EXPECT_TRUE(text.ends_with("\n\n" + note)) << text;
  // The package is on the card all the same.
  EXPECT_TRUE(fs::exists(medium.VersionFolder("AUDI", "V10.00")));
  SaveMessageScreenshot(env_.dialogs.messages[0], "local", "cache_only", GetParam());
  EXPECT_TRUE(hidden.Unmount());
}

TEST_P(LocalUpdateViewTest, SessionEndStopsTheRunWithoutAskingAndWaitsBounded) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "A.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "B.zip", "BENZ", "Benz", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  // The worker is held by the test: the wait gives up at its bound.
  const auto start = std::chrono::steady_clock::now();
  std::thread release([latch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    latch->Release();
  });
  program_->frame->SessionEnding(std::chrono::milliseconds(10000));
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));
  EXPECT_TRUE(env_.dialogs.messages.empty());
  ASSERT_TRUE(WaitUntil([&] { return !program_->frame->isVisible(); }));
  // Stopped at the first package: the second was never begun.
  EXPECT_FALSE(fs::exists(env_.medium("ZT0000000001").VehicleFolder("BENZ")));
}

// Card after card: the ticks of a finished run stay while cards come and go,
// and each card put in afterwards is offered them; Yes installs them there,
// No leaves the card alone.
TEST_P(LocalUpdateViewTest, TheTicksStayAfterARunAndANewCardIsOfferedThem) {
  Medium& first = env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "b.zip", "BENZ", "Benz", 6000);
  Pack(packages_ / "c.zip", "CITROEN", "Citroen", 7000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  ASSERT_EQ(Titles(view), (std::vector<std::string>{"Audi", "Benz", "Citroen"}));
  ClickCheckBox(view, 2);
  const auto ticks = [&] {
    std::vector<bool> ticked;
    for (int i = 0; i < List(view)->count(); ++i)
      ticked.push_back(List(view)->item(i)->checkState() == Qt::Checked);
    return ticked;
  };
  const std::vector<bool> chosen{true, true, false};
  ASSERT_EQ(ticks(), chosen);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(ticks(), chosen);
  EXPECT_TRUE(fs::exists(first.VersionFolder("BENZ", "V10.00") / "diag.bin"));

  // The card goes, and for a moment there is none: the ticks stay, nothing is asked.
  env_.RemoveMedium("ZT0000000001");
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(ticks(), chosen);
  EXPECT_EQ(env_.dialogs.messages.size(), 1u);

  // The next card: asked with Yes as the default (the scripted box takes
  // the default), and the run goes onto it.
  Medium& second = env_.AddMedium("ZT0000000002");
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_GE(env_.dialogs.messages.size(), 2u);
  const AskedMessage question = env_.dialogs.messages[1];
  EXPECT_EQ(question.text,
            FormatText(env_.data().LoadString(kStringSamePackagesOntoCard), {"2", "ZT0000000002"}));
  EXPECT_EQ(question.buttons, MessageButtons::YesNo);
  EXPECT_EQ(question.icon, MessageIcon::Question);
  EXPECT_EQ(question.owner, view);
  EXPECT_EQ(question.answer, MessageAnswer::Yes);
  SaveMessageScreenshot(question, "local", "next_card", GetParam());
  ASSERT_TRUE(RunEnds(view));
  ASSERT_EQ(env_.dialogs.messages.size(), 3u);
  EXPECT_EQ(env_.dialogs.messages[2].text, env_.data().LoadString(kStringUpdateDone));
  EXPECT_EQ(view->chosenSerial, "ZT0000000002");
  EXPECT_TRUE(fs::exists(second.VersionFolder("AUDI", "V10.00") / "diag.bin"));
  EXPECT_TRUE(fs::exists(second.VersionFolder("BENZ", "V10.00") / "diag.bin"));
  EXPECT_FALSE(fs::exists(second.VehiclesFolder() / "CITROEN"));
  EXPECT_EQ(ticks(), chosen);

  // A third card beside it, answered No: nothing goes onto it, and the
  // card the view shows stays the one it showed.
  env_.dialogs.answers.push_back(MessageAnswer::No);
  Medium& third = env_.AddMedium("ZT0000000003");
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 4u);
  EXPECT_EQ(env_.dialogs.messages[3].text,
            FormatText(env_.data().LoadString(kStringSamePackagesOntoCard), {"2", "ZT0000000003"}));
  EXPECT_FALSE(view->Installing());
  EXPECT_FALSE(fs::exists(third.VehiclesFolder() / "AUDI"));
  EXPECT_EQ(view->chosenSerial, "ZT0000000002");
  EXPECT_EQ(ticks(), chosen);

  // One package ticked: the question says so in the singular. A new folder
  // ends the offer.
  ClickCheckBox(view, 1);
  env_.dialogs.answers.push_back(MessageAnswer::No);
  env_.AddMedium("ZT0000000004");
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 5u);
  EXPECT_EQ(env_.dialogs.messages[4].text,
            FormatText(env_.data().LoadString(kStringSamePackageOntoCard), {"ZT0000000004"}));
  const fs::path other = env_.folder().path() / "other";
  Pack(other / "d.zip", "DACIA", "Dacia", 5000);
  ChooseFolder(view, other);
  env_.AddMedium("ZT0000000005");
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(env_.dialogs.messages.size(), 5u);
}

// Browse opens in the folder chosen last, also in a view of a later start;
// the choice lives in the user's configuration folder, readable by the user
// only.
TEST_P(LocalUpdateViewTest, BrowseOpensInTheFolderChosenLast) {
  TempDir config;
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path().string()));
  struct Restore {
    QByteArray value;
    ~Restore() { qputenv("XDG_CONFIG_HOME", value); }
  } restore{saved};

  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(CLocalUpdateView::LastFolder().isEmpty());
  ChooseFolder(view, packages_);
  EXPECT_EQ(env_.dialogs.browseStart, "");
  EXPECT_EQ(CLocalUpdateView::LastFolder().toStdString(), packages_.string());
  const fs::path file = config.path() / "updatezantor" / "updatezantor.conf";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A new program window, as after a restart: Browse starts there.
  program_.reset();
  view = OpenView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->currentFolder.isEmpty()) << "only Browse opens there";
  ClickControl(view, kLocalOpenButtonId);
  ProcessEvents();
  EXPECT_EQ(env_.dialogs.browseStart, packages_.string());

  // A folder that went is not offered.
  const fs::path gone = env_.folder().path() / "gone";
  fs::create_directories(gone);
  ChooseFolder(view, gone);
  fs::remove(gone);
  program_.reset();
  view = OpenView();
  ClickControl(view, kLocalOpenButtonId);
  ProcessEvents();
  EXPECT_EQ(env_.dialogs.browseStart, "");
}

// The folder browser returns at once, as the boxes do: while it is open,
// what is handed to the view (a worker's events, an eject's end) waits, and
// comes after the chosen folder is open.
TEST_P(LocalUpdateViewTest, WorkWaitsWhileTheFolderBrowserIsOpen) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  env_.dialogs.holdOpen = true;
  env_.dialogs.folders.push_back(packages_.string());
  ClickControl(view, kLocalOpenButtonId);
  ProcessEvents();
  ASSERT_TRUE(env_.dialogs.isOpen());
  EXPECT_TRUE(view->QuestionOpen());
  EXPECT_TRUE(view->currentFolder.isEmpty());

  bool ran = false;
  QString folderThen;
  view->Deliver([&] {
    ran = true;
    folderThen = view->currentFolder;
  });
  ProcessEvents();
  EXPECT_FALSE(ran) << "handled while the browser was open";
  env_.dialogs.AnswerOpen();
  EXPECT_FALSE(view->QuestionOpen());
  ASSERT_TRUE(WaitUntil([&] { return ran; }));
  EXPECT_EQ(folderThen.toStdString(), packages_.string());
  EXPECT_EQ(Titles(view), std::vector<std::string>{"Audi"});

  // A cancelled browse, held open too, changes nothing and lets the queue go.
  env_.dialogs.messages.clear();
  ClickControl(view, kLocalOpenButtonId);
  ProcessEvents();
  ASSERT_TRUE(env_.dialogs.isOpen());
  ran = false;
  view->Deliver([&] { ran = true; });
  EXPECT_FALSE(ran);
  env_.dialogs.AnswerOpen();
  ASSERT_TRUE(WaitUntil([&] { return ran; }));
  EXPECT_EQ(view->currentFolder.toStdString(), packages_.string());
  EXPECT_TRUE(env_.dialogs.messages.empty());
}

// The program's folder browser is window-modal and returns at once, as its
// boxes do: the folder comes to the handler once the browser is closed, and
// a cancelled one gives none.
TEST(FolderBrowserTest, AnswersItsHandlerOnceClosed) {
  TempDir dir;
  const fs::path folder = dir.path() / "packages";
  fs::create_directories(folder);
  QWidget owner;
  owner.show();
  QtDialogs dialogs;
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "chosen" : "cancelled");
    std::optional<std::string> chosen;
    dialogs.BrowseForFolder(&owner, "Open:", folder.string(),
                            [&](const std::string& path) { chosen = path; });
    EXPECT_FALSE(chosen) << "answered before it was closed";
    QFileDialog* dialog = owner.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open:"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontResolveSymlinks));
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), folder.string());
    if (accept) {
      static_cast<QDialog*>(dialog)->accept();  // as its Choose button does
    } else {
      dialog->reject();
    }
    ASSERT_TRUE(WaitUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, accept ? folder.string() : std::string());
    // Deleted once closed, so the next one is found alone.
    ASSERT_TRUE(WaitUntil([&] { return owner.findChild<QFileDialog*>() == nullptr; }));
  }
}

// Sends a drag of `urls` into the frame's window at `at` (frame coordinates)
// and drops it, as the window system delivers one; true when the drop was
// taken.
bool DropUrls(QWidget* frame, const QList<QUrl>& urls, QPoint at = QPoint(380, 300)) {
  QMimeData mime;
  mime.setUrls(urls);
  QWindow* window = frame->windowHandle();
  if (window == nullptr) return false;
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  if (!enter.isAccepted()) {
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window, &leave);
    return false;
  }
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
  return drop.isAccepted();
}

// A folder, or .zip files standing for their folder, dropped onto the
// chooser or the local view become the package folder; anything else is
// refused, and so is a drop while a run goes on.
TEST_P(LocalUpdateViewTest, ADroppedFolderOrZipFileBecomesThePackageFolder) {
  env_.AddMedium("ZT0000000001");
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  const fs::path other = env_.folder().path() / "other";
  Pack(other / "b.zip", "BENZ", "Benz", 5000);
  WriteFile(other / "notes.txt", "not a package");
  FunctionViews views;
  views.local = ProgramFunctionViews().local;
  program_ = std::make_unique<ProgramWindow>(env_, views);
  QWidget* frame = program_->frame.get();
  const auto url = [](const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
  };

  // Not a package, nor a local file: the chooser stays.
  EXPECT_FALSE(DropUrls(frame, {url(other / "notes.txt")}));
  EXPECT_FALSE(DropUrls(frame, {QUrl(QStringLiteral("https://127.0.0.1/a.zip"))}));
  EXPECT_EQ(program_->frame->GetActiveView(), program_->chooser);

  // A .zip file onto the chooser: the local view opens on its folder.
  ASSERT_TRUE(DropUrls(frame, {url(other / "notes.txt"), url(packages_ / "a.zip")}));
  ProcessEvents();
  auto* view = qobject_cast<CLocalUpdateView*>(program_->frame->GetActiveView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->currentFolder.toStdString(), packages_.string());
  EXPECT_EQ(Titles(view), (std::vector<std::string>{"Audi"}));
  EXPECT_EQ(FindControl<QLineEdit>(view, kLocalFolderEditId)->text().toStdString(),
            packages_.string());

  // A folder onto the list of the local view.
  const QPoint overList = List(view)->mapTo(frame, List(view)->rect().center());
  ASSERT_TRUE(DropUrls(frame, {url(other)}, overList));
  ProcessEvents();
  EXPECT_EQ(view->currentFolder.toStdString(), other.string());
  EXPECT_EQ(Titles(view)[0], "Benz");

  // During a run nothing is taken.
  std::shared_ptr<Latch> latch = HoldAtFirstPackage(view);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  EXPECT_FALSE(DropUrls(frame, {url(packages_)}));
  EXPECT_EQ(view->currentFolder.toStdString(), other.string());
  latch->Release();
  ASSERT_TRUE(RunEnds(view));
}

// A UDisks2 stand-in on a private bus that this process takes for its system
// bus while the object lives.
struct SystemBusStandIn {
  // False (the test failed) when it cannot run.
  bool Start() {
    std::string error;
    EXPECT_TRUE(bus.Start(&error)) << error;
    EXPECT_TRUE(error.empty() && udisks.Start(bus, &error)) << error;
    if (!error.empty()) return false;
    if (const char* old = getenv(kVariable)) oldAddress = old;
    setenv(kVariable, bus.address().c_str(), 1);
    return true;
  }
  ~SystemBusStandIn() {
    if (oldAddress) {
      setenv(kVariable, oldAddress->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
  static constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
  PrivateBus bus;
  UDisksStandIn udisks;
  std::optional<std::string> oldAddress;
};

// The end message of a run onto every connected card offers Eject for all of
// them and for each one, against a UDisks2 stand-in on a private bus: two
// cards in the slots of one reader and one in a reader of its own.
TEST_P(LocalUpdateViewTest, AllConnectedCardsEndMessageEjectsAllOrOneCard) {
  if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
  SystemBusStandIn system;
  ASSERT_TRUE(system.Start());
  UDisksStandIn& udisks = system.udisks;

  const std::vector<std::string> serials{"ZT0000000001", "ZT0000000002", "ZT0000000003"};
  std::vector<std::string> drives;
  std::vector<std::string> blocks;
  for (size_t i = 0; i < serials.size(); ++i) {
    Medium& medium = env_.AddMedium(serials[i]);
    DriveTraits traits;
    if (i < 2) traits.siblingId = "four-in-one";
    drives.push_back(udisks.AddDrive("slot" + std::to_string(i), traits));
    blocks.push_back(udisks.AddFileSystem("sd" + std::string(1, char('b' + i)) + "1", drives.back(),
                                          medium.root()));
  }
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto* box = FindControl<QComboBox>(view, kSerialBoxId);
  box->setFocus();
  QTest::keyClick(box, Qt::Key_End);
  ProcessEvents();
  ASSERT_TRUE(view->AllCardsChosen());

  const auto text = [&](unsigned id, const std::string& serial) {
    return FormatText(env_.data().LoadString(id), {serial});
  };
  // First every card: the two of the shared reader are unmounted and keep
  // it on, the third's reader is powered off; one message says each.
  env_.dialogs.answers.push_back(MessageAnswer::Eject);
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_TRUE(WaitUntil([&] { return env_.dialogs.messages.size() >= 2; }, 30000));
  const AskedMessage end = env_.dialogs.messages[0];
  EXPECT_EQ(end.buttons, MessageButtons::OkEject);
  EXPECT_EQ(end.ejectCaption, env_.data().LoadString(kStringEjectAll));
  EXPECT_EQ(end.cardCaptions,
            (std::vector<std::string>{text(2073, serials[0]), text(2073, serials[1]),
                                      text(2073, serials[2])}));
  SaveMessageScreenshot(end, "local", "all_cards_eject", GetParam());
  const AskedMessage told = env_.dialogs.messages[1];
  EXPECT_EQ(told.text,
            text(1950, serials[0]) + "\n" + text(1950, serials[1]) + "\n" + text(1501, serials[2]));
  EXPECT_EQ(told.icon, MessageIcon::Information);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(udisks.CallCount(blocks[i], "Unmount"), 1u) << i;
  EXPECT_EQ(udisks.CallCount(drives[0], "PowerOff"), 0u);
  EXPECT_EQ(udisks.CallCount(drives[1], "PowerOff"), 0u);
  EXPECT_EQ(udisks.CallCount(drives[2], "PowerOff"), 1u);
  SaveMessageScreenshot(told, "local", "all_cards_ejected", GetParam());

  // Then one card alone, the second: only it is unmounted.
  env_.dialogs.answers.push_back(MessageAnswer::Eject);
  env_.dialogs.ejectCards.push_back(1);
  ASSERT_TRUE(WaitUntil([&] { return FindControl(view, kLocalInstallButtonId)->isEnabled(); }));
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ASSERT_TRUE(WaitUntil([&] { return env_.dialogs.messages.size() >= 4; }, 30000));
  EXPECT_EQ(env_.dialogs.messages[3].text, text(1950, serials[1]));
  EXPECT_EQ(udisks.CallCount(blocks[0], "Unmount"), 1u);
  EXPECT_EQ(udisks.CallCount(blocks[1], "Unmount"), 2u);
  EXPECT_EQ(udisks.CallCount(blocks[2], "Unmount"), 1u);

  // OK ejects nothing.
  ASSERT_TRUE(WaitUntil([&] { return FindControl(view, kLocalInstallButtonId)->isEnabled(); }));
  ClickControl(view, kLocalInstallButtonId);
  ASSERT_TRUE(RunEnds(view));
  ProcessEvents();
  EXPECT_EQ(env_.dialogs.messages.size(), 5u);
  // Each eject asks for the objects and unmounts; one powered off.
  EXPECT_EQ(udisks.Calls().size(), 3u * 2u + 1u + 2u) << "nothing after OK";
}

// "Update every card put in": each card that comes in gets the ticked
// packages without a question, one after the other (a card that comes
// during a run waits for it), and is ejected without a box; the count under
// the box says how many cards were updated.
TEST_P(LocalUpdateViewTest, EveryCardPutInIsUpdatedEjectedAndCounted) {
  if (!UDisksStandIn::Installed()) GTEST_SKIP() << "python3-dbusmock is not installed";
  SystemBusStandIn system;
  ASSERT_TRUE(system.Start());
  UDisksStandIn& udisks = system.udisks;
  const std::vector<std::string> serials{"ZT0000000001", "ZT0000000002", "ZT0000000003"};
  std::vector<std::string> blocks;
  std::vector<std::string> drives;
  const auto plugIn = [&](size_t i) {
    Medium& medium = env_.AddMedium(serials[i]);
    drives.push_back(udisks.AddDrive("reader" + std::to_string(i), {}));
    blocks.push_back(udisks.AddFileSystem("sd" + std::string(1, static_cast<char>('b' + i)) + "1",
                                          drives.back(), medium.root()));
    return &medium;
  };
  Medium* first = plugIn(0);
  Pack(packages_ / "a.zip", "AUDI", "Audi", 5000);
  Pack(packages_ / "b.zip", "BENZ", "Benz", 6000);
  CLocalUpdateView* view = OpenView();
  ASSERT_NE(view, nullptr);
  ChooseFolder(view, packages_);
  auto* box = FindControl<QCheckBox>(view, kLocalEveryCardBoxId);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isChecked());
  ClickControl(view, kLocalEveryCardBoxId);
  ASSERT_TRUE(view->EveryCardMode());
  EXPECT_EQ(view->cardsUpdated(), 0);
  SaveScreenshot(program_->frame.get(), "local", "every_card", GetParam());

  // The card already in is left to Install.
  std::shared_ptr<Latch> latch = HoldAtFirstPackage(view);
  Medium* second = plugIn(1);
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_TRUE(WaitUntil([&] { return latch->Arrived(); }));
  EXPECT_EQ(view->chosenSerial, "ZT0000000002");
  // A card put in during the run waits for it.
  Medium* third = plugIn(2);
  program_->frame->DeviceChanged();
  ProcessEvents();
  EXPECT_EQ(view->chosenSerial, "ZT0000000002");
  latch->Release();
  ASSERT_TRUE(WaitUntil([&] { return view->cardsUpdated() == 2 && !view->Installing(); }, 60000));
  ASSERT_TRUE(WaitUntil([&] { return udisks.CallCount(blocks[2], "Unmount") == 1; }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return !view->WorkRunning(); }, 30000));

  EXPECT_TRUE(env_.dialogs.messages.empty()) << env_.dialogs.messages.front().text;
  EXPECT_FALSE(fs::exists(first->VehiclesFolder() / "AUDI"));
  for (Medium* card : {second, third}) {
    EXPECT_TRUE(fs::exists(card->VersionFolder("AUDI", "V10.00") / "diag.bin"));
    EXPECT_TRUE(fs::exists(card->VersionFolder("BENZ", "V10.00") / "diag.bin"));
  }
  EXPECT_EQ(udisks.CallCount(blocks[0], "Unmount"), 0u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(udisks.CallCount(blocks[i], "Unmount"), 1u) << i;
    EXPECT_EQ(udisks.CallCount(drives[i], "PowerOff"), 1u) << i;
  }
  EXPECT_EQ(view->statusText.toStdString(),
            FormatText(env_.data().LoadString(kStringCardEjected), {serials[2]}));
  SaveScreenshot(program_->frame.get(), "local", "every_card_counted", GetParam());

  // Off again: the next card is asked about, as after any run.
  ClickControl(view, kLocalEveryCardBoxId);
  env_.dialogs.answers.push_back(MessageAnswer::No);
  env_.AddMedium("ZT0000000004");
  program_->frame->DeviceChanged();
  ProcessEvents();
  ASSERT_EQ(env_.dialogs.messages.size(), 1u);
  EXPECT_EQ(env_.dialogs.messages[0].buttons, MessageButtons::YesNo);
  EXPECT_EQ(view->cardsUpdated(), 2);
}

INSTANTIATE_TEST_SUITE_P(Languages, LocalUpdateViewTest,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

}  // namespace
}  // namespace zantor::test
