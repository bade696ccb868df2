#pragma once

// What the daemon and the supervisor of one program (korvax-quord-supervisor, a small executable
// of its own, started with posix_spawn) agree on. The daemon starts it as
//
//   korvax-quord-supervisor TIME_LIMIT_SECONDS PROGRAM_FILE ARGV0 ARGV1 ...
//
// with the program's standard streams already in place (input /dev/null, output and error where
// the run sends them) and two pipes: the supervisor writes one SupervisorReport to
// kReportDescriptor once nothing of the program is left, and reads kControlDescriptor, whose end
// (the daemon closed it, or the daemon is gone) tells it to kill everything of the program at once.
// Whether the deadline ended the program is decided by the supervisor alone, which ends it.

#include <cstdint>

namespace korvax::data {

// The supervisor's file name, beside the daemon's executable.
constexpr const char* kSupervisorFileName = "korvax-quord-supervisor";
// The descriptors the supervisor is given besides the standard three.
constexpr int kReportDescriptor = 3;
constexpr int kControlDescriptor = 4;
// Where the supervisor's own file lies, open, while the daemon starts it: the daemon runs the
// file it checked through this descriptor (/proc/self/fd), never by its name. The supervisor
// closes it first thing.
constexpr int kSupervisorFileDescriptor = 5;

// How the program's run ended, as its supervisor saw it.
enum class SupervisedEnd : std::int32_t {
    kEnded = 1,      // the program ended by itself; `wait_status` is its wait status
    kTimedOut = 2,   // the deadline ended it (SIGTERM, then SIGKILL after the grace)
    kAbandoned = 3,  // the control pipe closed: everything of it was killed at once
    kNotMade = 4,    // no process could be made for it; `error` says why (an errno value)
};

// Written once, in one write (far below PIPE_BUF), as the supervisor's last act.
struct SupervisorReport {
    SupervisedEnd end = SupervisedEnd::kEnded;
    std::int32_t wait_status = 0;
    std::int32_t error = 0;
    std::int32_t program_started = 0;  // 1 when a process of the program was made
};

// The supervisor's own exit statuses (its report says how the program ended).
constexpr int kSupervisorDone = 0;
constexpr int kSupervisorMisused = 2;  // started without its arguments or descriptors

}  // namespace korvax::data
