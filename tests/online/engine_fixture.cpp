#include "engine_fixture.h"

#include <fstream>

namespace zantor::test {

namespace {

// The message of the same meaning as `event`.
PostedMessage AsMessage(const OnlineEvent& event) {
  if (const auto* login = std::get_if<LoginEvent>(&event)) {
    return {WM_NET_LOGIN_STATUS, login->code, login->subCode};
  }
  if (const auto* download = std::get_if<DownloadEvent>(&event)) {
    switch (download->kind) {
      case DownloadEvent::Kind::kSized:
        return {WM_NET_DOWNLOAD_SIZE, download->size, download->bytes};
      case DownloadEvent::Kind::kProgress:
        return {WM_NET_DOWNLOAD_PROGRESS, download->row, download->bytes};
      case DownloadEvent::Kind::kAllDone:
        return {WM_NET_DOWNLOADS_DONE, 0, 0};
      case DownloadEvent::Kind::kFault:
        return {WM_NET_ITEM_STATUS, ITEM_WORKER_FAULT, 0};
      default:
        return {WM_NET_ITEM_STATUS, *ItemStatusOf(event), download->row};
    }
  }
  if (const auto* install = std::get_if<InstallEvent>(&event)) {
    switch (install->kind) {
      case InstallEvent::Kind::kTotal:
        return {WM_INSTALL_PROGRESS, INSTALL_TOTAL, install->value};
      case InstallEvent::Kind::kFileCopied:
        return {WM_INSTALL_PROGRESS, INSTALL_FILE_COPIED, install->value};
      case InstallEvent::Kind::kStage:
        return {WM_INSTALL_PROGRESS, INSTALL_STAGE, install->value};
      case InstallEvent::Kind::kAllDone:
        return {WM_NET_INSTALLS_DONE, install->value, 0};
      default:
        return {WM_NET_ITEM_STATUS, *ItemStatusOf(event), install->row};
    }
  }
  return {WM_NET_WORKER_ENDED, 0, 0};
}

}  // namespace

bool Recorder::Read(PostedMessage& out, int timeoutMs) {
  OnlineEvent event;
  if (!target->Next(event, timeoutMs)) return false;
  // Only a failure carries a cause: a later login's statuses clear it.
  if (const auto* login = std::get_if<LoginEvent>(&event)) loginReason = login->reason;
  if (const auto* download = std::get_if<DownloadEvent>(&event);
      download && !download->reason.empty()) {
    downloadReasons_[download->row] = download->reason;
  }
  if (const auto* install = std::get_if<InstallEvent>(&event)) {
    if (install->kind == InstallEvent::Kind::kFailed)
      installFailures[install->row] = install->failure;
    if (install->kind == InstallEvent::Kind::kInstalled) installFailures.erase(install->row);
  }
  out = AsMessage(event);
  return true;
}

Reason Recorder::DownloadReasonOf(int64_t row) const {
  const auto found = downloadReasons_.find(row);
  return found == downloadReasons_.end() ? Reason() : found->second;
}

std::string Recorder::DownloadFailureOf(int64_t row) const {
  return English(DownloadReasonOf(row));
}

bool Recorder::WaitFor(uint32_t message, int64_t wParam, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  PostedMessage next{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Read(next, static_cast<int>(left.count()))) return false;
    if (next.message == WM_NET_WORKER_ENDED) {
      ++ended;
      if (message == WM_NET_WORKER_ENDED) return true;
      continue;
    }
    seen.push_back(next);
    if (next.message == message && (wParam == INT64_MIN || next.wParam == wParam)) return true;
  }
}

bool Recorder::QuietFor(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  PostedMessage next{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Read(next, static_cast<int>(left.count()))) return true;
    if (next.message == WM_NET_WORKER_ENDED) {
      ++ended;
      continue;
    }
    seen.push_back(next);
    return false;
  }
}

std::vector<std::pair<int64_t, int64_t>> Recorder::Of(uint32_t message) const {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& m : seen) {
    if (m.message == message) out.emplace_back(m.wParam, m.lParam);
  }
  return out;
}

void EngineFixture::SetUp() {
  packages = dir.path() / "packages";
  program = dir.path() / "program";
  std::filesystem::create_directories(packages);
  std::filesystem::create_directories(program);
  accounts = dir.path() / "accounts.txt";
  WriteFile(accounts,
            std::string("# test account\n") + kUser + ":" + kPassword + ":" + kSerial + "\n");
  medium = std::make_unique<Medium>(dir.path() / "card");
  medium->WriteConfig(kSerial, "en", "V02.10");
  medium->AddVehicle("Audi", "V1.00", {"en"});
  medium->AddVehicle("Benz", "V9.00", {"en"});
}

void EngineFixture::StartServer(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--packages", packages.string(), "--accounts",
                                   accounts.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  server = std::make_unique<ServerProcess>(args);
  // A failure leaves just this function; the calling test runs on.
  ASSERT_TRUE(server->ok()) << server->error();
}

EngineSettings EngineFixture::Settings() const {
  EngineSettings settings;
  settings.host = "127.0.0.1";
  // With no server started, server is null and port 9 is used.
  settings.port = server ? static_cast<uint16_t>(server->port()) : 9;
  settings.baseFolder = program.string() + "/";
  settings.codePage = 1252;
  settings.stallTime = std::chrono::seconds(2);
  settings.attemptPause = std::chrono::milliseconds(10);
  return settings;
}

LoginRequest EngineFixture::Login() const {
  LoginRequest request;
  request.userName = kUser;
  request.password = kPassword;
  request.serial = kSerial;
  request.deviceRoot = medium->rootString();
  request.deviceLanguage = "EN";
  return request;
}

bool EngineFixture::LoginAndList(UpdateEngine& engine, Recorder& recorder) {
  if (!engine.StartLogin(Login(), recorder.target)) return false;
  if (!recorder.WaitFor(WM_NET_LOGIN_STATUS, NET_LIST_READY, 30000)) return false;
  return true;
}

std::string ReadBytes(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zantor::test
