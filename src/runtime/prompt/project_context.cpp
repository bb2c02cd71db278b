/*
 * Collects the facts about a working directory that the system prompt is built from. The directory
 * chain is walked root first, instruction files are read through the given FsBackend, and a file
 * whose normalised text was already seen is dropped. Both git variants of ProjectContext discovery
 * begin with discover_with_fs and then move a GitFacts into the context; they differ only in
 * whether the facts are probed here or handed in. Git trouble leaves optional fields empty and
 * does not become an error.
 */
#include "runtime/prompt/project_context.h"

#include <iostream>

#include <fmt/format.h>

#include "runtime/session/fs_backend.h"
#include "support/small_file.h"
#include "support/text.h"

namespace runtime::prompt {

namespace fs = std::filesystem;
using support::text::trim_end_unicode_ws;
using support::text::trim_unicode_ws;

namespace {

// `cwd` without a trailing separator, then each ancestor up to the root.
std::vector<fs::path> root_first_chain(fs::path dir) {
  // "/a/b/" has an empty last component, so its parent_path is "/a/b", the same directory.
  // Dropping it first keeps that directory from entering the chain twice. "/" has no relative part
  // and stays as it is.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  std::vector<fs::path> chain;
  while (!dir.empty()) {
    chain.push_back(dir);
    fs::path parent = dir.parent_path();
    // The parent of the root is the root itself, so this ends an absolute walk: "/a/b" gives "/",
    // "/a", "/a/b". A relative path ends through the empty() test instead.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return {chain.rbegin(), chain.rend()};
}

}  // namespace

// The result is only a key for comparison; the ContextFile keeps the text as it was read. For
// example "a  \r\n\n\n\nb" becomes "a\n\nb", and so equals a copy with other line ends or spacing.
std::string normalize_instruction_text(std::string_view text) {
  std::string out;
  bool previous_blank = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    line = trim_end_unicode_ws(line);  // also drops the "\r" of a "\r\n"
    bool blank = line.empty();
    if (blank && previous_blank) continue;
    previous_blank = blank;
    out.append(line);
    out += '\n';
  }
  return std::string(trim_unicode_ws(out));
}

std::expected<std::vector<ContextFile>, std::error_code> discover_instruction_files(
    const fs::path& cwd, const runtime::fs_backend::FsBackend& fs) {
  return discover_instruction_files_with(cwd, fs, std::cerr);
}

std::expected<std::vector<ContextFile>, std::error_code> discover_instruction_files_with(
    const fs::path& cwd, const runtime::fs_backend::FsBackend& fs, std::ostream& warnings) {
  std::vector<fs::path> chain = root_first_chain(cwd);
  std::vector<ContextFile> found;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (const fs::path& candidate : {chain[i] / "AGENTS.md", chain[i] / ".orvane" / "velloq" / "AGENTS.md"}) {
      std::string path_text = support::text::to_utf8_lossy(candidate.string());
      // One bad file (a FIFO, a device, a directory, broken text) is a
      // warning that names it, wherever it sits; a long one is read up to
      // the small-file limit. The rest of the run goes on either way.
      auto text = fs.read_prefix(path_text, support::kSmallFileMaxBytes + 1);
      if (!text) {
        // Few directories hold either file, so a missing one is the normal case and passes without
        // a warning.
        if (text.error() == std::errc::no_such_file_or_directory) continue;
        warnings << fmt::format("warning: skipping instruction file {}: {}\n", path_text, text.error().message());
        continue;
      }
      // The read asked for one byte more than the limit, so a size above it shows that the file
      // goes on.
      if (text->size() > support::kSmallFileMaxBytes) {
        // The cut moves back to a character boundary and must come before the UTF-8 check below; a
        // character split at the limit would otherwise get the whole file rejected.
        text->resize(support::text::prev_scalar_boundary(*text, support::kSmallFileMaxBytes));
        warnings << fmt::format("warning: instruction file {} is larger than {} MiB; only its first {} MiB are read\n",
                                path_text, support::kSmallFileMaxBytes >> 20, support::kSmallFileMaxBytes >> 20);
      }
      if (!support::text::is_valid_utf8(*text)) {
        warnings << fmt::format("warning: skipping instruction file {}: {}\n", path_text,
                                std::make_error_code(std::errc::illegal_byte_sequence).message());
        continue;
      }
      // A blank file left in would add an empty section to the prompt and raise the file count it
      // reports.
      if (trim_unicode_ws(*text).empty()) continue;
      found.push_back(ContextFile{candidate, std::move(*text)});
    }
  }
  // Compared on the normalised texts themselves rather than a hash of them,
  // so two different files can never be taken for copies.
  std::vector<ContextFile> kept;
  // Holds the normalised text of each file in `kept`, in the same order. As `found` runs from the
  // root down, the first copy met is the outermost one, and later copies are skipped.
  std::vector<std::string> seen;
  for (ContextFile& file : found) {
    std::string norm = normalize_instruction_text(file.content);
    bool duplicate = false;
    for (const std::string& s : seen) duplicate = duplicate || s == norm;
    if (duplicate) continue;
    seen.push_back(std::move(norm));
    kept.push_back(std::move(file));
  }
  return kept;
}

namespace {

// git status may otherwise take the index lock to write back refreshed file data, which could get
// in the way of another git command in the same repository.
const std::vector<std::string> kStatus{"--no-optional-locks", "status", "--short", "--branch"};
const std::vector<std::string> kStagedDiff{"diff", "--cached"};
const std::vector<std::string> kUnstagedDiff{"diff"};

// Standard output of a run that succeeded with valid UTF-8, unchanged.
std::optional<std::string> output_of(std::optional<git_context::GitRun> run) {
  // A command that did not run, one that failed and one that printed invalid UTF-8 all look the
  // same to callers. A diff that touches Latin-1 text, for instance, can end up as no diff.
  if (!run || !run->success || !support::text::is_valid_utf8(run->stdout_bytes)) return std::nullopt;
  return std::move(run->stdout_bytes);
}

std::optional<std::string> status_text(std::optional<std::string> out) {
  if (!out) return std::nullopt;
  // Trimming the front is harmless to the two status columns, where a leading space has meaning ("
  // M file"), because --branch puts a "## ..." line first.
  std::string_view t = trim_unicode_ws(*out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> diff_text(const std::optional<std::string>& staged,
                                     const std::optional<std::string>& unstaged) {
  if (!staged || !unstaged) return std::nullopt;
  std::vector<std::string> parts;
  // Only the end is trimmed, so the diff's own first line is kept exactly. A blank side adds no
  // heading: with nothing staged the result starts at "Unstaged changes:".
  if (!trim_unicode_ws(*staged).empty()) parts.push_back("Staged changes:\n" + std::string(trim_end_unicode_ws(*staged)));
  if (!trim_unicode_ws(*unstaged).empty()) {
    parts.push_back("Unstaged changes:\n" + std::string(trim_end_unicode_ws(*unstaged)));
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n\n" + parts[i];
  return out;
}

}  // namespace

std::optional<std::string> read_git_output(const fs::path& cwd, const std::vector<std::string>& arguments) {
  return output_of(git_context::run_git(cwd, arguments));
}

std::optional<std::string> read_git_status(const fs::path& cwd) { return status_text(read_git_output(cwd, kStatus)); }

std::optional<std::string> read_git_diff(const fs::path& cwd) {
  // The unstaged diff is asked only when the staged one answered, as a
  // failure of either gives nothing anyway.
  auto staged = read_git_output(cwd, kStagedDiff);
  if (!staged) return std::nullopt;
  return diff_text(staged, read_git_output(cwd, kUnstagedDiff));
}

std::expected<ProjectContext, std::error_code> ProjectContext::discover_with_fs(
    fs::path cwd, std::string current_date, const runtime::fs_backend::FsBackend& fs) {
  // Runs before `cwd` is moved into the context below.
  auto files = discover_instruction_files(cwd, fs);
  if (!files) return std::unexpected(files.error());
  ProjectContext ctx;
  ctx.cwd = std::move(cwd);
  ctx.current_date = std::move(current_date);
  ctx.instruction_files = std::move(*files);
  return ctx;
}

GitFacts probe_git_facts(const fs::path& cwd) {
  // One batch: what read_git_status, read_git_diff and GitContext::detect
  // would each run in turn.
  // The staged diff comes with the staged files the context names.
  auto probes = GitContext::detect_with(cwd, {kStatus, kUnstagedDiff});
  GitFacts facts;
  // The entries of `extra` are used in the order of the list given to detect_with: 0 is the
  // status, 1 the unstaged diff. A change to that list must be matched here.
  facts.git_status = status_text(output_of(std::move(probes.extra[0])));
  facts.git_diff = diff_text(output_of(std::move(probes.staged_diff)), output_of(std::move(probes.extra[1])));
  facts.git_context = std::move(probes.context);
  facts.unfinished_git_probes = std::move(probes.unfinished);
  return facts;
}

GitFacts probe_prompt_git_facts(const fs::path& cwd) {
  auto probes = GitContext::detect_head(cwd);
  GitFacts facts;
  facts.git_context = std::move(probes.context);
  facts.unfinished_git_probes = std::move(probes.unfinished);
  return facts;
}

std::expected<ProjectContext, std::error_code> ProjectContext::discover_with_git_fs(
    fs::path cwd, std::string current_date, const runtime::fs_backend::FsBackend& fs) {
  auto ctx = discover_with_fs(std::move(cwd), std::move(current_date), fs);
  if (!ctx) return ctx;
  // Reads the directory from the context, since `cwd` was moved away above. A failed discovery has
  // already returned, so git is not started for it.
  GitFacts git = probe_git_facts(ctx->cwd);
  ctx->git_status = std::move(git.git_status);
  ctx->git_diff = std::move(git.git_diff);
  ctx->git_context = std::move(git.git_context);
  ctx->unfinished_git_probes = std::move(git.unfinished_git_probes);
  return ctx;
}

// Nothing here compares `git` with `cwd`; the caller must pass facts probed for the same
// directory, or the prompt would report on another one.
std::expected<ProjectContext, std::error_code> ProjectContext::discover_with_known_git_fs(
    fs::path cwd, std::string current_date, const runtime::fs_backend::FsBackend& fs, GitFacts git) {
  auto ctx = discover_with_fs(std::move(cwd), std::move(current_date), fs);
  if (!ctx) return ctx;
  ctx->git_status = std::move(git.git_status);
  ctx->git_diff = std::move(git.git_diff);
  ctx->git_context = std::move(git.git_context);
  ctx->unfinished_git_probes = std::move(git.unfinished_git_probes);
  return ctx;
}

}  // namespace runtime::prompt
