// A tool handler table of a test's own, and dispatch through it.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch_context.h"
#include "runtime/conversation/tool_executor.h"
#include "tools/dispatch.h"
#include "tools/registry.h"
#include "tools/tool_handlers.h"

namespace velq_test {

// Empty until the test installs handlers or fills slots; a registry or
// context made from it sees what the test fills in later.
class HandlerTable {
 public:
  tools::ToolHandlers& operator*() { return *table_; }
  tools::ToolHandlers* operator->() { return table_.get(); }
  const tools::ToolHandlers& operator*() const { return *table_; }

  std::shared_ptr<const tools::ToolHandlers> shared() const { return table_; }
  tools::GlobalToolRegistry registry() const { return tools::GlobalToolRegistry(table_); }

  // `context` dispatching through this table, as a registry hands it on (an
  // Agent call runs its sub-agent's tools through it).
  runtime::conversation::ToolDispatchContext with_table(runtime::conversation::ToolDispatchContext context) const {
    context.tool_handlers = table_;
    return context;
  }

  // One call through the table, with no enforcer or abort signal.
  tools::ToolResult run(std::string_view name, const nlohmann::json& input,
                        const runtime::conversation::ToolDispatchContext& context = any_call()) const {
    return tools::execute_tool_with_enforcer(*table_, nullptr, name, input, nullptr, with_table(context));
  }

 private:
  std::shared_ptr<tools::ToolHandlers> table_ = std::make_shared<tools::ToolHandlers>();
};

}  // namespace velq_test
