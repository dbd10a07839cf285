// A process named for good: its pid with its start time, since a pid is
// reused once its process has ended (pid 1 never ends at all).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zantor {

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat), or nothing when no such process runs.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// This process's start time (0 when it cannot be read), read once.
uint64_t OwnStartTime();

// The process `pid` that started at `start` still runs.
bool ProcessStillRuns(pid_t pid, uint64_t start);

}  // namespace zantor
