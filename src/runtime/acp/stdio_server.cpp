#include "runtime/acp/stdio_server.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "runtime/acp/sdk_server.h"
#include "runtime/config/sandbox_status.h"
#include "support/process.h"

namespace runtime::acp_stdio_server {

namespace nd = mcp_ndjson_transport;

ParentWatch system_parent_watch() {
  ParentWatch watch;
  watch.parent_pid = [] { return ::getppid(); };
  watch.in_container = [] { return sandbox::detect_container_environment().in_container; };
  watch.exit_with = [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    // MCP servers, shell commands and plugin processes go with us.
    support::process::terminate_tracked_groups(std::chrono::milliseconds(200));
    ::_exit(0);
  };
  return watch;
}

void spawn_parent_exit_watchdog(ParentWatch watch) {
  const pid_t parent = watch.parent_pid();
  if (parent < 2 && !watch.in_container()) {
    watch.exit_with(kOrphanedLine);
    return;
  }
  std::thread([watch = std::move(watch), parent] {
    for (;;) {
      std::this_thread::sleep_for(watch.period);
      if (watch.parent_pid() != parent) {
        watch.exit_with(kParentChangedLine);
        return;
      }
    }
  }).detach();
}

std::expected<void, std::string> run_acp_stdio_server(acp_sdk_server::SdkAcpConfig config,
                                                      std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate) {
  spawn_parent_exit_watchdog();
  acp_sdk_server::SharedDelegate shared(std::move(delegate));
  auto registry = acp_sdk_server::new_abort_registry();
  nd::FdSource input(STDIN_FILENO);
  nd::FdSink output(STDOUT_FILENO);
  return acp_sdk_server::run_acp_on_transport(input, output, config, shared, registry);
}

}  // namespace runtime::acp_stdio_server
