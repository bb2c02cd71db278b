// An agent manifest for tests: fixed name, description and creation time,
// its output and manifest files under `store`.
#pragma once

#include <filesystem>
#include <string>

#include "tools/agents/agent_store.h"

namespace velq_test {

inline tools::AgentOutput sample_manifest(const std::filesystem::path& store, const std::string& id,
                                          const std::string& status, const std::string& derived_state) {
  tools::AgentOutput m;
  m.agent_id = id;
  m.name = "n";
  m.description = "d";
  m.status = status;
  m.output_file = (store / (id + ".md")).string();
  m.manifest_file = (store / (id + ".json")).string();
  m.created_at = "1700000000";
  m.derived_state = derived_state;
  return m;
}

}  // namespace velq_test
