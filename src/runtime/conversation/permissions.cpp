#include "runtime/conversation/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/config/feature_config.h"
#include "support/text.h"

namespace runtime::permissions {

namespace fs = std::filesystem;

std::string_view permission_mode_label(PermissionMode mode) { return to_string(mode); }

std::optional<PermissionMode> parse_permission_mode_option(std::string_view text) {
  auto mode = permission_mode_from_string(text);
  if (!mode || *mode == PermissionMode::Prompt || *mode == PermissionMode::Allow) return std::nullopt;
  return mode;
}

// ---------------------------------------------------------------------------
// Rule parsing

namespace {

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

PermissionRule PermissionRule::parse(std::string_view text) {
  const std::string t(support::text::trim_unicode_ws(text));
  const auto open = find_opening_paren(t);
  const auto close = find_closing_paren(t);
  if (open && close && *close == t.size() - 1 && *close > *open) {
    const std::string name(support::text::trim_unicode_ws(std::string_view(t).substr(0, *open)));
    if (!name.empty()) {
      std::string content(support::text::trim_unicode_ws(std::string_view(t).substr(*open + 1, *close - *open - 1)));
      content = replace_all(std::move(content), "\\(", "(");
      content = replace_all(std::move(content), "\\)", ")");
      content = replace_all(std::move(content), "\\\\", "\\");
      PermissionRuleMatcher matcher;
      if (content.empty() || content == "*") {
        matcher = RuleAny{};
      } else if (content.ends_with(":*")) {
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

constexpr std::array<std::string_view, 10> kSubjectKeys = {
    "command", "path", "file_path", "filePath", "notebook_path", "notebookPath", "url", "pattern", "code", "message"};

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

std::vector<PermissionSubject> permission_subjects(std::string_view tool_name, std::string_view input) {
  std::vector<PermissionSubject> subjects;
  auto parsed = ::json::parse(input);
  const bool is_object = parsed && parsed->is_object();
  auto add_key = [&](std::string_view key) {
    auto it = parsed->find(std::string(key));
    if (it != parsed->end() && it->is_string()) subjects.push_back({it->get<std::string>(), kind_of_key(key)});
  };
  const auto known = std::find_if(kToolSubjectKeys.begin(), kToolSubjectKeys.end(),
                                  [&](const ToolSubjectKeys& t) { return t.tool == tool_name; });
  if (known != kToolSubjectKeys.end()) {
    if (is_object) {
      for (auto key : known->keys) {
        if (!key.empty()) add_key(key);
      }
    }
    // A built-in tool without its key fails to read its input; it has no
    // subject, so only whole-tool rules apply.
    if (is_object) return subjects;
    // Not an object: judged as a whole, but with the meaning of the tool's key
    // (a shell tool's text is still split into its commands).
    if (has_non_whitespace(input)) subjects.push_back({std::string(input), kind_of_key(known->keys[0])});
    return subjects;
  }
  if (is_object) {
    for (auto key : kSubjectKeys) add_key(key);
    if (!subjects.empty()) return subjects;
  }
  if (has_non_whitespace(input)) subjects.push_back({std::string(input), SubjectKind::Text});
  return subjects;
}

std::string normalize_permission_path(std::string_view path, const fs::path& base) {
  if (path.empty()) return {};
  const bool trailing_slash = path.back() == '/';
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    std::error_code ec;
    fs::path root = base.empty() ? fs::current_path(ec) : base;
    p = root / p;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (trailing_slash && out.back() != '/') out.push_back('/');
  return out;
}

// ---------------------------------------------------------------------------
// Shell command splitting

namespace {

// Walks a command text the way a POSIX shell tokenises it, far enough to find
// where one simple command ends and the next begins. Quotes are kept in the
// command texts; command substitutions are kept in their command and also
// listed on their own.
class ShellSplitter {
 public:
  ShellSplitter(std::string_view text, std::vector<std::string>& out) : s_(text), out_(out) {}

  void run() { commands('\0'); }

 private:
  // Reads commands until `close` (')' of "$(", '`' of a backtick) or the end.
  void commands(char close) {
    std::string buf;
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (close == '`' && c == '`') {
        ++i_;
        break;
      }
      if (close == ')' && c == ')' && depth == 0) {
        ++i_;
        break;
      }
      switch (c) {
        case '\\':
          buf.append(s_.substr(i_, 2));
          i_ += std::min<std::size_t>(2, s_.size() - i_);
          break;
        case '\'': {
          const std::size_t end = s_.find('\'', i_ + 1);
          const std::size_t stop = end == std::string_view::npos ? s_.size() : end + 1;
          buf.append(s_.substr(i_, stop - i_));
          i_ = stop;
          break;
        }
        case '"':
          double_quoted(buf);
          break;
        case '`':
          substitution(buf, '`', 1);
          break;
        case '$':
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
            substitution(buf, ')', 2);
          } else {
            buf.push_back(c);
            ++i_;
          }
          break;
        case '(':
          if (close == ')') ++depth;
          flush(buf);
          ++i_;
          break;
        case ')':
          if (depth > 0) --depth;
          flush(buf);
          ++i_;
          break;
        case '&':
        case '|':
          // Redirections such as "2>&1", "&>file", "<&3" and ">|file" do not
          // end a command.
          if ((!buf.empty() && (buf.back() == '>' || buf.back() == '<')) ||
              (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>')) {
            buf.push_back(c);
            ++i_;
            break;
          }
          flush(buf);
          ++i_;
          break;
        case ';':
        case '\n':
        case '\r':
          flush(buf);
          ++i_;
          break;
        default:
          buf.push_back(c);
          ++i_;
      }
    }
    flush(buf);
  }

  void double_quoted(std::string& buf) {
    buf.push_back('"');
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        buf.push_back(c);
        ++i_;
        return;
      }
      if (c == '\\') {
        buf.append(s_.substr(i_, 2));
        i_ += std::min<std::size_t>(2, s_.size() - i_);
      } else if (c == '`') {
        substitution(buf, '`', 1);
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        substitution(buf, ')', 2);
      } else {
        buf.push_back(c);
        ++i_;
      }
    }
  }

  // The substitution's text stays in the enclosing command; its body is
  // split into commands of its own.
  void substitution(std::string& buf, char close, std::size_t opener) {
    const std::size_t start = i_;
    i_ += opener;
    commands(close);
    buf.append(s_.substr(start, i_ - start));
  }

  void flush(std::string& buf) {
    auto trimmed = support::text::trim_unicode_ws(buf);
    if (!trimmed.empty()) out_.emplace_back(trimmed);
    buf.clear();
  }

  std::string_view s_;
  std::vector<std::string>& out_;
  std::size_t i_ = 0;
};

bool is_shell_blank(char c) { return c == ' ' || c == '\t'; }

// A deny rule names the program; shell syntax and wrappers in front of it
// (`! `, `{ `, reserved words, `FOO=bar `, `exec `, `\rm`) do not hide it.
std::string strip_command_prefixes(std::string_view part) {
  static constexpr std::array<std::string_view, 18> kPrefixWords = {
      "!",  "{",     "}",     "if",    "then", "else",    "elif",    "fi",    "do",
      "done", "while", "until", "time", "exec", "command", "builtin", "nohup", "case"};
  std::size_t i = 0;
  while (true) {
    while (i < part.size() && is_shell_blank(part[i])) ++i;
    std::size_t end = i;
    char quote = 0;
    while (end < part.size() && (quote != 0 || !is_shell_blank(part[end]))) {
      const char c = part[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\') {
        ++end;
      }
      ++end;
    }
    end = std::min(end, part.size());
    const std::string_view word = part.substr(i, end - i);
    if (word.empty()) break;
    bool prefix = std::find(kPrefixWords.begin(), kPrefixWords.end(), word) != kPrefixWords.end();
    if (!prefix) {
      // NAME=value
      const std::size_t eq = word.find('=');
      if (eq != std::string_view::npos && eq > 0) {
        const std::string_view name = word.substr(0, eq);
        prefix = !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), [](char c) {
          return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
      }
    }
    if (!prefix) break;
    i = end;
  }
  std::string rest(part.substr(i));
  if (rest.starts_with('\\')) rest.erase(0, 1);
  return rest;
}

}  // namespace

std::vector<std::string> split_shell_commands(std::string_view command) {
  std::vector<std::string> out;
  ShellSplitter(command, out).run();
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

PermissionRuleMatcher normalized_matcher(const PermissionRuleMatcher& matcher, const fs::path& base) {
  if (const auto* exact = std::get_if<RuleExact>(&matcher)) {
    return RuleExact{normalize_permission_path(exact->text, base)};
  }
  if (const auto* prefix = std::get_if<RulePrefix>(&matcher)) {
    return RulePrefix{normalize_permission_path(prefix->text, base)};
  }
  return matcher;
}

bool subject_matches(const PermissionRuleMatcher& matcher, const PermissionSubject& subject, RuleRole role) {
  switch (subject.kind) {
    case SubjectKind::Text:
      return text_matches(matcher, subject.text);
    case SubjectKind::Path: {
      std::error_code ec;
      const fs::path base = fs::current_path(ec);
      const bool normalized =
          text_matches(normalized_matcher(matcher, base), normalize_permission_path(subject.text, base));
      if (role == RuleRole::Allow) return normalized;
      return normalized || text_matches(matcher, subject.text);
    }
    case SubjectKind::ShellCommand: {
      const auto* prefix = std::get_if<RulePrefix>(&matcher);
      // "tool(:*)" covers every input that has a subject.
      if (prefix != nullptr && prefix->text.empty()) return true;
      const std::vector<std::string> parts = split_shell_commands(subject.text);
      if (role == RuleRole::Allow) {
        // An exact rule allows the very text it names; otherwise every simple
        // command must be covered.
        if (std::holds_alternative<RuleExact>(matcher) && text_matches(matcher, subject.text)) return true;
        return !parts.empty() &&
               std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return text_matches(matcher, p); });
      }
      if (text_matches(matcher, support::text::trim_unicode_ws(subject.text))) return true;
      return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) {
        return text_matches(matcher, p) || text_matches(matcher, strip_command_prefixes(p));
      });
    }
  }
  return false;
}

bool rule_matches(const PermissionRule& rule, const std::vector<PermissionSubject>& subjects, RuleRole role) {
  if (std::holds_alternative<RuleAny>(rule.matcher)) return true;
  if (subjects.empty()) return false;
  auto one = [&](const PermissionSubject& s) { return subject_matches(rule.matcher, s, role); };
  if (role == RuleRole::Allow) return std::all_of(subjects.begin(), subjects.end(), one);
  return std::any_of(subjects.begin(), subjects.end(), one);
}

}  // namespace

const PermissionRule* PermissionPolicy::find_matching_rule(const std::vector<PermissionRule>& rules,
                                                           std::string_view tool_name, std::string_view input,
                                                           RuleRole role) {
  std::optional<std::vector<PermissionSubject>> subjects;
  for (const auto& rule : rules) {
    if (rule.tool_name != tool_name) continue;
    if (!subjects) subjects = permission_subjects(tool_name, input);
    if (rule_matches(rule, *subjects, role)) return &rule;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Policy

PermissionPolicy& PermissionPolicy::with_tool_requirement(std::string tool_name, PermissionMode mode) & {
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
  allow_rules_ = parse_all(rules.allow);
  deny_rules_ = parse_all(rules.deny);
  ask_rules_ = parse_all(rules.ask);
  return *this;
}

PermissionPolicy& PermissionPolicy::with_memory_allow_rules(const fs::path& memory_dir) & {
  std::string dir = support::text::to_utf8_lossy(memory_dir.native());
  if (!dir.ends_with('/')) dir.push_back('/');
  for (std::string_view tool : {"write_file", "edit_file"}) {
    allow_rules_.push_back(PermissionRule{std::string(tool), RulePrefix{dir}, fmt::format("{}({}:*)", tool, dir)});
  }
  return *this;
}

PermissionMode PermissionPolicy::required_mode_for(std::string_view tool_name) const {
  auto it = requirements_.find(tool_name);
  return it == requirements_.end() ? PermissionMode::DangerFullAccess : it->second;
}

const PermissionRule* PermissionPolicy::matching_deny_rule(std::string_view tool_name, std::string_view input) const {
  return find_matching_rule(deny_rules_, tool_name, input, RuleRole::Restrict);
}

PermissionOutcome PermissionPolicy::authorize_with_context(std::string_view tool_name, std::string_view input,
                                                           const PermissionContext& context,
                                                           PermissionPrompter* prompter) const {
  if (const auto* rule = matching_deny_rule(tool_name, input)) {
    return PermissionOutcome::deny(fmt::format("Permission to use {} has been denied by rule '{}'", tool_name, rule->raw));
  }
  const PermissionMode current = active_mode_;
  const PermissionMode required = required_mode_for(tool_name);
  const PermissionRule* ask_rule = find_matching_rule(ask_rules_, tool_name, input, RuleRole::Restrict);
  const PermissionRule* allow_rule = find_matching_rule(allow_rules_, tool_name, input, RuleRole::Allow);

  if (context.override_decision == PermissionOverride::Deny) {
    return PermissionOutcome::deny(context.override_reason.value_or(fmt::format("tool '{}' denied by hook", tool_name)));
  }
  if (context.override_decision == PermissionOverride::Ask) {
    return prompt_or_deny(
        tool_name, input, current, required,
        context.override_reason.value_or(fmt::format("tool '{}' requires approval due to hook guidance", tool_name)),
        prompter);
  }
  if (ask_rule != nullptr) {
    return prompt_or_deny(tool_name, input, current, required,
                          fmt::format("tool '{}' requires approval due to ask rule '{}'", tool_name, ask_rule->raw),
                          prompter);
  }
  if (allow_rule != nullptr || current == PermissionMode::Allow || mode_at_least(current, required)) {
    return PermissionOutcome::allow();
  }
  if (current == PermissionMode::Prompt ||
      (current == PermissionMode::WorkspaceWrite && required == PermissionMode::DangerFullAccess)) {
    return prompt_or_deny(tool_name, input, current, required,
                          fmt::format("tool '{}' requires approval to escalate from {} to {}", tool_name,
                                      permission_mode_label(current), permission_mode_label(required)),
                          prompter);
  }
  return PermissionOutcome::deny(fmt::format("tool '{}' requires {} permission; current mode is {}", tool_name,
                                             permission_mode_label(required), permission_mode_label(current)));
}

PermissionOutcome PermissionPolicy::prompt_or_deny(std::string_view tool_name, std::string_view input,
                                                   PermissionMode current, PermissionMode required, std::string reason,
                                                   PermissionPrompter* prompter) const {
  if (prompter == nullptr) return PermissionOutcome::deny(std::move(reason));
  const PermissionRequest request{std::string(tool_name), std::string(input), current, required, reason};
  PermissionPromptDecision decision = prompter->decide(request);
  if (decision.allowed) return PermissionOutcome::allow();
  return PermissionOutcome::deny(std::move(decision.reason));
}

}  // namespace runtime::permissions
