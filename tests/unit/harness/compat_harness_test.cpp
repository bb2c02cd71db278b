/*
 * Checks how source text is scraped for imported names, command and tool entries and a bootstrap
 * plan, and how the upstream checkout is located. The extraction tests feed short TypeScript-like
 * lines to pure text functions and compare whole result lists, so order and dropped entries count
 * as much as the names. The last test works on real directories under the system temp path, which
 * it builds and removes itself.
 */
#include "harness/compat_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace compat_harness {
namespace {

using commands::CommandManifestEntry;
using commands::CommandSource;
using tools::ToolManifestEntry;
using tools::ToolSource;
using runtime::bootstrap::BootstrapPhase;

TEST(ImportedSymbols, Cases) {
  // Each braced item gives its first identifier, so `b as c` gives b and `type D` gives the word
  // type. A default import ahead of braces gives just itself.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"import { a, b as c, type D } from './x'", {"a", "b", "type"}},
      {"import Foo, { Bar } from './foo'", {"Foo"}},
      {"import {} from './x'", {}},
      {"const x = 1", {}},
  };
  for (const auto& [line, names] : cases) EXPECT_EQ(imported_symbols(line), names) << line;
  EXPECT_EQ(first_identifier("  (foo-bar_1) = 2"), std::optional<std::string>("foo-bar_1"));
  EXPECT_EQ(first_identifier("!!!"), std::nullopt);
  // The first word on the line is taken even when it is a keyword, so a declaration gives const
  // and not voice.
  EXPECT_EQ(first_assignment_identifier("  const voice = feature('VOICE') ? x : null"),
            std::optional<std::string>("const"));
}

TEST(ExtractCommands, ListsImportsAndFeatureGates) {
  const char* text =
      "import help from './commands/help'\n"
      "import help from './commands/help'\n"
      "import { a, b } from './commands/ab'\r\n"
      "export const INTERNAL_ONLY_COMMANDS = [\n"
      "  secret,\n"
      "\n"
      "  other\n"
      "]\n"
      "import x from 'y'; const gate = feature('G') ? require('./commands/gate') : null\n"
      "gate = feature('G') && require('./commands/gate')\n";
  // Entries follow the text, with the repeated help and gate listed once. The line holding both an
  // import and a gate gives x as a builtin and its first word, import, as gated.
  std::vector<CommandManifestEntry> expected = {
      {"help", CommandSource::Builtin},       {"a", CommandSource::Builtin},
      {"b", CommandSource::Builtin},          {"secret", CommandSource::InternalOnly},
      {"other", CommandSource::InternalOnly}, {"x", CommandSource::Builtin},
      {"import", CommandSource::FeatureGated}, {"gate", CommandSource::FeatureGated},
  };
  EXPECT_EQ(extract_commands(text), expected);
}

TEST(ExtractTools, OnlyToolNames) {
  const char* text =
      "import { BashTool, helper } from './tools/BashTool'\n"
      "import { ReadTool } from './other/ReadTool'\n"
      "const SleepTool = feature('S') ? x : null\n"
      "const CronTools = feature('C') ? [a] : []\n"
      "const notATool = feature('N') ? Tool : null\n";
  // The gated lines yield the keyword "const", which ends in neither suffix,
  // and helper/ReadTool are dropped: only the imported tool counts.
  EXPECT_EQ(extract_tools(text), (std::vector<ToolManifestEntry>{{"BashTool", ToolSource::Base}}));
  EXPECT_EQ(extract_tools("SleepTool = feature('S') ? x : null\nCronTools = feature('C')"),
            (std::vector<ToolManifestEntry>{{"SleepTool", ToolSource::Conditional},
                                            {"CronTools", ToolSource::Conditional}}));
}

TEST(BootstrapPlan, MarkersAndDefaults) {
  EXPECT_EQ(extract_bootstrap_plan("").phases(),
            (std::vector<BootstrapPhase>{BootstrapPhase::CliEntry, BootstrapPhase::MainRuntime}));
  // Phases come out in plan order, not text order: --bg stands before --version here, yet the
  // version phase is first.
  EXPECT_EQ(extract_bootstrap_plan("if (args.includes('--bg')) {} --version").phases(),
            (std::vector<BootstrapPhase>{BootstrapPhase::CliEntry, BootstrapPhase::FastPathVersion,
                                         BootstrapPhase::BackgroundSessionFastPath, BootstrapPhase::MainRuntime}));
  auto plan = runtime::bootstrap::BootstrapPlan::claude_code_default();
  ASSERT_EQ(plan.phases().size(), 12u);
  EXPECT_EQ(runtime::bootstrap::phase_name(plan.phases().front()), "CliEntry");
  EXPECT_EQ(runtime::bootstrap::BootstrapPlan::from_phases({BootstrapPhase::MainRuntime, BootstrapPhase::MainRuntime})
                .phases()
                .size(),
            1u);
}

TEST(ResolveRoot, FindsCheckoutBesideOrUnderPrimary) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs out of each other's directories.
  fs::path root = fs::temp_directory_path() / ("velq-harness-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "primary" / "vendor" / "velloq" / "src");
  // An empty file is enough to mark a checkout, and the temporary stream closes it before the
  // lookup runs.
  std::ofstream(root / "primary" / "vendor" / "velloq" / "src" / "commands.ts") << "";
  EXPECT_EQ(resolve_upstream_repo_root(root / "primary", std::nullopt), root / "primary" / "vendor" / "velloq");
  fs::create_directories(root / "env" / "src");
  std::ofstream(root / "env" / "src" / "commands.ts") << "";
  // The explicit path wins although the vendored checkout still exists.
  EXPECT_EQ(resolve_upstream_repo_root(root / "primary", (root / "env").string()), root / "env");
  // With no checkout found, the primary path comes back unchanged.
  EXPECT_EQ(resolve_upstream_repo_root(root / "nothing", std::nullopt), root / "nothing");
  fs::remove_all(root);
}

}  // namespace
}  // namespace compat_harness
