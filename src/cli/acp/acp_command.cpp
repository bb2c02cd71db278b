/*
 * Starts the ACP agent on either transport: both entry points build the same delegate from the
 * options and directory rules, then hand it with the server configuration to the stdio or
 * WebSocket server, whose result they return unchanged.
 */
#include "cli/acp/acp_command.h"

#include <memory>

#include "runtime/acp/stdio_server.h"
#include "runtime/acp/ws_server.h"
#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/fs_backend.h"

namespace velq::acp {

namespace {

std::unique_ptr<AcpSdkDelegate> make_delegate(AcpAgentOptions options, AcpDirectoryRules rules) {
  runtime::fs_backend::StdFsBackend fs_backend;
  // Its outcome is not looked at: without a cache the built-in table serves.
  runtime::model_capabilities::load(runtime::config::default_config_home(), fs_backend);
  return std::make_unique<AcpSdkDelegate>(std::move(options), std::move(rules));
}

}  // namespace

std::expected<void, std::string> run_acp_stdio(AcpAgentOptions options, AcpDirectoryRules rules) {
  // The version is read before the next line moves the options into the delegate; in the other
  // order it would come from a moved-from object.
  runtime::acp_sdk_server::SdkAcpConfig config{options.version};
  auto delegate = make_delegate(std::move(options), std::move(rules));
  return runtime::acp_stdio_server::run_acp_stdio_server(std::move(config), std::move(delegate));
}

std::expected<void, std::string> run_acp_ws(AcpAgentOptions options, AcpDirectoryRules rules, std::string host,
                                            std::uint16_t port) {
  runtime::acp_sdk_server::SdkAcpConfig config{options.version};
  auto delegate = make_delegate(std::move(options), std::move(rules));
  return runtime::acp_ws_server::run_acp_ws_server(std::move(config), std::move(delegate),
                                                   runtime::acp_ws_server::WsServerOptions{std::move(host), port});
}

}  // namespace velq::acp
