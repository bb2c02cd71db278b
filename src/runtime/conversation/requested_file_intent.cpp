/*
 * Turns a request's words into sets of wanted names, script kinds and extensions, then judges
 * paths against those sets. UserRequestIntent::analyze lower-cases the request before matching,
 * and the path checks lower-case the path's name or extension too, so both sides compare equal
 * whatever their case. The draft-or-deliverable decision and the search through tool results both
 * rest on these checks. The pattern and keyword tables are built on first use and then only read.
 */
#include "runtime/conversation/requested_file_intent.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/text.h"

namespace runtime::file_intent {
namespace {

using support::text::is_valid_utf8;
using support::text::to_ascii_lower;
using support::text::trim_unicode_ws;

// Unicode lower-casing, as a request may be written in any script.
std::string unicode_lower(std::string_view text) { return support::text::to_unicode_lower(text); }

// One compiled pattern: UTF mode with Unicode \s and \d. A pattern that does
// not compile matches nothing.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so the source needs no terminating null. On failure
    // pcre2_compile returns null, which leaves code_ empty for for_each_match to test.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr));
  }

  bool search(std::string_view subject) const {
    bool found = false;
    for_each_match(subject, [&](std::string_view) {
      found = true;
      return false;
    });
    return found;
  }

  // Calls `fn` with the first group (or the whole match) of every
  // non-overlapping match until it returns false.
  template <typename Fn>
  void for_each_match(std::string_view subject, Fn&& fn) const {
    if (!code_) return;
    // Match data is created per call, so a shared const Pattern keeps no search state, and the
    // guard frees it on each return path.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    PCRE2_SIZE start = 0;
    // The bound is inclusive so that an empty match at the very end is still found; each round
    // moves start forward, which ends the loop.
    while (start <= subject.size()) {
      const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                                 0, data.get(), nullptr);
      // Negative codes cover both "no match" and errors, such as a subject that is not valid
      // UTF-8, so an error simply ends the search.
      if (rc < 0) return;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      // rc is one more than the highest group that was set. Above 1, group 1 exists but may itself
      // be unset, and the hit then stays empty.
      const int group = rc > 1 ? 1 : 0;
      std::string_view hit;
      if (ov[2 * group] != PCRE2_UNSET) hit = subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
      if (!fn(hit)) return;
      // The next search starts from the end of the whole match, not of the group, so matches
      // cannot overlap.
      if (ov[1] > ov[0]) {
        start = ov[1];
      } else {
        // An empty match: step over one whole character.
        start = ov[1] + std::max<std::size_t>(1, support::text::decode_utf8(subject.substr(ov[1])).length);
      }
    }
  }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  // Sole ownership makes a Pattern movable but not copyable, which is enough for the vector that
  // compile fills.
  std::unique_ptr<pcre2_code, Free> code_;
};

std::vector<Pattern> compile(std::initializer_list<std::string_view> sources) {
  std::vector<Pattern> out;
  out.reserve(sources.size());
  for (auto source : sources) out.emplace_back(source);
  return out;
}

// Group 1 is the name and must directly follow the verb: "create report.md" gives "report.md",
// while "create a report.md" gives nothing here. The Chinese verbs need no space before the name.
// Patterns are matched against lower-cased text, so the verbs must be lower case.
const std::vector<Pattern>& file_name_patterns() {
  static const std::vector<Pattern> patterns = compile({
      "创建?\\s*([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "写一个\\s*([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "生成\\s*([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "新建\\s*([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "create\\s+([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "write\\s+([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
      "add\\s+([a-zA-Z0-9_-]+\\.[a-zA-Z0-9]+)",
  });
  return patterns;
}

// The word needs a separator before it and a dot or the end of the name after it:
// "report_final.md" and "report-final" match, "final.md" does not.
const std::vector<Pattern>& deliverable_name_patterns() {
  static const std::vector<Pattern> patterns =
      compile({"[_-]final\\.", "[_-]result\\.", "[_-]output\\.", "[_-]completed\\.", "[_-]done\\.", "[_-]final$",
               "[_-]result$", "[_-]output$", "[_-]completed$", "[_-]done$"});
  return patterns;
}

// The step and phase forms need a digit, so "step2_load.py" matches and "step_notes.md" does not.
const std::vector<Pattern>& draft_name_patterns() {
  static const std::vector<Pattern> patterns = compile(
      {"^temp[_-]",    "^tmp[_-]",    "^temporary[_-]", "^draft[_-]",      "^wip[_-]",     "^scratch[_-]",
       "^proto[_-]",   "^poc[_-]",    "^step[_-]?\\d+", "^phase[_-]?\\d+", "[_-]draft\\.", "[_-]wip\\.",
       "[_-]temp\\.", "[_-]tmp\\.", "[_-]backup\\.",  "[_-]bak\\.",      "[_-]old\\.",   "[_-]draft$",
       "[_-]wip$",     "[_-]temp$",   "[_-]tmp$",       "[_-]backup$",     "[_-]bak$",     "[_-]old$"});
  return patterns;
}

// The label is what goes into the request's set; the keywords are looked up as plain substrings of
// the lower-cased request, so they must be lower case. The views point at string literals, which
// outlive the table.
struct KeywordRow {
  std::string_view label;
  std::vector<std::string_view> keywords;
};

// A request can hit several rows: "python script" records both "python" and "script". Labels must
// stay in step with script_kind_for_extension and with the "script" test in is_requested_file.
const std::vector<KeywordRow>& script_kind_rows() {
  static const std::vector<KeywordRow> rows = {
      {"python", {"python", "py"}},
      {"shell", {"shell", "sh", "bash"}},
      {"script", {"脚本", "script"}},
      {"utility", {"工具", "utility", "util", "helper"}},
      {"typescript", {"typescript", "ts"}},
      {"javascript", {"javascript", "js"}},
      {"rust", {"rust", "rs"}},
      {"go", {"go", "golang"}},
  };
  return rows;
}

// Labels carry the leading dot because is_requested_deliverable_path looks extensions up in that
// form.
const std::vector<KeywordRow>& extension_rows() {
  static const std::vector<KeywordRow> rows = {
      {".pdf", {"pdf"}},
      {".docx", {"docx", "word"}},
      {".pptx", {"pptx", "powerpoint", "slides", "deck", "幻灯片", "演示文稿"}},
      {".xlsx", {"xlsx", "excel", "execl", "spreadsheet", "表格"}},
      {".csv", {"csv"}},
      {".json", {"json"}},
      {".html", {"html", "webpage", "website", "网页"}},
      {".md", {"markdown", "md"}},
      {".png", {"png", "image", "picture", "photo", "图片", "图像"}},
      {".jpg", {"jpg", "jpeg"}},
  };
  return rows;
}

// Expects a lower-case extension without its dot and returns a label spelled as in
// script_kind_rows.
std::optional<std::string_view> script_kind_for_extension(std::string_view ext) {
  if (ext == "py") return "python";
  if (ext == "sh" || ext == "bash" || ext == "zsh") return "shell";
  if (ext == "ts" || ext == "tsx") return "typescript";
  if (ext == "js" || ext == "jsx") return "javascript";
  if (ext == "rs") return "rust";
  if (ext == "go") return "go";
  return std::nullopt;
}

// The inner text of a comment line for one opener, or none when the line is
// not such a comment.
std::optional<std::string_view> comment_inner(std::string_view line, std::string_view opener) {
  if (!line.starts_with(opener)) return std::nullopt;
  if (opener != "<!--") return line.substr(opener.size());
  if (!line.ends_with("-->")) return std::nullopt;
  // Opener and closer can overlap, as in "<!-->" with its 5 characters; without this check the
  // subtraction below would wrap around.
  if (line.size() < 7) return std::string_view{};
  // Drops 4 characters in front and 3 behind: "<!-- @draft -->" has 15, so 8 remain, " @draft ".
  return line.substr(4, line.size() - 7);
}

// The earliest marked line decides, and within one line "@final" is tested before "@draft". The
// marker may stand anywhere in the comment's text, in any case.
std::optional<FileIntent> marker_intent(std::string_view content) {
  std::size_t pos = 0;
  for (int n = 0; n < 10 && pos <= content.size(); ++n) {
    const std::size_t end = content.find('\n', pos);
    std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_ws(line);
    for (std::string_view opener : {"#", "//", "--", ";", "<!--"}) {
      const auto inner = comment_inner(trimmed, opener);
      if (!inner) continue;
      const std::string lowered = unicode_lower(trim_unicode_ws(*inner));
      if (lowered.find("@final") != std::string::npos) return FileIntent::Deliverable;
      if (lowered.find("@draft") != std::string::npos) return FileIntent::Draft;
    }
    // Without this break, npos + 1 would wrap to 0 and the first line would be scanned again.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

bool any_match(const std::vector<Pattern>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (p.search(text)) return true;
  return false;
}

// The slash before the dot matters: "a/.drafts/x.md" matches, "my.drafts/x.md" does not. Only
// forward slashes are recognised, so the caller converts backslashes first.
bool is_drafts_path(std::string_view path) {
  return path.starts_with(".drafts/") || path.find("/.drafts/") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    // Empty and "." segments are passed over, so "a/b/./" still names "b".
    if (!segment.empty() && segment != ".") last = segment;
    pos = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  // A name that is not valid UTF-8 becomes an empty string, not none; path_extension then finds no
  // dot in it and returns none.
  if (!is_valid_utf8(*last)) return std::string{};
  return std::string(*last);
}

std::optional<std::string> path_extension(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // ".gitignore" has no extension, "a.tar.gz" has "gz", and a name ending in a dot has an empty
  // one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// For "Create Report.md as PDF" this records the file "report.md" and the extensions ".md" and
// ".pdf", but no script kind.
UserRequestIntent UserRequestIntent::analyze(std::string_view text) {
  UserRequestIntent intent;
  const std::string lowered = unicode_lower(text);
  for (const auto& pattern : file_name_patterns()) {
    pattern.for_each_match(lowered, [&](std::string_view name) {
      intent.requested_files.emplace(name);
      // Returning true keeps the scan going, so every named file is collected; the set absorbs
      // repeats.
      return true;
    });
  }
  auto contains_any = [&](const KeywordRow& row) {
    for (auto keyword : row.keywords)
      if (lowered.find(keyword) != std::string::npos) return true;
    return false;
  };
  for (const auto& row : script_kind_rows())
    if (contains_any(row)) intent.requested_script_kinds.emplace(row.label);
  for (const auto& row : extension_rows())
    if (contains_any(row)) intent.requested_extensions.emplace(row.label);
  return intent;
}

bool UserRequestIntent::is_requested_file(std::string_view path) const {
  const std::string name = unicode_lower(path_file_name(path).value_or(""));
  if (requested_files.contains(name)) return true;
  const auto ext = path_extension(path);
  if (!ext) return false;
  const auto kind = script_kind_for_extension(unicode_lower(*ext));
  if (!kind) return false;
  // "script" stands for every kind the extension table knows, so a request for just a script
  // accepts "run.sh" as well as "run.py".
  return requested_script_kinds.contains(std::string(*kind)) || requested_script_kinds.contains("script");
}

// Wider than is_requested_file: with ".pdf" requested, "out/Report.PDF" counts even though no file
// was named.
bool UserRequestIntent::is_requested_deliverable_path(std::string_view path) const {
  if (is_requested_file(path)) return true;
  const auto ext = path_extension(path);
  return ext && requested_extensions.contains(fmt::format(".{}", unicode_lower(*ext)));
}

// The order of the tests is the rule: "report_final.tmp" is a deliverable because its name is
// tested before its extension, and "temp_result.md" because deliverable names come before draft
// names. A null intent skips the request test, and a file that nothing matches is a deliverable.
FileIntent detect_file_intent(std::string_view path, std::string_view content, const UserRequestIntent* intent) {
  if (auto marked = marker_intent(content)) return *marked;
  if (intent != nullptr && intent->is_requested_file(path)) return FileIntent::Deliverable;
  const std::string name = unicode_lower(path_file_name(path).value_or(""));
  if (any_match(deliverable_name_patterns(), name)) return FileIntent::Deliverable;
  if (any_match(draft_name_patterns(), name)) return FileIntent::Draft;
  if (const auto ext = path_extension(path)) {
    const std::string dotted = fmt::format(".{}", unicode_lower(*ext));
    for (std::string_view draft_ext : {".tmp", ".bak", ".log", ".temp", ".cache", ".backup"})
      if (dotted == draft_ext) return FileIntent::Draft;
  }
  return FileIntent::Deliverable;
}

// Searches depth first and stops at the first hit. Strings count only as direct values of a
// path-like key, which is compared in lower case.
bool json_contains_requested_deliverable_path(const nlohmann::json& value, const UserRequestIntent& intent) {
  if (value.is_object()) {
    for (const auto& [raw_key, member] : value.items()) {
      const std::string key = to_ascii_lower(raw_key);
      const bool path_like = key.find("path") != std::string::npos || key == "file" || key == "filename";
      if (path_like && member.is_string()) {
        std::string text = member.get<std::string>();
        // Backslashes become slashes so that the drafts test and the splitting into components see
        // the same separators.
        for (char& c : text)
          if (c == '\\') c = '/';
        if (!is_drafts_path(text) && intent.is_requested_deliverable_path(text)) return true;
      }
      // Skipped so that file text or command output held in these members cannot pass for a
      // delivered path.
      if (key == "content" || key == "stdout" || key == "stderr") continue;
      if (json_contains_requested_deliverable_path(member, intent)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (json_contains_requested_deliverable_path(element, intent)) return true;
  }
  return false;
}

bool tool_results_include_requested_deliverable(const std::vector<session::ConversationMessage>& messages,
                                                const UserRequestIntent& intent) {
  for (const auto& message : messages) {
    for (const auto& block : message.blocks) {
      const auto* result = std::get_if<session::ToolResultBlock>(&block);
      if (result == nullptr || result->is_error) continue;
      // Output that does not parse as JSON is passed over, and the search goes on with the next
      // block.
      auto parsed = ::json::parse(result->output);
      if (parsed && json_contains_requested_deliverable_path(*parsed, intent)) return true;
    }
  }
  return false;
}

}  // namespace runtime::file_intent
