#pragma once
// Starting another program and waiting for it. The program gets its arguments as an argument
// vector: no shell ever sees them, so no text passed here is interpreted as a command line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform {

// Limits for a program that reads outside input (a thumbnailer on a user's file). A zero field
// leaves that limit as inherited.
struct ProcessLimits {
  std::uint64_t address_space_bytes = 0;  // RLIMIT_AS
  std::uint64_t cpu_seconds = 0;          // RLIMIT_CPU
  std::uint64_t file_size_bytes = 0;      // RLIMIT_FSIZE
  std::uint64_t open_files = 0;           // RLIMIT_NOFILE
};

struct ProcessRequest {
  // A name without "/" is looked up on PATH; anything else is taken as a path.
  std::string program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  // Written to the program's standard input, which is then closed. None: standard input is
  // /dev/null.
  std::optional<std::string> stdin_text;
  // The program is killed (SIGKILL) once this much time has passed; zero waits without limit.
  std::chrono::milliseconds timeout{0};
  // When set, standard output is handed over line by line as it arrives instead of being
  // collected: a line ends at "\n", which is removed with one "\r" right before it; a last line
  // without "\n" counts. Returning false drops the rest of standard output (it is still read, so
  // the program is neither stalled nor killed by a closed pipe). Standard error is collected
  // meanwhile, so a program that fills its error pipe never stalls.
  std::function<bool(std::string_view line)> on_stdout_line{};
};

struct ProcessResult {
  // False when the program could not be started; `error` then says why and nothing else is set.
  bool started = false;
  // True when the program could not be started because no such program exists.
  bool not_found = false;
  std::string error;
  // The exit code when the program exited; -1 when a signal ended it (or the time-out did).
  int exit_code = -1;
  bool timed_out = false;
  // Everything the program wrote, as bytes (standard output stays empty when it was streamed).
  std::string stdout_text;
  std::string stderr_text;

  bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

// Runs the program to its end (or to the time-out) and collects its output. Blocks the calling
// thread; never throws. The child inherits the environment but no other descriptor of ours.
ProcessResult run_process(const ProcessRequest& request);

// The same for a program that handles outside input: it runs in a process group of its own under
// `limits`, and that whole group (whatever the program started in it) is killed at the time-out
// and again once the program has ended.
ProcessResult run_isolated_process(const ProcessRequest& request, const ProcessLimits& limits);

// The end of the process: kills the process group of every program run_isolated_process is
// running (those runs then return), waits up to 2 s until none of their processes is alive, and
// makes every later run fail to start. Each such program
// also ends by itself, group and all, when this process ends without calling this (a crash).
void end_isolated_processes();
// Isolated programs running now.
std::size_t running_isolated_processes();

// The executable a program name stands for: a name with "/" as it is when it may be executed, a
// bare name looked up on PATH. Empty when there is none.
std::string find_program(const std::string& program);

// This process's id.
std::uint64_t current_process_id();

}  // namespace kel::platform
