// Interrupted runs on POSIX hosts: SIGINT, SIGTERM and SIGHUP delete the
// files the run registered, then end the process with the same signal, so
// that its parent sees the usual status.
//
// The list is changed only while the three signals are blocked, so the
// handler never meets it half-changed; the handler itself only reads it and
// calls unlink, which is async-signal-safe.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"

namespace brindlex {
namespace {

std::vector<std::string> registered;  // host paths
int hold_depth = 0;

sigset_t interrupting() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void on_interrupt(int signal_number) {
  for (const std::string& path : registered) unlink(path.c_str());
  // End as the signal ends a process: the default action, unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_number, &dfl, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, signal_number);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // not reached
}

// Blocks the signals for the life of the object (nested uses are counted).
struct Blocked {
  sigset_t before;
  Blocked() {
    const sigset_t set = interrupting();
    sigprocmask(SIG_BLOCK, &set, &before);
  }
  ~Blocked() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupting();
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void remove_on_interrupt(std::string_view path) {
  std::string host = host_path(path);
  Blocked blocked;
  registered.push_back(std::move(host));
}

void keep_on_interrupt(std::string_view path) { detail::forget_on_interrupt(host_path(path)); }

namespace detail {
void forget_on_interrupt(const std::string& host) {
  if (std::find(registered.begin(), registered.end(), host) == registered.end()) return;
  Blocked blocked;
  registered.erase(std::remove(registered.begin(), registered.end(), host), registered.end());
}
}  // namespace detail

InterruptHold::InterruptHold() {
  const sigset_t set = interrupting();
  if (hold_depth++ == 0) sigprocmask(SIG_BLOCK, &set, nullptr);
}

InterruptHold::~InterruptHold() {
  const sigset_t set = interrupting();
  if (--hold_depth == 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace brindlex
