// The ACP stdio server over the scripted fake delegate, for the e2e tests.
// ACP_FAKE_SCRIPT holds the script as JSON, by operation name:
//   {"set_model": {"throw": "boom"}, "close_session": {"throwWithoutText": true},
//    "new_session": {"fail": {"kind": "invalid", "message": "bad cwd"}},
//    "list_sessions": {"sleepMs": 300}, "run_prompt_with_prompter": {"textDeltas": 100000}}
// ACP_PLAIN_LINES=N instead writes N ready-made session/update lines, one
// write each, and exits: the plain writer the update benchmark compares with.
// Every delegate call is echoed to standard error as "[fake-delegate] CALL".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../fake_delegate.h"
#include "json/parse.h"
#include "runtime/acp/stdio_server.h"
#include "support/build_info.h"

namespace {

int write_plain_lines(std::size_t count) {
  const std::string line =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":)"
      R"({"content":{"text":"x","type":"text"},"sessionUpdate":"agent_message_chunk"}}})"
      "\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return 1;
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

}  // namespace

int main() {
  if (const char* plain = std::getenv("ACP_PLAIN_LINES")) return write_plain_lines(std::strtoull(plain, nullptr, 10));
  auto state = std::make_shared<acp_test::FakeState>();
  state->echo_calls = true;
  if (const char* text = std::getenv("ACP_FAKE_SCRIPT")) {
    auto script = json::parse(text);
    if (!script || !script->is_object()) {
      std::fprintf(stderr, "ACP_FAKE_SCRIPT is not a JSON object\n");
      return 2;
    }
    for (const auto& [op, spec] : script->items()) {
      acp_test::Behaviour b;
      if (spec.contains("throw")) b.throw_text = spec["throw"].get<std::string>();
      b.throw_without_text = spec.value("throwWithoutText", false);
      b.sleep = std::chrono::milliseconds(spec.value("sleepMs", 0));
      b.text_deltas = spec.value("textDeltas", std::size_t{0});
      if (spec.contains("fail")) {
        const auto& f = spec["fail"];
        const std::string message = f.value("message", "");
        b.fail = f.value("kind", "internal") == "invalid" ? acp_test::acp::AcpError::invalid_params(message)
                                                          : acp_test::acp::AcpError::internal(message);
      }
      state->script[op] = b;
    }
  }
  auto served = runtime::acp_stdio_server::run_acp_stdio_server(
      runtime::acp_sdk_server::SdkAcpConfig{std::string(support::build_info::kVersion)},
      std::make_unique<acp_test::FakeDelegate>(state));
  if (!served) {
    std::fprintf(stderr, "acp test agent: %s\n", served.error().c_str());
    return 1;
  }
  return 0;
}
