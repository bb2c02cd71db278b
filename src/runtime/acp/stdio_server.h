// ACP over standard input and output: one connection for the life of the
// process, with a watchdog that ends the process when the editor that
// started it goes away.
//
// End of input (end of file, hang-up or a read error on standard input)
// only stops reading: the requests already read are finished and answered
// and the server returns. Standard output carries protocol lines only; the
// server's own lines go to standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/acp/sdk_delegate.h"

namespace runtime::acp_stdio_server {

inline constexpr std::string_view kOrphanedLine =
    "[acp-stdio] Exiting: parent process is PID 1 (orphaned) and not running in a container";
inline constexpr std::string_view kParentChangedLine = "[acp-stdio] Exiting: parent process changed (parent exited)";

// What the parent watchdog sees of the system, so tests can stand in.
struct ParentWatch {
  std::function<pid_t()> parent_pid;
  std::function<bool()> in_container;
  // Writes the line to standard error and ends the process; a test's
  // stand-in may return.
  std::function<void(std::string_view line)> exit_with;
  std::chrono::milliseconds period{500};
};

// getppid, the sandbox's container detection, and an exit that first stops
// every process group velq started (SIGTERM, 200 ms, SIGKILL), then _exit(0).
ParentWatch system_parent_watch();

// Ends the process at once when the parent id is 0 or 1 outside a
// container; otherwise checks every period, from a detached thread, whether
// the parent id changed from the one read now, and ends the process when it
// did.
void spawn_parent_exit_watchdog(ParentWatch watch = system_parent_watch());

// The watchdog, then the connection on descriptors 0 and 1. Success at the
// end of input; the write failure when standard output broke.
std::expected<void, std::string> run_acp_stdio_server(acp_sdk_server::SdkAcpConfig config,
                                                      std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate);

}  // namespace runtime::acp_stdio_server
