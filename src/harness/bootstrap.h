#pragma once

#include <string_view>
#include <vector>

namespace runtime::bootstrap {

// The start-up phases of a program, in their declaration order.
enum class BootstrapPhase {
  CliEntry,
  FastPathVersion,
  StartupProfiler,
  SystemPromptFastPath,
  ChromeMcpFastPath,
  DaemonWorkerFastPath,
  BridgeFastPath,
  DaemonFastPath,
  BackgroundSessionFastPath,
  TemplateFastPath,
  EnvironmentRunnerFastPath,
  MainRuntime,
};

std::string_view phase_name(BootstrapPhase phase);

// An ordered list of phases in which no phase repeats.
class BootstrapPlan {
 public:
  // Keeps each phase the first time it occurs.
  static BootstrapPlan from_phases(const std::vector<BootstrapPhase>& phases);
  // All twelve phases in declaration order.
  static BootstrapPlan claude_code_default();

  const std::vector<BootstrapPhase>& phases() const { return phases_; }

 private:
  std::vector<BootstrapPhase> phases_;
};

}  // namespace runtime::bootstrap
