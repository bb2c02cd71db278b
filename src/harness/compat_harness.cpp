/*
 * Locates a source tree by probing candidate directories for src/commands.ts, then reads three of
 * its files and scans their text for commands, tools and start-up phases. A root found from the
 * workspace directory goes into UpstreamPaths, which extract_manifest uses to read the files
 * before handing each text to its own extractor. The extractors match text and do not parse the
 * language, so a line in an unexpected form is passed over without an error; only a failed read is
 * reported.
 */
#include "harness/compat_harness.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/text.h"

namespace compat_harness {
namespace {

namespace fs = std::filesystem;
using support::text::trim_unicode_ws;

// canonical fails on a path that does not exist; the error_code overload avoids an exception, and
// the path is then used as given.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Lines split at line feeds, a closing carriage return removed, trimmed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The test is <= so that text after the last line feed is always added, even when empty: "a\n"
  // gives "a" and "", and an empty text gives one empty line. The views point into text, which
  // must outlive them.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(trim_unicode_ws(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Keeps the first of equal entries and the order of the rest. Each entry is compared with those
// already kept, so the cost grows with the square of the list.
template <typename Entry>
void dedupe(std::vector<Entry>& entries) {
  std::vector<Entry> out;
  for (auto& e : entries) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  entries = std::move(out);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!support::text::is_valid_utf8(text)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
  return text;
}

}  // namespace

UpstreamPaths UpstreamPaths::from_workspace_dir(const fs::path& directory) {
  fs::path canonical = canonical_or_same(directory);
  // "/work/app" gives "/work". A file system root is its own parent, and a bare relative name that
  // could not be made canonical has none, so both fall back to "..".
  fs::path primary = canonical.has_parent_path() && canonical.parent_path() != canonical ? canonical.parent_path()
                                                                                          : fs::path("..");
  return UpstreamPaths{resolve_upstream_repo_root(primary)};
}

// The first candidate that holds src/commands.ts wins, so order is priority: primary, the
// environment's path, "velloq" beside up to four levels, then the two bundled places. For "/a/b"
// the levels give /a/b/velloq, /a/velloq and /velloq, and the walk stops at the root.
fs::path resolve_upstream_repo_root(const fs::path& primary, const std::optional<std::string>& upstream_env) {
  std::vector<fs::path> candidates{primary};
  if (upstream_env) candidates.emplace_back(*upstream_env);
  fs::path ancestor = primary;
  for (int level = 0; level < 4; ++level) {
    candidates.push_back(ancestor / "velloq");
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) break;
    ancestor = ancestor.parent_path();
  }
  candidates.push_back(primary / "reference-source" / "velloq");
  candidates.push_back(primary / "vendor" / "velloq");
  std::vector<fs::path> unique;
  for (auto& c : candidates) {
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
  }
  for (const auto& c : unique) {
    if (is_file(c / "src/commands.ts")) return c;
  }
  // Finding nothing is not an error here; a wrong root shows up later, when extract_manifest fails
  // to read a file.
  return primary;
}

fs::path resolve_upstream_repo_root(const fs::path& primary) {
  const char* env = std::getenv("CLAUDE_CODE_UPSTREAM");
  return resolve_upstream_repo_root(primary, env ? std::optional<std::string>(env) : std::nullopt);
}

// All or nothing: the first file that cannot be read ends the call with its message, and no
// partial manifest is returned.
std::expected<ExtractedManifest, std::string> extract_manifest(const UpstreamPaths& paths) {
  auto commands_text = read_text(paths.commands_path());
  if (!commands_text) return std::unexpected(commands_text.error());
  auto tools_text = read_text(paths.tools_path());
  if (!tools_text) return std::unexpected(tools_text.error());
  auto cli_text = read_text(paths.cli_path());
  if (!cli_text) return std::unexpected(cli_text.error());
  return ExtractedManifest{extract_commands(*commands_text), extract_tools(*tools_text),
                           extract_bootstrap_plan(*cli_text)};
}

std::vector<commands::CommandManifestEntry> extract_commands(std::string_view text) {
  using commands::CommandSource;
  std::vector<commands::CommandManifestEntry> out;
  bool in_list = false;
  for (std::string_view line : lines_of(text)) {
    // From here to a line starting with "]" the import and feature checks are skipped, and each
    // line gives at most its first identifier. Names on this opening line itself are not read.
    if (starts_with(line, "export const INTERNAL_ONLY_COMMANDS = [")) {
      in_list = true;
      continue;
    }
    if (in_list) {
      if (starts_with(line, "]")) {
        in_list = false;
      } else if (auto name = first_identifier(line)) {
        out.push_back({*name, CommandSource::InternalOnly});
      }
      continue;
    }
    if (starts_with(line, "import ")) {
      for (auto& name : imported_symbols(line)) out.push_back({name, CommandSource::Builtin});
    }
    if (contains(line, "feature('") && contains(line, "./commands/")) {
      if (auto name = first_assignment_identifier(line)) out.push_back({*name, CommandSource::FeatureGated});
    }
  }
  dedupe(out);
  return out;
}

std::vector<tools::ToolManifestEntry> extract_tools(std::string_view text) {
  using tools::ToolSource;
  std::vector<tools::ToolManifestEntry> out;
  for (std::string_view line : lines_of(text)) {
    if (starts_with(line, "import ") && contains(line, "./tools/")) {
      for (auto& name : imported_symbols(line)) {
        // The suffix test drops helpers imported beside a tool: from "{ BashTool, helper }" only
        // BashTool is kept.
        if (ends_with(name, "Tool")) out.push_back({name, ToolSource::Base});
      }
    }
    if (contains(line, "feature('") && contains(line, "Tool")) {
      if (auto name = first_assignment_identifier(line)) {
        if (ends_with(*name, "Tool") || ends_with(*name, "Tools")) out.push_back({*name, ToolSource::Conditional});
      }
    }
  }
  dedupe(out);
  return out;
}

runtime::bootstrap::BootstrapPlan extract_bootstrap_plan(std::string_view text) {
  using runtime::bootstrap::BootstrapPhase;
  // The first and last phases do not depend on the text, so an empty text still gives CliEntry
  // followed by MainRuntime.
  std::vector<BootstrapPhase> phases{BootstrapPhase::CliEntry};
  // Adds the phase once if one of its markers occurs anywhere in the text; the return stops a
  // second marker from adding it again. Plan order is therefore the order of the calls below, not
  // the order of the markers in the text.
  auto mark = [&](BootstrapPhase phase, std::initializer_list<std::string_view> markers) {
    for (auto m : markers) {
      if (contains(text, m)) {
        phases.push_back(phase);
        return;
      }
    }
  };
  mark(BootstrapPhase::FastPathVersion, {"--version"});
  mark(BootstrapPhase::StartupProfiler, {"startupProfiler"});
  mark(BootstrapPhase::SystemPromptFastPath, {"--dump-system-prompt"});
  mark(BootstrapPhase::ChromeMcpFastPath, {"--claude-in-chrome-mcp"});
  mark(BootstrapPhase::DaemonWorkerFastPath, {"--daemon-worker"});
  mark(BootstrapPhase::BridgeFastPath, {"remote-control"});
  mark(BootstrapPhase::DaemonFastPath, {"args[0] === 'daemon'"});
  mark(BootstrapPhase::BackgroundSessionFastPath, {"args[0] === 'ps'", "args.includes('--bg')"});
  mark(BootstrapPhase::TemplateFastPath, {"args[0] === 'new' || args[0] === 'list' || args[0] === 'reply'"});
  mark(BootstrapPhase::EnvironmentRunnerFastPath, {"environment-runner"});
  phases.push_back(BootstrapPhase::MainRuntime);
  return runtime::bootstrap::BootstrapPlan::from_phases(phases);
}

// "import { a as b, c } from 'x'" gives "a" and "c": each piece is cut at its first blank, so the
// exported name is kept and not the local one. "import d, { e } from 'x'" takes the other branch
// and gives only "d".
std::vector<std::string> imported_symbols(std::string_view line) {
  if (!starts_with(line, "import ")) return {};
  std::string_view rest = line.substr(7);
  std::size_t from = rest.find(" from ");
  if (from != std::string_view::npos) rest = rest.substr(0, from);
  rest = trim_unicode_ws(rest);
  std::vector<std::string> out;
  if (starts_with(rest, "{")) {
    while (!rest.empty() && (rest.front() == '{' || rest.front() == '}')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '{' || rest.back() == '}')) rest.remove_suffix(1);
    std::size_t start = 0;
    while (start <= rest.size()) {
      std::size_t comma = rest.find(',', start);
      std::string_view piece =
          trim_unicode_ws(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      std::size_t end = 0;
      while (end < piece.size() && piece[end] != ' ' && piece[end] != '\t' && piece[end] != '\n') ++end;
      // A trailing comma leaves an empty last piece, which is dropped here.
      if (end > 0) out.emplace_back(piece.substr(0, end));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  std::string_view name = trim_unicode_ws(rest.substr(0, rest.find(',')));
  if (!name.empty()) out.emplace_back(name);
  return out;
}

// Skips leading punctuation, so "...foo," gives "foo"; a text without identifier characters, such
// as "},", gives nullopt.
std::optional<std::string> first_identifier(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && !is_ident_char(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  std::size_t end = start;
  while (end < text.size() && is_ident_char(text[end])) ++end;
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> first_assignment_identifier(std::string_view line) {
  line = support::text::trim_start_unicode_ws(line);
  return first_identifier(trim_unicode_ws(line.substr(0, line.find('='))));
}

}  // namespace compat_harness
