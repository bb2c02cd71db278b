// The test-branch preflight of the shell tools: a command that runs the
// whole workspace's test suite on a branch behind the main branch is not
// run; the tool returns a refusal record naming the branch, the reference,
// the missing commits and what to do. Every other command passes untouched,
// and a git that cannot answer lets the command through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/workspace/bash.h"

namespace runtime::test_branch {

// The refusal record, or none when the command may run. Git runs in the
// process's current directory (the _in form takes it).
std::optional<bash::BashCommandOutput> workspace_test_branch_preflight(std::string_view command);
std::optional<bash::BashCommandOutput> workspace_test_branch_preflight_in(std::string_view command,
                                                                          const std::filesystem::path& dir);

// Whether the command text names a whole-workspace test run ("cargo test
// --workspace" and friends, in any case and spacing).
bool is_workspace_test_command(std::string_view command);

// `git rev-parse --verify --quiet <ref>` succeeds in `dir`.
bool git_ref_exists_in(const std::filesystem::path& dir, std::string_view ref);

// The refusal record: the message as "stderr", a branch.stale_against_main
// lane event (keys sorted) as the one "structuredContent" element.
bash::BashCommandOutput branch_divergence_output(std::string_view command, std::string_view branch,
                                                 std::string_view main_ref, std::uint64_t behind,
                                                 std::optional<std::uint64_t> ahead,
                                                 const std::vector<std::string>& missing);

}  // namespace runtime::test_branch
