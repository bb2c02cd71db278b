// ACP over standard input and output: one connection for the life of the
// process, with a watchdog that ends the connection when the editor that
// started it goes away.
//
// End of input (end of file, hang-up or a read error on standard input)
// only stops reading: the requests already read are finished and answered
// and the server returns. Standard output carries protocol lines only; the
// server's own lines go to standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/acp/sdk_delegate.h"

namespace runtime::acp_stdio_server {

inline constexpr std::string_view kOrphanedLine =
    "[acp-stdio] Exiting: parent process is PID 1 (orphaned) and not running in a container";
inline constexpr std::string_view kParentChangedLine = "[acp-stdio] Exiting: parent process changed (parent exited)";

// What the parent watchdog sees of the system, so tests can stand in.
struct ParentWatch {
  std::function<pid_t()> parent_pid;
  std::function<bool()> in_container;
  std::chrono::milliseconds period{500};
};

// getppid and the sandbox's container detection.
ParentWatch system_parent_watch();

// Watches the parent for as long as it lives. `gone` runs once, with the
// line to report: on the constructing thread when the parent id is 0 or 1
// outside a container, else from the watchdog's own thread as soon as a
// check (every period) finds the parent id changed from the one read at
// construction. Destruction stops the checks at once and waits for a `gone`
// call in progress.
class ParentWatchdog {
 public:
  ParentWatchdog(ParentWatch watch, std::function<void(std::string_view line)> gone);
  ~ParentWatchdog();
  ParentWatchdog(const ParentWatchdog&) = delete;
  ParentWatchdog& operator=(const ParentWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The connection on descriptors 0 and 1 under a parent watchdog. When the
// parent goes, the watchdog writes its line to standard error, cancels the
// running turns at once, ends the input and stops every process group velq
// started (SIGTERM, 200 ms, SIGKILL), so the server returns promptly even
// though standard input stays open.
// Success at the end of input and after the parent went (whatever writes
// to the dead editor then failed); the write failure when standard output
// broke otherwise.
std::expected<void, std::string> run_acp_stdio_server(acp_sdk_server::SdkAcpConfig config,
                                                      std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate,
                                                      ParentWatch watch = system_parent_watch());

}  // namespace runtime::acp_stdio_server
