// `velq init` and "/init": prepare a working directory for the agent. Makes
// the project directory .orvane/velloq/, writes a minimal .velq.json, adds
// velq's local artifacts to .gitignore and writes an AGENTS.md guidance file
// tailored to the languages and frameworks it detects. Nothing that exists
// is overwritten: an existing settings or guidance file is skipped, and an
// existing ignore file only gets the missing lines appended.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velq::init {

enum class InitStatus { Created, Updated, Skipped };

// "created", "updated", "skipped (already exists)".
std::string_view text_label(InitStatus status);
// "created", "updated", "skipped".
std::string_view json_label(InitStatus status);

struct InitArtifact {
  std::string name;  // ".orvane/velloq/", ".velq.json", ".gitignore" or "AGENTS.md"
  InitStatus status = InitStatus::Skipped;

  bool operator==(const InitArtifact&) const = default;
};

struct InitReport {
  std::filesystem::path project_root;
  std::vector<InitArtifact> artifacts;  // always the four, in that order

  // The text report, without a trailing line feed.
  std::string render() const;
  std::vector<std::string> artifacts_with_status(InitStatus status) const;
};

// The four steps on `dir`, in order; the first failing file operation ends
// the call with its error (what earlier steps wrote stays).
std::expected<InitReport, std::string> initialize_repo(const std::filesystem::path& dir);

// {"kind": "init", "project_path", "created", "updated", "skipped",
//  "artifacts", "next_step", "message"}; `message` is the text report.
nlohmann::json init_json_value(const InitReport& report, std::string_view message);

// The AGENTS.md text for what `dir` holds (its markers are read here).
std::string render_init_guidance(const std::filesystem::path& dir);

}  // namespace velq::init

namespace velq {

// `velq init` in the start directory (run_init_in: in `directory`): prints
// the text report, or the JSON object pretty-printed, followed by a line
// feed, on standard output or through `write` (the REPL's report output).
std::expected<void, std::string> run_init(bool json_output,
                                          const std::function<void(std::string_view)>& write = nullptr);
std::expected<void, std::string> run_init_in(const std::filesystem::path& directory, bool json_output,
                                             const std::function<void(std::string_view)>& write = nullptr);

}  // namespace velq
