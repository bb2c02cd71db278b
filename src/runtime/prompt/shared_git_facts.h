// One look at git shared by the prompts built for one batch of tool calls:
// the sub-agents one reply of the model starts report the git facts of one
// set of probes instead of each running its own.
//
// The engine makes one per batch, so the share never outlives the view the
// batch was decided on: the agents of a later reply, after whatever the
// model's commands did to the repository meanwhile, look at git anew.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "runtime/prompt/project_context.h"

namespace runtime::prompt {

class SharedGitFacts {
 public:
  // The first call for a directory probes it (on the calling thread);
  // calls for it meanwhile wait for that answer, later ones get it at once.
  // Safe from any thread.
  GitFacts get(const std::filesystem::path& cwd);

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_future<GitFacts>> facts_;
};

}  // namespace runtime::prompt
