/*
 * Serves ACP on the process's standard input and output while a second thread polls the parent
 * process id. The two meet in one abort signal: the watchdog's callback fires it, the input source
 * is built on it, and the server reads it after the run to choose its result.
 */
#include "runtime/acp/stdio_server.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/acp/sdk_server.h"
#include "runtime/config/sandbox_status.h"
#include "runtime/jsonrpc/connection.h"
#include "support/abort_signal.h"
#include "support/process.h"
#include "support/thread_name.h"

namespace runtime::acp_stdio_server {

ParentWatch system_parent_watch() {
  ParentWatch watch;
  watch.parent_pid = [] { return ::getppid(); };
  watch.in_container = [] { return sandbox::detect_container_environment().in_container; };
  return watch;
}

ParentWatchdog::ParentWatchdog(ParentWatch watch, std::function<void(std::string_view line)> gone) {
  const pid_t parent = watch.parent_pid();
  // With parent id 1 outside a container, `gone` runs here and no thread starts; inside a
  // container the id 1 is accepted and watched like any other.
  if (parent < 2 && !watch.in_container()) {
    gone(kOrphanedLine);
    return;
  }
  thread_ = std::thread([this, watch = std::move(watch), gone = std::move(gone), parent] {
    support::name_this_thread("acp-parent");
    std::unique_lock lock(mutex_);
    // A timeout yields false and leads to another check; true means destruction has begun, and the
    // loop ends without calling `gone`.
    while (!stop_cv_.wait_for(lock, watch.period, [this] { return stopping_; })) {
      if (watch.parent_pid() != parent) {
        // Released first so the destructor can set `stopping_` during a slow `gone`; it then waits
        // in join instead.
        lock.unlock();
        gone(kParentChangedLine);
        return;
      }
    }
  });
}

ParentWatchdog::~ParentWatchdog() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // it and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> run_acp_stdio_server(acp_sdk_server::SdkAcpConfig config,
                                                      std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate,
                                                      ParentWatch watch) {
  acp_sdk_server::SharedDelegate shared(std::move(delegate));
  auto registry = acp_sdk_server::new_abort_registry();
  support::AbortSignal parent_gone;
  jsonrpc::StoppableFdSource input(STDIN_FILENO, parent_gone);
  jsonrpc::FdSink output(STDOUT_FILENO);
  jsonrpc::Connection connection(input, output);
  acp_sdk_server::register_acp_handlers(connection, config, shared, registry);
  std::expected<void, std::string> served;
  {
    // The inner block joins the watchdog before `parent_gone` is read and before the locals its
    // callback references are destroyed.
    ParentWatchdog watchdog(std::move(watch), [&](std::string_view line) {
      std::string text(line);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
      // Turns are cancelled at once rather than after the end-of-input
      // grace: nobody is left to wait for their answers.
      connection.abandon_outstanding_work();
      parent_gone.abort();
      // MCP servers, shell commands and plugin processes go with us; a
      // tool waiting on its process is released by that too.
      support::process::terminate_tracked_groups(std::chrono::milliseconds(200));
    });
    if (auto ran = connection.run(); !ran) served = std::unexpected(std::move(ran.error().message));
  }
  if (parent_gone.is_aborted()) return {};
  return served;
}

}  // namespace runtime::acp_stdio_server
