/*
 * Decides whether a tool call may run. The input is read into subjects (paths, commands or plain
 * text), deny rules are matched against them, the mode the call needs is worked out, and then the
 * hook's decision, ask rules, allow rules and the active mode are weighed in that order, with a
 * prompter asked where approval is possible. Matching leans towards refusal: an allow rule has to
 * cover every subject and every command, while one hit is enough for a deny or ask rule. The with_
 * methods set the policy up before it is asked.
 */
#include "runtime/conversation/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "runtime/config/config.h"
#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions_shell.h"
#include "runtime/workspace/bash.h"
#include "runtime/workspace/control_paths.h"
#include "support/beneath.h"
#include "support/text.h"

namespace runtime::permissions {

namespace fs = std::filesystem;

std::string_view permission_mode_label(PermissionMode mode) { return to_string(mode); }

std::optional<PermissionMode> parse_permission_mode_option(std::string_view text) {
  auto mode = permission_mode_from_string(text);
  // Prompt and Allow are modes of their own but no options, so they are turned away here like an
  // unknown word.
  if (!mode || *mode == PermissionMode::Prompt || *mode == PermissionMode::Allow) return std::nullopt;
  return mode;
}

// ---------------------------------------------------------------------------
// Rule parsing

namespace {

// One pass from left to right; text put in is not searched again. The search text must not be
// empty, or the position would never advance and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// A backslash flips the escape state, so a parenthesis after an odd run of them is text and after
// an even run it is real. In "a\(b(c)" the one at index 2 is skipped and the result is 4.
std::optional<std::size_t> find_opening_paren(std::string_view t) {
  bool escaped = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      escaped = !escaped;
      continue;
    }
    if (c == '(' && !escaped) return i;
    escaped = false;
  }
  return std::nullopt;
}

// Searches from the end and counts the backslashes right before each candidate. "x(a\)" has one,
// which makes the parenthesis text and leaves no closing one; with two backslashes there it would
// count.
std::optional<std::size_t> find_closing_paren(std::string_view t) {
  for (std::size_t i = t.size(); i-- > 0;) {
    if (t[i] != ')') continue;
    std::size_t backslashes = 0;
    for (std::size_t j = i; j > 0 && t[j - 1] == '\\'; --j) ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return std::nullopt;
}

}  // namespace

// Reads "tool(content)": "bash(git status:*)" becomes tool bash with the prefix "git status".
// Whatever lacks that shape, such as "bash(ls" or "bash(ls) x", becomes a rule for a tool named by
// the whole text, so it matches no tool with a shorter name. The trimmed text is kept as written
// for messages.
PermissionRule PermissionRule::parse(std::string_view text) {
  const std::string t(support::text::trim_unicode_ws(text));
  const auto open = find_opening_paren(t);
  const auto close = find_closing_paren(t);
  if (open && close && *close == t.size() - 1 && *close > *open) {
    const std::string name(support::text::trim_unicode_ws(std::string_view(t).substr(0, *open)));
    if (!name.empty()) {
      std::string content(support::text::trim_unicode_ws(std::string_view(t).substr(*open + 1, *close - *open - 1)));
      // Parentheses are unescaped before backslashes. In the other order two backslashes and a
      // parenthesis would first shrink to an escaped parenthesis and then lose the backslash that
      // was meant as text.
      content = replace_all(std::move(content), "\\(", "(");
      content = replace_all(std::move(content), "\\)", ")");
      content = replace_all(std::move(content), "\\\\", "\\");
      PermissionRuleMatcher matcher;
      // "bash()" and "bash(*)" thus mean the same as plain "bash": a rule for the whole tool,
      // which matches even a call without a subject.
      if (content.empty() || content == "*") {
        matcher = RuleAny{};
      } else if (content.ends_with(":*")) {
        // Cuts the two characters ":*". A content of just ":*" leaves an empty prefix, which
        // covers every subject but, unlike RuleAny, needs one to be there.
        matcher = RulePrefix{content.substr(0, content.size() - 2)};
      } else {
        matcher = RuleExact{std::move(content)};
      }
      return PermissionRule{name, std::move(matcher), t};
    }
  }
  return PermissionRule{t, RuleAny{}, t};
}

// ---------------------------------------------------------------------------
// Subjects

namespace {

// The order counts: extract_permission_subject returns the first of these keys that holds a
// string, whatever their order in the input.
constexpr std::array<std::string_view, 10> kSubjectKeys = {
    "command", "path", "file_path", "filePath", "notebook_path", "notebookPath", "url", "pattern", "code", "message"};

// The kind chooses the comparison in subject_matches: commands are taken apart, paths are
// resolved, and text is compared as it stands.
SubjectKind kind_of_key(std::string_view key) {
  if (key == "command") return SubjectKind::ShellCommand;
  if (key == "path" || key == "file_path" || key == "filePath" || key == "notebook_path" || key == "notebookPath") {
    return SubjectKind::Path;
  }
  return SubjectKind::Text;
}

// The keys the built-in tools act on. A tool listed here is judged by these
// keys only, so a stray "command" member cannot stand in for the "path" a
// file tool writes to.
struct ToolSubjectKeys {
  std::string_view tool;
  // Tools with one key leave the second slot empty, and permission_subjects skips it.
  std::array<std::string_view, 2> keys;
};
constexpr std::array<ToolSubjectKeys, 11> kToolSubjectKeys = {{
    {"bash", {"command", {}}},
    {"PowerShell", {"command", {}}},
    {"read_file", {"path", {}}},
    {"write_file", {"path", {}}},
    {"edit_file", {"path", {}}},
    {"glob_search", {"path", "pattern"}},
    {"grep_search", {"path", "pattern"}},
    {"NotebookEdit", {"notebook_path", {}}},
    {"WebFetch", {"url", {}}},
    {"REPL", {"code", {}}},
    {"SendUserMessage", {"message", {}}},
}};

bool has_non_whitespace(std::string_view text) { return !support::text::trim_unicode_ws(text).empty(); }

}  // namespace

// Words the refusal for a request nobody can answer, with a way out where there is one. For bash
// with "git push" the suggested rule is "bash(git:*)"; for a tool that runs no shell command it is
// the bare tool name.
std::string unattended_refusal(const PermissionRequest& request) {
  std::string reason = request.reason.value_or(fmt::format("tool '{}' requires approval", request.tool_name));
  std::string rule = request.tool_name;
  if (request.tool_name == "bash" || request.tool_name == "PowerShell") {
    // The command's first word: the usual shape of a shell allow rule.
    if (auto subject = extract_permission_subject(request.input)) {
      std::string_view command = support::text::trim_unicode_ws(*subject);
      std::string_view word = command.substr(0, command.find_first_of(" \t\n"));
      if (!word.empty()) rule += fmt::format("({}:*)", word);
    }
  }
  // A wider mode or an allow rule is suggested only if the mode is what falls short. When an ask
  // rule or a hook called for approval in a sufficient mode, neither would help, because both are
  // weighed before allow rules. The second test leaves out required modes that the option does not
  // accept.
  if (!mode_at_least(request.current_mode, request.required_mode) &&
      mode_at_least(PermissionMode::DangerFullAccess, request.required_mode)) {
    return fmt::format(
        "{}; nobody can approve it here: allow it with --permission-mode {} or an allow rule such as '{}' in the "
        "settings",
        reason, permission_mode_label(request.required_mode), rule);
  }
  return fmt::format("{}; nobody can approve it here", reason);
}

std::string user_denial(std::string_view tool_name) {
  return fmt::format("tool '{}' denied by user approval prompt", tool_name);
}

// Picks one text to stand for the call: the first known key with a string value, even an empty
// one, else the whole input, be it JSON or not. Only a blank input gives nothing.
// permission_subjects, which rules are matched on, collects several instead.
std::optional<std::string> extract_permission_subject(std::string_view input) {
  auto parsed = ::json::parse(input);
  if (parsed && parsed->is_object()) {
    for (auto key : kSubjectKeys) {
      auto it = parsed->find(std::string(key));
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
  }
  if (has_non_whitespace(input)) return std::string(input);
  return std::nullopt;
}

std::expected<std::vector<PermissionSubject>, std::string> permission_subjects(std::string_view tool_name,
                                                                               std::string_view input) {
  std::vector<PermissionSubject> subjects;
  auto parsed = ::json::parse(input);
  const bool is_object = parsed && parsed->is_object();
  // Reads through the parsed value, so it may be called only once is_object is known to hold. A
  // key with a value other than a string is passed over.
  auto add_key = [&](std::string_view key) {
    auto it = parsed->find(std::string(key));
    if (it != parsed->end() && it->is_string()) subjects.push_back({it->get<std::string>(), kind_of_key(key)});
  };
  const auto known = std::find_if(kToolSubjectKeys.begin(), kToolSubjectKeys.end(),
                                  [&](const ToolSubjectKeys& t) { return t.tool == tool_name; });
  if (known != kToolSubjectKeys.end()) {
    // A built-in tool reads only an object here: the whole text of anything
    // else is no path or command the tool would act on.
    if (!is_object) {
      if (!parsed) return std::unexpected(fmt::format("invalid tool input: {}", parsed.error().text()));
      return std::unexpected(::json::invalid_type(*parsed, "a map"));
    }
    // Without its key the tool fails to read its input; it has no subject,
    // so only whole-tool rules apply.
    for (auto key : known->keys) {
      if (!key.empty()) add_key(key);
    }
    return subjects;
  }
  if (is_object) {
    // Which of these keys an unlisted tool acts on is not known, so each one present becomes a
    // subject. An allow rule cannot then pass on a harmless-looking key while another goes
    // unmatched.
    for (auto key : kSubjectKeys) add_key(key);
    if (!subjects.empty()) return subjects;
  }
  if (has_non_whitespace(input)) subjects.push_back({std::string(input), SubjectKind::Text});
  return subjects;
}

bool is_file_write_tool(std::string_view tool_name) {
  return tool_name == "write_file" || tool_name == "edit_file" || tool_name == "NotebookEdit";
}

// Finds where a write really lands by walking the path one component at a time and following each
// link, also when the last parts do not exist yet. With base /w and /w/l linking to ../d, "l/x"
// goes to /w, then up to /, then to /d and /d/x. Nothing comes back when a link cannot be read or
// there are too many.
std::optional<fs::path> resolve_write_target(const fs::path& path, const fs::path& base) {
  fs::path whole = path.is_absolute() ? path : base / path;
  std::vector<fs::path> rest;
  for (const auto& part : whole.relative_path()) rest.push_back(part);
  std::reverse(rest.begin(), rest.end());  // a stack: the next component last
  fs::path out = whole.root_path();
  if (out.empty()) out = "/";
  int links = 0;
  while (!rest.empty()) {
    fs::path part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    // Taken only after the links before it are resolved, so "link/.." is the parent of the link's
    // target and not the directory that holds the link. At the root it stays at the root.
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    std::error_code ec;
    const auto status = fs::symlink_status(next, ec);
    if (!ec && fs::is_symlink(status)) {
      // Ends a cycle, such as a link that points to itself, which would otherwise keep refilling
      // the stack.
      if (++links > 40) return std::nullopt;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      // An absolute target starts again from the root. For a relative one the output still is the
      // directory holding the link, since the link's own name was never added to it.
      if (target.is_absolute()) out = target.root_path();
      const fs::path relative = target.relative_path();
      std::vector<fs::path> parts(relative.begin(), relative.end());
      // Pushed back to front so that the target's first component is taken next, and all of them
      // before what is left of the original path.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
      continue;
    }
    out = std::move(next);
  }
  return out;
}

// Brings rule paths and subject paths to one form, absolute and with the links of the existing
// part resolved, so that they can be compared as text. With base /w and no links, "a/../src/"
// becomes "/w/src/". An empty path stays empty, which keeps an empty prefix matching everything.
std::string normalize_permission_path(std::string_view path, const support::Workspace& base) {
  if (path.empty()) return {};
  const bool trailing_slash = path.back() == '/';
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    p = base / p;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  // If the file system cannot be asked, dots are still folded, by text alone and without following
  // links.
  if (ec) resolved = p.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // The slash is put back because it carries meaning in a prefix: "/w/src/" covers what lies
  // beneath src, whereas "/w/src" would cover "/w/src2" too.
  if (trailing_slash && out.back() != '/') out.push_back('/');
  return out;
}

// ---------------------------------------------------------------------------
// Shell command splitting

std::vector<std::string> split_shell_commands(std::string_view command) {
  // Only the texts are passed on. Whether the parse was certain and whether a command word is
  // computed are lost, which is why the matching below calls parse_shell_command itself.
  std::vector<std::string> out;
  for (auto& c : parse_shell_command(command).commands) out.push_back(std::move(c.text));
  return out;
}

// ---------------------------------------------------------------------------
// Matching

namespace {

bool text_matches(const PermissionRuleMatcher& matcher, std::string_view subject) {
  if (const auto* exact = std::get_if<RuleExact>(&matcher)) return subject == exact->text;
  if (const auto* prefix = std::get_if<RulePrefix>(&matcher)) return subject.starts_with(prefix->text);
  return true;
}

// The rule's text goes through the same normalization as the subject. A rule written relative to
// the workspace, like "src/:*", would otherwise never match a resolved absolute path.
PermissionRuleMatcher normalized_matcher(const PermissionRuleMatcher& matcher, const support::Workspace& base) {
  if (const auto* exact = std::get_if<RuleExact>(&matcher)) {
    return RuleExact{normalize_permission_path(exact->text, base)};
  }
  if (const auto* prefix = std::get_if<RulePrefix>(&matcher)) {
    return RulePrefix{normalize_permission_path(prefix->text, base)};
  }
  return matcher;
}

// A rule's command text read like the commands it is compared with, so
// that `bash(/bin/rm:*)` and `bash("rm":*)` name rm.
PermissionRuleMatcher command_matcher(const PermissionRuleMatcher& matcher) {
  auto normalize = [](const std::string& text) {
    // Rewritten only if the text reads with certainty as one plain command without redirections.
    // Anything else is compared as the user wrote it.
    const ShellParse parse = parse_shell_command(text);
    if (!parse.certain || parse.commands.size() != 1 || parse.commands[0].computed ||
        parse.commands[0].words.empty() || !parse.commands[0].writes.empty())
      return text;
    std::string out = parse.commands[0].normalized();
    // A space at the end narrows a prefix and must survive the rewriting: "rm :*" covers "rm x"
    // but not "rmdir x", which "rm:*" would cover as well.
    if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) out.push_back(' ');
    return out;
  };
  if (const auto* exact = std::get_if<RuleExact>(&matcher)) return RuleExact{normalize(exact->text)};
  if (const auto* prefix = std::get_if<RulePrefix>(&matcher)) return RulePrefix{normalize(prefix->text)};
  return matcher;
}

// Compares one subject with a rule's content. The role decides what doubt means: for Allow an
// unclear command does not match, for Restrict a computed command word does.
bool subject_matches(const PermissionRuleMatcher& matcher, const PermissionSubject& subject, RuleRole role,
                     const support::Workspace& base) {
  switch (subject.kind) {
    case SubjectKind::Text:
      return text_matches(matcher, subject.text);
    case SubjectKind::Path: {
      const bool normalized =
          text_matches(normalized_matcher(matcher, base), normalize_permission_path(subject.text, base));
      // An allow rule sees only the resolved path, so "src/../../x" cannot pass as lying under
      // "src/". A restricting rule also holds when it matches the path as it was written.
      if (role == RuleRole::Allow) return normalized;
      return normalized || text_matches(matcher, subject.text);
    }
    case SubjectKind::ShellCommand: {
      const auto* prefix = std::get_if<RulePrefix>(&matcher);
      // "tool(:*)" covers every input that has a subject.
      if (prefix != nullptr && prefix->text.empty()) return true;
      const ShellParse parse = parse_shell_command(subject.text);
      const PermissionRuleMatcher named = command_matcher(matcher);
      const std::string_view whole = support::text::trim_unicode_ws(subject.text);
      if (role == RuleRole::Allow) {
        // Without a certain reading the commands found may not be all that run, so no rule that
        // names a command can allow the text.
        if (!parse.certain) return false;
        // An exact rule allows the very text it names.
        if (std::holds_alternative<RuleExact>(matcher) && text_matches(matcher, whole)) return true;
        // Every command has to match: where "git:*" is allowed and the text reads as "git status"
        // and "rm x", the second one fails the rule. The test for an empty list is needed because
        // all_of holds on an empty range.
        return !parse.commands.empty() && std::all_of(parse.commands.begin(), parse.commands.end(),
                                                      [&](const ShellCommand& c) {
                                                        if (c.words.empty()) return true;  // only redirections
                                                        return !c.computed && text_matches(named, c.normalized());
                                                      });
      }
      // The whole text is compared first, without looking at whether the parse was certain, so a
      // restricting rule can still match what the parser could not take apart.
      if (text_matches(matcher, whole)) return true;
      return std::any_of(parse.commands.begin(), parse.commands.end(), [&](const ShellCommand& c) {
        // A computed command word could be any command the rule names.
        if (c.computed) return true;
        // Tried both as written and in normalized form, so a rule matches whichever spelling it
        // was given in.
        return text_matches(matcher, c.text) || (!c.words.empty() && text_matches(named, c.normalized()));
      });
    }
  }
  return false;
}

bool rule_matches(const PermissionRule& rule, const std::vector<PermissionSubject>& subjects, RuleRole role,
                  const support::Workspace& base) {
  if (std::holds_alternative<RuleAny>(rule.matcher)) return true;
  // A rule with content needs something to compare it with. Without this line all_of would hold on
  // the empty list, and an allow rule for one path would cover a call that names none.
  if (subjects.empty()) return false;
  auto one = [&](const PermissionSubject& s) { return subject_matches(rule.matcher, s, role, base); };
  if (role == RuleRole::Allow) return std::all_of(subjects.begin(), subjects.end(), one);
  return std::any_of(subjects.begin(), subjects.end(), one);
}

}  // namespace

// The first match in list order wins; as all the rules of a list have the same effect, the order
// only decides which one a message quotes. The pointer leads into the given list and lasts until
// that list changes.
const PermissionRule* PermissionPolicy::find_matching_rule(const std::vector<PermissionRule>& rules,
                                                           std::string_view tool_name,
                                                           const std::vector<PermissionSubject>& subjects,
                                                           RuleRole role) const {
  const support::Workspace& base = workspace_root();
  for (const auto& rule : rules) {
    if (rule.tool_name == tool_name && rule_matches(rule, subjects, role, base)) return &rule;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Policy

namespace {

// The file a redirection writes, as far as the text tells: nothing for a
// computed target, "~user", or a relative one after the command changed
// directory.
// `home` is the "~" of the command: the bash tool's private home.
std::optional<fs::path> redirect_path(const ShellRedirect& write, bool moved_directory, const fs::path& home) {
  if (write.computed) return std::nullopt;
  std::string target = write.target;
  if (write.tilde) {
    // Only the command's own home can be expanded. With home /h, "~/a" becomes "/h/a" and "~"
    // becomes "/h".
    if (target != "~" && !target.starts_with("~/")) return std::nullopt;
    if (home.empty()) return std::nullopt;
    target = home.native() + target.substr(1);
  }
  if (target.empty()) return std::nullopt;
  fs::path path(target);
  // What a relative target is based on is unknown once a command has changed directory, and the
  // caller must not take it for a path in the workspace.
  if (path.is_relative() && moved_directory) return std::nullopt;
  return path;
}

// The files the shell subjects' redirections write, one per redirection.
std::vector<std::optional<fs::path>> redirect_targets(const std::vector<PermissionSubject>& subjects,
                                                     const fs::path& home) {
  // Unknown targets stay in the list as empty entries. The callers need them: redirect_mode asks
  // full access for one, and deny_rule_for lets any deny rule of the write tools apply.
  std::vector<std::optional<fs::path>> out;
  for (const auto& subject : subjects) {
    if (subject.kind != SubjectKind::ShellCommand) continue;
    const ShellParse parse = parse_shell_command(subject.text);
    // Asked of the whole text, not of the commands before the redirection, so a relative target
    // counts as unknown even if the directory change comes later.
    const bool moved = std::any_of(parse.commands.begin(), parse.commands.end(),
                                   [](const ShellCommand& c) { return c.changes_directory; });
    for (const auto& command : parse.commands)
      for (const auto& write : command.writes) out.push_back(redirect_path(write, moved, home));
  }
  return out;
}

// The files the shell subjects' arguments name for writing (cp's
// destination, sed -i's files, ...), with whether a whole tree may be
// written; nothing where the text does not tell.
std::vector<std::pair<fs::path, bool>> argument_write_targets(const std::vector<PermissionSubject>& subjects,
                                                              const fs::path& home) {
  std::vector<std::pair<fs::path, bool>> out;
  for (const auto& subject : subjects) {
    if (subject.kind != SubjectKind::ShellCommand) continue;
    const ShellParse parse = parse_shell_command(subject.text);
    const bool moved = std::any_of(parse.commands.begin(), parse.commands.end(),
                                   [](const ShellCommand& c) { return c.changes_directory; });
    // Uses the rules for redirections on arguments, but drops an unknown target where
    // redirect_targets keeps it as an empty entry.
    for (const auto& command : parse.commands)
      for (const auto& write : command.file_writes)
        if (auto path = redirect_path(ShellRedirect{write.target, write.computed, write.tilde}, moved, home))
          out.emplace_back(std::move(*path), write.tree);
  }
  return out;
}

}  // namespace

PermissionPolicy& PermissionPolicy::with_tool_requirement(std::string tool_name, PermissionMode mode) & {
  // A later call for the same tool replaces its mode.
  requirements_.insert_or_assign(std::move(tool_name), mode);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_permission_rules(
    const runtime::config::RuntimePermissionRuleConfig& rules) & {
  auto parse_all = [](const std::vector<std::string>& texts) {
    std::vector<PermissionRule> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(PermissionRule::parse(t));
    return out;
  };
  // The three lists are replaced, not extended, so with_memory_allow_rules has to be called after
  // this method or the rules it added are lost.
  allow_rules_ = parse_all(rules.allow);
  deny_rules_ = parse_all(rules.deny);
  ask_rules_ = parse_all(rules.ask);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_memory_allow_rules(const fs::path& memory_dir) & {
  std::string dir = support::text::to_utf8_lossy(memory_dir.native());
  // The slash keeps the prefix to this directory: "/m/notes" alone would cover "/m/notes2" as
  // well.
  if (!dir.ends_with('/')) dir.push_back('/');
  for (std::string_view tool : {"write_file", "edit_file"}) {
    // Built directly instead of through PermissionRule::parse, so parentheses or backslashes in
    // the directory name are taken literally. The last member is only the text that messages show.
    allow_rules_.push_back(PermissionRule{std::string(tool), RulePrefix{dir}, fmt::format("{}({}:*)", tool, dir)});
  }
  return *this;
}

PermissionPolicy& PermissionPolicy::with_input_reader(ToolInputReader reader) & {
  reader_ = std::move(reader);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_mode_reader(ToolModeReader reader) & {
  mode_reader_ = std::move(reader);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_command_classifier(ToolModeReader classifier) & {
  command_classifier_ = std::move(classifier);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_write_reader(ToolWriteReader reader) & {
  write_reader_ = std::move(reader);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_plan_mode(std::shared_ptr<const SessionPlanMode> plan) & {
  plan_mode_ = std::move(plan);
  return *this;
}

std::optional<PermissionMode> SessionPlanMode::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void SessionPlanMode::enter(PermissionMode mode) {
  std::lock_guard lock(mutex_);
  // Only the first call counts until exit is called. Entering with WorkspaceWrite and then again
  // with ReadOnly keeps WorkspaceWrite, so the mode from before plan mode is not lost.
  if (!replaced_) replaced_ = mode;
}

std::optional<PermissionMode> SessionPlanMode::exit() {
  std::lock_guard lock(mutex_);
  // Reads and clears under one lock, so of two callers leaving at once just one gets the mode; the
  // other gets nothing.
  return std::exchange(replaced_, std::nullopt);
}

std::expected<std::vector<PermissionSubject>, std::string> PermissionPolicy::subjects_of(
    std::string_view tool_name, std::string_view input) const {
  // A reader that was set goes first, and the general reading by keys serves when there is none or
  // it has no answer for this tool.
  if (reader_) {
    if (auto read = reader_(tool_name, input)) return std::move(*read);
  }
  return permission_subjects(tool_name, input);
}

namespace {

// A directory as writes are compared with it: every link resolved.
fs::path resolved_dir(const fs::path& dir) {
  // Resolving an empty path would give "/", and then every file would count as inside the
  // directory. A directory that cannot be resolved comes out empty too.
  if (dir.empty()) return {};
  return resolve_write_target(dir, fs::path("/")).value_or(fs::path{});
}

}  // namespace

fs::path PermissionPolicy::shell_home() const {
  return runtime::bash::private_dirs(workspace_root(), runtime::config::default_config_home()).home;
}

bool PermissionPolicy::in_shell_home(const fs::path& target) const {
  return workspace::in_shell_home(target, resolved_dir(workspace::shell_folder(workspace_root())));
}

// The mode that writing this one file takes, judged by where the write lands. With workspace /w,
// "src/a" needs workspace-write, while "../etc/x" lands in /etc and needs full access. The order
// matters: control files are tested before the workspace and the temp directory, because they may
// lie inside either.
PermissionMode PermissionPolicy::write_mode_for(const fs::path& path) const {
  const fs::path root = resolved_dir(workspace_root());
  auto target = resolve_write_target(path, root.empty() ? workspace_root() : root);
  // A target that cannot be followed could be anywhere, so it takes the highest mode this function
  // gives.
  if (!target) return PermissionMode::DangerFullAccess;
  const std::string& text = target->native();
  // Output sent to one of these does not raise the needed mode, so a command ending in ">
  // /dev/null" can still count as read-only.
  if (text == "/dev/null" || text == "/dev/stdout" || text == "/dev/stderr" || text == "/dev/tty" ||
      text.starts_with("/dev/fd/") || text.starts_with("/proc/self/fd/"))
    return PermissionMode::ReadOnly;
  // velq's control files count as outside the workspace, and so do the
  // shell's private homes, which may lie beneath the temp directory.
  if (workspace::control_path_of(*target, root) || in_shell_home(*target)) return PermissionMode::DangerFullAccess;
  // If the system names no temp directory, the error is kept and only the workspace counts.
  std::error_code ec;
  const fs::path temp = resolved_dir(fs::temp_directory_path(ec));
  if (support::beneath::within(*target, root) || (!ec && support::beneath::within(*target, temp))) return PermissionMode::WorkspaceWrite;
  return PermissionMode::DangerFullAccess;
}

std::optional<fs::path> PermissionPolicy::control_file_of(const fs::path& path) const {
  const fs::path root = resolved_dir(workspace_root());
  auto target = resolve_write_target(path, root.empty() ? workspace_root() : root);
  if (!target || (!workspace::control_path_of(*target, root) && !in_shell_home(*target))) return std::nullopt;
  // Gives back the resolved path and not the one passed in, so a message names the real file even
  // when the call reached it through a link.
  return target;
}

// Looks for a control file in each place a call can name a write: the path of a write tool,
// redirections, command arguments and the files told by the write reader. The first one found is
// returned, since one is enough to withdraw an allow rule.
std::optional<fs::path> PermissionPolicy::control_file_written(std::string_view tool_name, std::string_view input,
                                                               const std::vector<PermissionSubject>& subjects) const {
  // A path subject means a write only for these tools; for a tool like read_file it names what is
  // read.
  if (is_file_write_tool(tool_name)) {
    for (const auto& subject : subjects)
      if (subject.kind == SubjectKind::Path)
        if (auto file = control_file_of(subject.text)) return file;
  }
  for (const auto& target : redirect_targets(subjects, shell_home()))
    if (target)
      if (auto file = control_file_of(*target)) return file;
  for (const auto& [target, tree] : argument_write_targets(subjects, shell_home())) {
    if (auto file = control_file_of(target)) return file;
    // Writing a whole tree may reach a control file further down even if the named directory is
    // none itself. The directory is then reported in its place.
    if (tree) {
      const fs::path root = resolved_dir(workspace_root());
      if (auto resolved = resolve_write_target(target, root.empty() ? workspace_root() : root);
          resolved && workspace::reaches_control_path(*resolved, root))
        return resolved;
    }
  }
  if (write_reader_)
    for (const auto& path : write_reader_(tool_name, input))
      if (auto file = control_file_of(path)) return file;
  return std::nullopt;
}

// The highest mode any redirection needs, relying on the order of the enumeration. One to
// /dev/null and one to a workspace file give workspace-write, an unknown target gives full access,
// and a call without redirections stays at read-only and so raises nothing.
PermissionMode PermissionPolicy::redirect_mode(const std::vector<PermissionSubject>& subjects) const {
  PermissionMode needed = PermissionMode::ReadOnly;
  auto raise = [&](PermissionMode m) {
    if (static_cast<int>(m) > static_cast<int>(needed)) needed = m;
  };
  for (const auto& target : redirect_targets(subjects, shell_home()))
    raise(target ? write_mode_for(*target) : PermissionMode::DangerFullAccess);
  return needed;
}

PermissionMode PermissionPolicy::required_mode_with(std::string_view tool_name,
                                                    const std::vector<PermissionSubject>& subjects) const {
  const PermissionMode base = required_mode_for(tool_name);
  // Only a write tool recorded as workspace-write depends on its path. A tool recorded with
  // another mode keeps it, and the loop below can raise the mode but not lower it.
  if (base != PermissionMode::WorkspaceWrite || !is_file_write_tool(tool_name)) return base;
  for (const auto& subject : subjects) {
    if (subject.kind == SubjectKind::Path && write_mode_for(subject.text) == PermissionMode::DangerFullAccess)
      return PermissionMode::DangerFullAccess;
  }
  return base;
}

// Lets a caller outside authorization, like the enforcer's report, get the same answer that
// authorize_with_context uses; the only failure is input that cannot be read.
std::expected<PermissionMode, std::string> PermissionPolicy::required_mode_for_call(std::string_view tool_name,
                                                                                  std::string_view input) const {
  auto subjects = subjects_of(tool_name, input);
  if (!subjects) return std::unexpected(std::move(subjects.error()));
  return required_mode_of_call(tool_name, input, *subjects);
}

PermissionMode PermissionPolicy::required_mode_of_call(std::string_view tool_name, std::string_view input,
                                                       const std::vector<PermissionSubject>& subjects) const {
  PermissionMode base = required_mode_with(tool_name, subjects);
  if (command_classifier_) {
    // The classifier's answer replaces the mode and may lower it: a shell tool recorded as needing
    // full access can come out as read-only for one command.
    if (auto classified = command_classifier_(tool_name, input)) base = *classified;
  }
  // The files a tool writes beyond its path subjects weigh as the write
  // tools' paths do.
  if (base == PermissionMode::WorkspaceWrite && write_reader_) {
    for (const auto& path : write_reader_(tool_name, input))
      if (write_mode_for(path) == PermissionMode::DangerFullAccess) base = PermissionMode::DangerFullAccess;
  }
  if (!mode_reader_) return base;
  const std::optional<PermissionMode> raised = mode_reader_(tool_name, input);
  // Unlike the classifier, this reader can only raise. With workspace-write so far, an answer of
  // read-only changes nothing and one of danger-full-access takes over.
  return raised && !mode_at_least(base, *raised) ? *raised : base;
}

PermissionMode PermissionPolicy::required_mode_for(std::string_view tool_name) const {
  auto it = requirements_.find(tool_name);
  // A tool nobody recorded needs full access, so a forgotten registration makes it harder to run,
  // not easier.
  return it == requirements_.end() ? PermissionMode::DangerFullAccess : it->second;
}

const PermissionRule* PermissionPolicy::deny_rule_for(std::string_view tool_name,
                                                     const std::vector<PermissionSubject>& subjects) const {
  if (const auto* rule = find_matching_rule(deny_rules_, tool_name, subjects, RuleRole::Restrict)) return rule;
  // A redirection writes a file as surely as the write tools do. "~" is
  // the private home where the sandbox moves HOME and velq's own where it
  // does not: a deny rule holds for both.
  auto targets = redirect_targets(subjects, shell_home());
  // Without HOME a "~" target becomes unknown on this second reading, and the loop below then
  // takes the first deny rule for a write tool. Redirections without "~" come out the same in both
  // readings, and looking at them twice changes nothing.
  const char* own_home = std::getenv("HOME");
  for (auto& target : redirect_targets(subjects, own_home != nullptr ? fs::path(own_home) : fs::path()))
    targets.push_back(std::move(target));
  for (const auto& target : targets) {
    for (std::string_view tool : {"write_file", "edit_file"}) {
      if (!target) {
        // Where it writes is not known: any path rule could be it.
        for (const auto& rule : deny_rules_)
          if (rule.tool_name == tool) return &rule;
        continue;
      }
      // Judged as if a write tool were called on the target, so the rule "write_file(keys/:*)"
      // also stops "echo x > keys/a".
      const std::vector<PermissionSubject> path{{target->string(), SubjectKind::Path}};
      if (const auto* rule = find_matching_rule(deny_rules_, tool, path, RuleRole::Restrict)) return rule;
    }
  }
  return nullptr;
}

const PermissionRule* PermissionPolicy::matching_deny_rule(std::string_view tool_name, std::string_view input) const {
  auto subjects = subjects_of(tool_name, input);
  if (!subjects) {
    // What the call names cannot be told from unreadable input, so any deny rule for the tool
    // holds, whatever its content.
    for (const auto& rule : deny_rules_)
      if (rule.tool_name == tool_name) return &rule;
    return nullptr;
  }
  return deny_rule_for(tool_name, *subjects);
}

// The order of the steps is the rule of precedence: unreadable input, deny rules, the hook's
// decision, ask rules, then allow rules and modes together. Moving a step changes which one wins
// for a call that several of them match.
PermissionOutcome PermissionPolicy::authorize_with_context(std::string_view tool_name, std::string_view input,
                                                           const PermissionContext& context,
                                                           PermissionPrompter* prompter) const {
  // The input is read as the tool will read it before any rule is weighed.
  auto subjects = subjects_of(tool_name, input);
  if (!subjects) return PermissionOutcome::deny(std::move(subjects.error()));
  if (const auto* rule = deny_rule_for(tool_name, *subjects)) {
    return PermissionOutcome::deny(fmt::format("Permission to use {} has been denied by rule '{}'", tool_name, rule->raw));
  }
  PermissionMode current = active_mode_;
  // In plan mode the way out is weighed in the mode plan mode replaced: a
  // read-only session could otherwise never leave it.
  if (tool_name == "ExitPlanMode" && plan_mode_ != nullptr) {
    // Only ever raises the mode: with read-only active and workspace-write replaced, the call is
    // weighed in workspace-write.
    if (auto replaced = plan_mode_->replaced(); replaced && !mode_at_least(current, *replaced)) current = *replaced;
  }
  const PermissionMode required = required_mode_of_call(tool_name, input, *subjects);
  const PermissionRule* ask_rule = find_matching_rule(ask_rules_, tool_name, *subjects, RuleRole::Restrict);
  const PermissionRule* allow_rule = find_matching_rule(allow_rules_, tool_name, *subjects, RuleRole::Allow);
  // An allow rule names commands, not the files their redirections write:
  // those still need the mode that writing there needs.
  if (allow_rule != nullptr && current != PermissionMode::Allow && !mode_at_least(current, redirect_mode(*subjects)))
    allow_rule = nullptr;
  // Nor does one stand for the user's answer on a write of velq's control
  // files, which would widen what the next session allows.
  std::optional<std::string> note;
  // In these two modes writing a control file needs no approval, so the search is skipped. In the
  // others the allow rule is dropped and the question falls back to the modes.
  if (current != PermissionMode::Allow && current != PermissionMode::DangerFullAccess) {
    if (auto file = control_file_written(tool_name, input, *subjects)) {
      note = fmt::format("{} is one of velq's control files, which count as outside the workspace",
                         support::text::to_utf8_lossy(file->native()));
      allow_rule = nullptr;
    }
  }
  auto noted = [&](std::string reason) { return note ? fmt::format("{}: {}", reason, *note) : reason; };

  // Comes after the deny rules, so no hook decision can lift one. Deny and Ask are acted on here;
  // any other decision goes on through the rules and modes as if no hook had spoken.
  if (context.override_decision == PermissionOverride::Deny) {
    return PermissionOutcome::deny(context.override_reason.value_or(fmt::format("tool '{}' denied by hook", tool_name)));
  }
  if (context.override_decision == PermissionOverride::Ask) {
    return prompt_or_deny(
        tool_name, input, current, required,
        context.override_reason.value_or(fmt::format("tool '{}' requires approval due to hook guidance", tool_name)),
        prompter);
  }
  // Stands before the allow rules and the modes: a call that matches both an ask and an allow rule
  // is asked about, in Allow mode too.
  if (ask_rule != nullptr) {
    return prompt_or_deny(tool_name, input, current, required,
                          fmt::format("tool '{}' requires approval due to ask rule '{}'", tool_name, ask_rule->raw),
                          prompter);
  }
  if (allow_rule != nullptr || current == PermissionMode::Allow || mode_at_least(current, required)) {
    return PermissionOutcome::allow();
  }
  // From workspace-write the step to full access can be approved. A read-only session gets no such
  // question: an edit_file call that needs workspace-write goes on to the refusal below.
  if (current == PermissionMode::Prompt ||
      (current == PermissionMode::WorkspaceWrite && required == PermissionMode::DangerFullAccess)) {
    return prompt_or_deny(tool_name, input, current, required,
                          noted(fmt::format("tool '{}' requires approval to escalate from {} to {}", tool_name,
                                            permission_mode_label(current), permission_mode_label(required))),
                          prompter, note);
  }
  std::string reason = fmt::format("tool '{}' requires {} permission; current mode is {}", tool_name,
                                   permission_mode_label(required), permission_mode_label(current));
  // The model learns the way out of a plan mode it may not have entered.
  if (plan_mode_ != nullptr && plan_mode_->replaced()) reason += " (plan mode is on; ExitPlanMode leaves it)";
  return PermissionOutcome::deny(noted(std::move(reason)));
}

// Puts the question to the user, or refuses with the reason when there is no prompter. The note is
// passed apart from the reason because a refusal by the prompter brings its own text, which does
// not name the file.
PermissionOutcome PermissionPolicy::prompt_or_deny(std::string_view tool_name, std::string_view input,
                                                   PermissionMode current, PermissionMode required, std::string reason,
                                                   PermissionPrompter* prompter,
                                                   const std::optional<std::string>& note) const {
  // The reason already contains the note if there is one, so it is not added a second time.
  if (prompter == nullptr) return PermissionOutcome::deny(std::move(reason));
  const PermissionRequest request{std::string(tool_name), std::string(input), current, required, reason};
  PermissionPromptDecision decision = prompter->decide(request);
  if (decision.allowed) {
    PermissionOutcome allowed = PermissionOutcome::allow();
    // Records that the user agreed to a call needing full access. An outcome allowed by a rule or
    // by the mode does not pass here and is not marked.
    allowed.full_access_approved = mode_at_least(required, PermissionMode::DangerFullAccess);
    return allowed;
  }
  // The model learns which file was refused, not only that it was.
  if (note) return PermissionOutcome::deny(fmt::format("{}: {}", decision.reason, *note));
  return PermissionOutcome::deny(std::move(decision.reason));
}

}  // namespace runtime::permissions
