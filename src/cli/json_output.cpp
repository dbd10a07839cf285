#include "cli/json_output.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <streambuf>

#include "platform/mutex.h"

namespace zantor::cli {

namespace {

struct OutputState {
  bool json = false;
  bool quiet = false;
  bool resultPrinted = false;
  std::optional<std::pair<std::string, std::string>> firstError;
};

OutputState& State() {
  static OutputState state;
  return state;
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

}  // namespace

void SetOutputModes(bool json, bool quiet) {
  State().json = json;
  State().quiet = quiet;
}

bool JsonOutput() { return State().json; }
bool QuietOutput() { return State().quiet; }

void PrintJson(const nlohmann::ordered_json& value, int indent) {
  nlohmann::ordered_json shown = value;
  if (value.is_object()) {
    // The version leads, so a reader sees it first.
    shown = nlohmann::ordered_json{{"schemaVersion", kJsonSchemaVersion}};
    for (const auto& [key, item] : value.items()) {
      if (key != "schemaVersion") shown[key] = item;
    }
  }
  const std::string text =
      shown.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  State().resultPrinted = true;
}

std::ostream& Progress() {
  static NullBuffer nothing;
  static std::ostream quiet(&nothing);
  return State().quiet ? quiet : std::cerr;
}

void RecordError(std::string_view code, const std::string& message) {
  // The cards of an --all-media run fail on threads of their own.
  static Mutex mutex;
  MutexLock lock(mutex);
  if (!State().firstError) State().firstError.emplace(std::string(code), message);
}

int FinishOutput(int status) {
  OutputState& state = State();
  if (state.json && status != 0 && !state.resultPrinted) {
    const auto& [code, message] =
        state.firstError ? *state.firstError
                         : std::pair<std::string, std::string>(error_code::kFailed, "failed");
    PrintJson(nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}});
  }
  std::fflush(stdout);
  return status;
}

}  // namespace zantor::cli
