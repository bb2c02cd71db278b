// Process entry. -V/--version is answered before anything else is touched
// so it stays instant; everything else goes through velq::main, with the
// exit actions installed first so that every way out puts the terminal back
// as it was found.
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <unistd.h>

#include "api/providers/registry.h"
#include "cli/app.h"
#include "cli/term/terminal.h"
#include "cli/version.h"
#include "runtime/config/config.h"
#include "support/atomic_file.h"
#include "support/exit_actions.h"
#include "support/start_directory.h"
#include "tools/agents/job_pool.h"

namespace {

// An allocation that fails, on any thread, ends velq with one line and
// status 1 instead of an abort and a core: the exit actions still put the
// terminal back and end the children. Any other escaped exception keeps the
// abort, which names a fault to be found.
[[noreturn]] void on_terminate() noexcept {
  bool out_of_memory = false;
  if (std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (...) {
    }
  }
  if (!out_of_memory) std::abort();
  static const char kLine[] = "error: out of memory: velq could not allocate what it needed and stopped\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  support::exit_actions::run();
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::string line = velq::cli::version_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // No other process of the user (a command velq started among them) may
  // read velq's memory or environment, provider keys included, through
  // /proc or ptrace. Children are dumpable again once they exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  support::pin_start_directory();
  api::providers::set_dotenv_directory(support::start_directory());
  support::set_owner_only_root(runtime::config::default_config_home());
  velq::term::restore_mode_at_exit();
  support::exit_actions::install();
  const int status = velq::main(argc, argv);
  // Sub-agents still running are stopped and get a moment to record it.
  // Past that the process leaves at once, so no job outlives the state its
  // thread still uses.
  if (!tools::stop_agent_jobs(std::chrono::seconds(2))) {
    std::fflush(nullptr);
    support::exit_actions::run();
    std::_Exit(status);
  }
  return status;
}
