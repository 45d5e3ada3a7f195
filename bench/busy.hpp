// Busy background processes for benchmarks of a shared machine: each spins on one core until it is stopped, as a
// program that keeps the machine's other cores loaded would.
#pragma once

#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ylvara::bench {

// Waiting threads spin briefly and then sleep, as the solver modules set for their runs
// (workbench_app/solvers/__init__.py), unless the environment chose otherwise. The OpenMP runtime reads the
// setting when it loads, so the program starts itself again with it.
inline void wait_as_the_modules(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  setenv("GOMP_SPINCOUNT", "5000", 1);
  // With threads bound to places the runtime has bound this thread to the first place as it loaded; the program
  // started again would inherit that one place, and run every thread on it. Every place's processors first.
  if (omp_get_proc_bind() != omp_proc_bind_false) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    for (int p = 0; p < omp_get_num_places(); ++p) {
      std::vector<int> ids(static_cast<std::size_t>(omp_get_place_num_procs(p)));
      omp_get_place_proc_ids(p, ids.data());
      for (int id : ids) CPU_SET(id, &allowed);
    }
    if (CPU_COUNT(&allowed) > 0) sched_setaffinity(0, sizeof allowed, &allowed);
  }
  execv("/proc/self/exe", argv);
  std::perror("execv");  // reached only when the program cannot start again
  std::exit(1);
}

// How waiting threads wait, as the environment sets it, for the programs' headings.
inline std::string waiting() {
  std::string out;
  for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"})
    if (const char* value = std::getenv(name)) {
      if (!out.empty()) out.push_back(' ');
      out.append(name).append("=").append(value);
    }
  return out.empty() ? "the runtime's default waiting" : out;
}

class BusyProcesses {
 public:
  // Starts `count` processes that spin until they are stopped, or until this process ends.
  explicit BusyProcesses(int count) {
    for (int k = 0; k < count; ++k) {
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("fork");
        stop();
        std::exit(1);
      }
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(0);  // the parent is gone already
        for (;;) asm volatile("" ::: "memory");
      }
      pids_.push_back(pid);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  ~BusyProcesses() { stop(); }

 private:
  void stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  std::vector<pid_t> pids_;
};

}  // namespace ylvara::bench
