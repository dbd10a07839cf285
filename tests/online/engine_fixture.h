// A real update server on 127.0.0.1 with packages and an account, a medium in
// a temporary folder, and an engine pointed at both.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/global_data.h"
#include "core/message_target.h"
#include "core/messages.h"
#include "online/update_engine.h"
#include "online/worker_event.h"
#include "support/medium.h"
#include "support/online_package.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace zantor::test {

inline constexpr const char* kUser = "anna";
inline constexpr const char* kPassword = "secret-1";
inline constexpr const char* kSerial = "ZT0123456789";

// How a Recorder shows a worker's end (WorkerEnded), which no message of
// the old form stood for.
inline constexpr uint32_t WM_NET_WORKER_ENDED = WM_USER + 108;

// Every event the workers delivered, in order, each seen as the message of
// the same meaning (WM_NET_ITEM_STATUS with ITEM_DOWNLOADED and the row, and
// so on), with the causes kept apart. The workers' ends (WorkerEnded, seen as
// WM_NET_WORKER_ENDED) are counted apart: they come after any stop, and what
// a test waits for is the rest.
class Recorder {
 public:
  std::shared_ptr<EventQueue<OnlineEvent>> target = std::make_shared<EventQueue<OnlineEvent>>();
  std::vector<PostedMessage> seen;
  int ended = 0;
  // The cause of the last failed download attempt of a row, of the last
  // failed install of a row (none: a damaged header), and of a failed login,
  // in English.
  std::string DownloadFailureOf(int64_t row) const;
  Reason DownloadReasonOf(int64_t row) const;
  std::map<int64_t, std::optional<InstallFailure>> installFailures;
  std::string LoginFailure() const { return English(loginReason); }
  Reason loginReason;

  // Reads messages until one equals (message, wParam); false on time-out.
  bool WaitFor(uint32_t message, int64_t wParam = INT64_MIN, int timeoutMs = 30000);
  // Reads until `message` arrives (any parameters).
  bool WaitForMessage(uint32_t message, int timeoutMs = 30000) {
    return WaitFor(message, INT64_MIN, timeoutMs);
  }
  // True when nothing but workers' ends arrives within `ms`.
  bool QuietFor(int ms);
  // The seen messages of one kind, as (wParam, lParam).
  std::vector<std::pair<int64_t, int64_t>> Of(uint32_t message) const;

 private:
  // False when nothing came within `timeoutMs`.
  bool Read(PostedMessage& out, int timeoutMs);
  std::map<int64_t, Reason> downloadReasons_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the server with these extra arguments (fault modes).
  void StartServer(const std::vector<std::string>& extra = {});
  EngineSettings Settings() const;
  LoginRequest Login() const;
  // Login and list through `engine`; true when NET_LIST_READY came.
  bool LoginAndList(UpdateEngine& engine, Recorder& recorder);

  TempDir dir;
  std::filesystem::path packages;
  std::filesystem::path accounts;
  std::filesystem::path program;  // holds DownLoad/
  std::unique_ptr<Medium> medium;
  std::unique_ptr<ServerProcess> server;
};

std::string ReadBytes(const std::filesystem::path& path);

}  // namespace zantor::test
