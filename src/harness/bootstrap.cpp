/*
 * Turns start-up phases into names and builds phase plans, with both plan builders going through
 * from_phases, the one place that keeps phases unique.
 */
#include "harness/bootstrap.h"

#include <algorithm>

namespace runtime::bootstrap {

std::string_view phase_name(BootstrapPhase phase) {
  switch (phase) {
    case BootstrapPhase::CliEntry: return "CliEntry";
    case BootstrapPhase::FastPathVersion: return "FastPathVersion";
    case BootstrapPhase::StartupProfiler: return "StartupProfiler";
    case BootstrapPhase::SystemPromptFastPath: return "SystemPromptFastPath";
    case BootstrapPhase::ChromeMcpFastPath: return "ChromeMcpFastPath";
    case BootstrapPhase::DaemonWorkerFastPath: return "DaemonWorkerFastPath";
    case BootstrapPhase::BridgeFastPath: return "BridgeFastPath";
    case BootstrapPhase::DaemonFastPath: return "DaemonFastPath";
    case BootstrapPhase::BackgroundSessionFastPath: return "BackgroundSessionFastPath";
    case BootstrapPhase::TemplateFastPath: return "TemplateFastPath";
    case BootstrapPhase::EnvironmentRunnerFastPath: return "EnvironmentRunnerFastPath";
    case BootstrapPhase::MainRuntime: return "MainRuntime";
  }
  // Reached only by a value cast from outside the enumerators. The switch has no default, so
  // compilers can warn when a new phase lacks a case.
  return "MainRuntime";
}

BootstrapPlan BootstrapPlan::from_phases(const std::vector<BootstrapPhase>& phases) {
  BootstrapPlan plan;
  for (BootstrapPhase phase : phases) {
    // Order follows the input, not the enum: {MainRuntime, CliEntry, MainRuntime} gives
    // {MainRuntime, CliEntry}.
    if (std::find(plan.phases_.begin(), plan.phases_.end(), phase) == plan.phases_.end()) {
      plan.phases_.push_back(phase);
    }
  }
  return plan;
}

BootstrapPlan BootstrapPlan::claude_code_default() {
  std::vector<BootstrapPhase> all;
  // Relies on the enumerators running from 0 without gaps and on MainRuntime being last; a phase
  // declared after it would be left out.
  for (int i = 0; i <= static_cast<int>(BootstrapPhase::MainRuntime); ++i) all.push_back(static_cast<BootstrapPhase>(i));
  return from_phases(all);
}

}  // namespace runtime::bootstrap
