// The user's quit, bounded. Once a view has begun to quit (any question
// answered, its worker told to stop), the process ends within the bound even
// when that worker is blocked on a medium that stopped answering and so never
// reports its end: "the card stopped answering; the program was ended" goes
// to standard error and the process ends. The medium's journal still names
// the cut package. A thread of its own keeps the time, since the GUI thread
// may be the one that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zantor {

inline constexpr std::chrono::milliseconds kStuckQuitWait{3000};
inline constexpr char kStuckCardMessage[] = "the card stopped answering; the program was ended";

class StuckQuitWatch {
 public:
  // `end` ends the process (the program's _exit); it is called on the
  // watch's own thread.
  StuckQuitWatch(std::chrono::milliseconds bound, std::function<void()> end);
  // The program got out by itself: the watch stops.
  ~StuckQuitWatch();
  StuckQuitWatch(const StuckQuitWatch&) = delete;
  StuckQuitWatch& operator=(const StuckQuitWatch&) = delete;

  // A quit has begun. Later calls keep the first deadline.
  void Arm();

 private:
  const std::chrono::milliseconds bound_;
  const std::function<void()> end_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // only the GUI thread arms and destroys
};

}  // namespace zantor
