#include "platform/process.h"

#include "platform/linux/sigpipe_block.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <string_view>

#include "platform/unique_fd.h"

extern char** environ;

namespace kel::platform {
namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

using Fd = UniqueFd;

struct Pipe {
  Fd read_end;
  Fd write_end;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = Fd(fds[0]);
  p.write_end = Fd(fds[1]);
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what is there without blocking. Returns false once the other side is closed (or broken).
bool drain(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Hands every complete line of `pending` to the request's line handler and keeps the rest; with
// `at_end`, the rest too. False once the handler asked to stop.
bool hand_on_lines(const ProcessRequest& request, std::string& pending, bool at_end) {
  size_t start = 0;
  bool keep_going = true;
  while (keep_going) {
    size_t end = pending.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    keep_going = request.on_stdout_line(line);
    start = end + 1;
  }
  if (keep_going && at_end && start < pending.size()) {
    keep_going = request.on_stdout_line(std::string_view(pending).substr(start));
    start = pending.size();
  }
  pending.erase(0, keep_going ? start : pending.size());
  return keep_going;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// The isolated programs running now, by process group, so the end of the process can end them.
struct IsolatedGroups {
  std::mutex mu;
  std::vector<pid_t> groups;
  bool ended = false;  // the process is ending: nothing new starts
};

IsolatedGroups& isolated_groups() {
  static auto* g = new IsolatedGroups();  // never destroyed: runs may still end after main
  return *g;
}

// The keeper, the first process of an isolated run's group, in the child of fork (only
// async-signal-safe calls). It starts the program in its group and waits for it, watching the
// read end of a pipe whose write end only the run in this process holds: when that closes without
// the program having ended, this process is gone (a crash, a kill) and the keeper kills the whole
// group, itself included, so no program outlives us. When the program ends, the keeper ends the
// same way; the run then kills the group's leftovers.
[[noreturn]] void keep_group(const std::string& program, char* const argv[], int lifeline) {
  ::dup2(lifeline, 3);
  ::syscall(SYS_close_range, 4U, ~0U, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, 0);
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  if (child < 0) ::_exit(127);
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    pollfd p[2] = {{3, POLLIN, 0}, {child_fd, POLLIN, 0}};
    // Without a pidfd (an old kernel) the program's end is polled for.
    int r = ::poll(p, child_fd >= 0 ? 2 : 1, child_fd >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) break;
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      const int sig = WTERMSIG(status);
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
      ::_exit(127);
    }
    if (r > 0 && p[0].revents != 0) break;  // the lifeline closed: we are alone
  }
  ::kill(0, SIGKILL);
  ::_exit(127);
}

// fork + exec for a program that runs in its own process group, under its keeper (see above),
// under resource limits. The child calls only async-signal-safe functions. `lifeline` is the
// read end of the run's lifeline pipe.
int spawn_isolated(pid_t& pid, const std::string& program, char* const argv[], int in_fd,
                   int out_fd, int err_fd, int lifeline, const ProcessLimits& limits) {
  rlimit rl[5];
  int which[5];
  int n = 0;
  auto add = [&](int resource, std::uint64_t value) {
    if (value == 0) return;
    rl[n].rlim_cur = rl[n].rlim_max = static_cast<rlim_t>(value);
    which[n++] = resource;
  };
  add(RLIMIT_AS, limits.address_space_bytes);
  add(RLIMIT_CPU, limits.cpu_seconds);
  add(RLIMIT_FSIZE, limits.file_size_bytes);
  add(RLIMIT_NOFILE, limits.open_files);
  rl[n].rlim_cur = rl[n].rlim_max = 0;  // a crashing thumbnailer leaves no core file behind
  which[n++] = RLIMIT_CORE;
  IsolatedGroups& groups = isolated_groups();
  // Held across the fork: the end of the process either sees this group or stops it starting.
  std::lock_guard lock(groups.mu);
  if (groups.ended) return ECANCELED;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (int i = 0; i < n; ++i) ::setrlimit(which[i], &rl[i]);
    int null_fd = in_fd < 0 ? ::open("/dev/null", O_RDONLY) : in_fd;
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    keep_group(program, argv, lifeline);
  }
  int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    ::setpgid(pid, pid);  // also from here, so the group exists before any kill
    groups.groups.push_back(pid);
  }
  return err;
}

// Kills an isolated run's group and forgets it; the keeper is not reaped yet, so the group id
// cannot have been reused.
void end_isolated_group(pid_t pid) {
  IsolatedGroups& groups = isolated_groups();
  std::lock_guard lock(groups.mu);
  ::kill(-pid, SIGKILL);
  std::erase(groups.groups, pid);
}

ProcessResult run(const ProcessRequest& request, const ProcessLimits* isolation) {
  ProcessResult result;
  const std::string display_name = request.program;
  if (request.program.empty()) {
    result.error = "Cannot start a program without a name.";
    return result;
  }

  Pipe in, out, err, lifeline;
  if ((request.stdin_text && !make_pipe(in)) || !make_pipe(out) || !make_pipe(err) ||
      (isolation && !make_pipe(lifeline))) {
    result.error = "Cannot start " + display_name + ": " + os_error_text(errno);
    return result;
  }

  SpawnSetup setup;
  if (request.stdin_text) {
    posix_spawn_file_actions_adddup2(&setup.actions_, in.read_end.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions_, out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions_, err.write_end.get(), STDERR_FILENO);
  // Descriptors opened elsewhere without O_CLOEXEC (databases, sockets) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);

  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr_, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(request.program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SigpipeBlock sigpipe_block;
  pid_t pid = -1;
  const bool search_path = request.program.find('/') == std::string::npos;
  int rc = 0;
  if (isolation) {
    // Resolved before the fork, so the child need not search (execvp may allocate, which a
    // child of a threaded process must not).
    std::string resolved = find_program(request.program);
    rc = resolved.empty() ? ENOENT
                          : spawn_isolated(pid, resolved, argv.data(),
                                           request.stdin_text ? in.read_end.get() : -1,
                                           out.write_end.get(), err.write_end.get(),
                                           lifeline.read_end.get(), *isolation);
  } else {
    rc = search_path ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions_,
                                        &setup.attr_, argv.data(), environ)
                       : ::posix_spawn(&pid, request.program.c_str(), &setup.actions_, &setup.attr_,
                                       argv.data(), environ);
  }
  if (rc != 0) {
    result.not_found = rc == ENOENT;
    result.error = "Cannot start " + display_name + ": " + os_error_text(rc);
    return result;
  }
  result.started = true;

  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  lifeline.read_end.reset();
  if (in.write_end.valid()) set_nonblocking(in.write_end.get());
  set_nonblocking(out.read_end.get());
  set_nonblocking(err.read_end.get());

  // Watching the process itself, not only its pipes, ends the wait when it exits even if a
  // program it started keeps the pipes open.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const std::string_view input = request.stdin_text ? std::string_view(*request.stdin_text) : "";
  size_t written = 0;
  if (in.write_end.valid() && input.empty()) in.write_end.reset();

  using Clock = std::chrono::steady_clock;
  const bool limited = request.timeout.count() > 0;
  const auto deadline = Clock::now() + request.timeout;
  bool exited = false;
  const bool streaming = static_cast<bool>(request.on_stdout_line);
  bool handing_on = streaming;  // false once the line handler asked to stop

  while (out.read_end.valid() || err.read_end.valid() || (pidfd.valid() && !exited)) {
    pollfd fds[4];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, pid_slot = -1;
    if (in.write_end.valid()) fds[in_slot = n++] = {in.write_end.get(), POLLOUT, 0};
    if (out.read_end.valid()) fds[out_slot = n++] = {out.read_end.get(), POLLIN, 0};
    if (err.read_end.valid()) fds[err_slot = n++] = {err.read_end.get(), POLLIN, 0};
    if (pidfd.valid() && !exited) fds[pid_slot = n++] = {pidfd.get(), POLLIN, 0};

    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the loop

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = ::write(in.write_end.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        in.write_end.reset();  // done, or the program stopped reading
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      bool open = drain(out.read_end.get(), result.stdout_text);
      if (streaming) {
        if (!handing_on || !hand_on_lines(request, result.stdout_text, !open)) handing_on = false;
        if (!handing_on) result.stdout_text.clear();
      }
      if (!open) out.read_end.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 &&
        !drain(err.read_end.get(), result.stderr_text))
      err.read_end.reset();
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      exited = true;
      // What the program wrote before it ended is in the pipes already; take it and stop.
      if (out.read_end.valid()) {
        drain(out.read_end.get(), result.stdout_text);
        if (streaming && handing_on) hand_on_lines(request, result.stdout_text, true);
        if (streaming) result.stdout_text.clear();
      }
      if (err.read_end.valid()) drain(err.read_end.get(), result.stderr_text);
      break;
    }
  }

  if (isolation) {
    end_isolated_group(pid);
  } else if (result.timed_out) {
    ::kill(pid, SIGKILL);
  }
  in.write_end.reset();
  out.read_end.reset();
  err.read_end.reset();
  result.exit_code = wait_for_exit(pid);
  if (result.timed_out) result.exit_code = -1;
  return result;
}

}  // namespace

std::string find_program(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

ProcessResult run_process(const ProcessRequest& request) { return run(request, nullptr); }

ProcessResult run_isolated_process(const ProcessRequest& request, const ProcessLimits& limits) {
  return run(request, &limits);
}

namespace {

// Whether a process of one of `groups` is still alive (a zombie has ended; its parent or init
// takes it away).
bool any_alive_in(const std::vector<pid_t>& groups) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (!alive) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so it is skipped to its last ')'.
    const char* end = std::strrchr(text, ')');
    char state = 0;
    int group = 0;
    if (end == nullptr || std::sscanf(end + 1, " %c %*d %d", &state, &group) != 2) continue;
    if (state == 'Z' || state == 'X') continue;
    alive = std::find(groups.begin(), groups.end(), static_cast<pid_t>(group)) != groups.end();
  }
  ::closedir(proc);
  return alive;
}

}  // namespace

void end_isolated_processes() {
  IsolatedGroups& groups = isolated_groups();
  std::vector<pid_t> killed;
  {
    std::lock_guard lock(groups.mu);
    groups.ended = true;
    for (pid_t g : groups.groups) ::kill(-g, SIGKILL);
    killed = groups.groups;
  }
  // A killed process ends only once it next runs, which on a busy machine can be after this
  // process has exited; the quit waits for that, within a bound, so nothing outlives it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!killed.empty() && any_alive_in(killed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::size_t running_isolated_processes() {
  IsolatedGroups& groups = isolated_groups();
  std::lock_guard lock(groups.mu);
  return groups.groups.size();
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace kel::platform
