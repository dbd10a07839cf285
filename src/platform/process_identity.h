// A process named for good: its pid with its start time, since a pid is
// reused once its process has ended (pid 1 never ends at all).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zantor {

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat), or nothing when no such process runs (an ended one
// that its parent has not waited for yet, a zombie, does not run).
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// This process's start time (0 when it cannot be read), read once.
uint64_t OwnStartTime();

// The process `pid` that started at `start` still runs.
bool ProcessStillRuns(pid_t pid, uint64_t start);

// Some process has the pid `pid` (any start time).
bool PidInUse(pid_t pid);

// "<pid>-<start>": this process as the names of its temporary files carry it.
std::string OwnProcessTag();

// The owner of a temporary file that named it by `pid` and, in the newer
// names, `start` has ended; a file of this process never counts as such.
bool OwnerEnded(pid_t pid, std::optional<uint64_t> start);

}  // namespace zantor
