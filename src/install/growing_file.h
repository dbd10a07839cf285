// A package file that is still being written (a download's partial file),
// shared by the writer and one reader that unpacks it as it grows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

namespace zantor {

class GrowingFile {
 public:
  explicit GrowingFile(std::filesystem::path path, uint64_t present = 0)
      : path_(std::move(path)), present_(present) {}
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  // Where it is written (its name until it is whole).
  const std::filesystem::path& path() const { return path_; }

  // The writer's side. `present`: the bytes from its start that are in the
  // file now (written through, not buffered); never goes back.
  void Grown(uint64_t present);
  // The writer is done. `whole`: every byte is there and the file passed the
  // writer's own checks, under the name `finalPath`. Anything else (a cut, a
  // failed check, a stop, a restart from byte 0) ends it not whole. The
  // first end stands. True when a reader had claimed it by then: that reader
  // now owns what follows of it.
  bool End(bool whole, const std::filesystem::path& finalPath = {});

  // The reader's side. Claim: false once it ended or another claimed it.
  bool Claim();
  // Waits until the first `bytes` are present: false when the file ended
  // short of them, ended not whole, or `cancelled` said so (polled).
  bool WaitFor(uint64_t bytes, const std::function<bool()>& cancelled);
  // Waits for the end: true when it ended whole.
  bool WaitWhole(const std::function<bool()>& cancelled);
  // Whether it ended whole by now (no wait).
  bool whole() const;
  // Once ended whole: its name then.
  std::filesystem::path finalPath() const;
  uint64_t present() const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t present_;
  bool ended_ = false;
  bool whole_ = false;
  bool claimed_ = false;
  std::filesystem::path final_;
};

}  // namespace zantor
