/*
 * Runs the shell commands configured for a tool-use event and folds what they print into one
 * HookRunResult. The three public run methods choose the command list for their event and hand
 * over to run_commands, which builds a single JSON payload and passes it to run_one for each
 * command in order. run_one starts the process with the payload on stdin, has parse_hook_output
 * read the captured stdout, and turns the exit status and that output into an outcome. Only a
 * Continue outcome lets the next command start. Nothing is kept from one run to the next, so the
 * result is all the caller gets besides progress events.
 */
#include "runtime/conversation/hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::hooks {

using runtime::permissions::PermissionOverride;

// The label goes into the payload, HOOK_EVENT and the messages, and is also the key for
// config_.hook_source, so a changed spelling would affect the source lookup as well as the text.
std::string_view hook_event_label(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse: return "PreToolUse";
    case HookEvent::PostToolUse: return "PostToolUse";
    case HookEvent::PostToolUseFailure: return "PostToolUseFailure";
  }
  // Reached only by a value outside the cases above; without it such a value would run off the end
  // of the function, which is undefined behaviour.
  return "PreToolUse";
}

std::string hook_output_truncation_notice() {
  return fmt::format("\n\n[output truncated \u2014 exceeded {} bytes]", kHookOutputCapBytes);
}

// Text that is not JSON is wrapped instead of rejected, so the payload stays well formed: the
// input ls -la becomes an object whose "raw" member is "ls -la".
nlohmann::json parse_tool_input(std::string_view text) {
  if (auto parsed = ::json::parse(text)) return std::move(*parsed);
  return nlohmann::json{{"raw", std::string(text)}};
}

// Carries the input twice: parsed for hooks that read fields, and as the exact text for those that
// need it unchanged.
std::string hook_payload(HookEvent event, std::string_view tool_name, std::string_view tool_input,
                         std::optional<std::string_view> tool_output, bool is_error) {
  nlohmann::json payload = nlohmann::json::object();
  payload["hook_event_name"] = std::string(hook_event_label(event));
  payload["tool_name"] = std::string(tool_name);
  payload["tool_input"] = parse_tool_input(tool_input);
  payload["tool_input_json"] = std::string(tool_input);
  // A failure payload has tool_error and no tool_output key. The other events always have
  // tool_output, which is null for PreToolUse because the tool has not run yet.
  if (event == HookEvent::PostToolUseFailure) {
    payload["tool_error"] = std::string(tool_output.value_or(""));
    payload["tool_result_is_error"] = true;
  } else {
    if (event == HookEvent::PostToolUse && tool_output) {
      payload["tool_output"] = std::string(*tool_output);
    } else {
      payload["tool_output"] = nullptr;
    }
    // is_error counts only for PostToolUse; a PreToolUse payload says false whatever was passed.
    payload["tool_result_is_error"] = event == HookEvent::PostToolUse && is_error;
  }
  return ::json::dump(payload);
}

// Makes a one-line preview of at most 160 source characters, not bytes. An escape counts as the
// one character it replaces, so the result can be longer than 160. Empty or all-whitespace text
// gives no value, which lets the caller choose a placeholder.
std::optional<std::string> bounded_hook_preview(std::string_view text) {
  constexpr std::size_t kLimit = 160;
  const std::string_view trimmed = support::text::trim_unicode_ws(text);
  if (trimmed.empty()) return std::nullopt;
  std::string out;
  std::string_view rest = trimmed;
  std::size_t count = 0;
  while (!rest.empty() && count < kLimit) {
    const auto decoded = support::text::decode_utf8(rest);
    const char32_t c = decoded.scalar.value_or(support::text::kReplacementChar);
    rest.remove_prefix(decoded.length);
    ++count;
    if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      support::text::append_utf8(out, c);
    }
  }
  // The ellipsis means that input was left over: a text of exactly 160 characters gets none, one
  // of 161 does.
  if (!rest.empty()) out += "\u2026";
  return out;
}

std::string format_invalid_hook_output(HookEvent event, std::string_view tool_name, std::string_view command,
                                       std::string_view detail, std::string_view stdout_text,
                                       std::string_view stderr_text) {
  // The command and both streams pass through the preview, so none of the three can break the
  // record over several lines.
  return fmt::format("hook_invalid_json: phase={} tool={} command={} detail={} stdout_preview={} stderr_preview={}",
                     hook_event_label(event), tool_name, bounded_hook_preview(command).value_or("<empty>"), detail,
                     bounded_hook_preview(stdout_text).value_or("<empty>"),
                     bounded_hook_preview(stderr_text).value_or("<empty>"));
}

namespace {

// Expects a value that is not an object, since parse_hook_output handles objects first; that is
// why the last return can stand for arrays.
std::string_view json_kind(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return "array";
}

// The match is exact and case-sensitive. Another string, such as "Allow", or a value that is not a
// string gives no override.
std::optional<PermissionOverride> permission_decision(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "allow") return PermissionOverride::Allow;
  if (text == "deny") return PermissionOverride::Deny;
  if (text == "ask") return PermissionOverride::Ask;
  return std::nullopt;
}

}  // namespace

// Treats stdout in one of three ways. A JSON object is read for directives; other valid JSON, or
// broken text that looks like JSON, becomes a diagnostic message; anything else is a plain
// message. So done is passed on as it is, while 42 parses as a number and yields the diagnostic.
// Bad output is not an outcome in itself: run_one decides that from the exit status.
ParsedHookOutput parse_hook_output(HookEvent event, std::string_view tool_name, std::string_view command,
                                   std::string_view stdout_text, std::string_view stderr_text) {
  ParsedHookOutput parsed;
  // Leaves messages empty, which run_one relies on to know that it must supply its own text for a
  // denial or failure.
  if (stdout_text.empty()) return parsed;
  auto value = ::json::parse(stdout_text);
  if (value && value->is_object()) {
    const nlohmann::json& obj = *value;
    auto member = [&](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
      auto it = o.find(key);
      return it == o.end() ? nullptr : &*it;
    };
    // Messages are collected in a fixed order: systemMessage, reason, then additionalContext.
    // Members of the wrong type are skipped without a diagnostic.
    if (const auto* v = member(obj, "systemMessage"); v && v->is_string()) parsed.messages.push_back(v->get<std::string>());
    if (const auto* v = member(obj, "reason"); v && v->is_string()) parsed.messages.push_back(v->get<std::string>());
    // Only the boolean false asks to stop; true or the string "false" has no effect.
    if (const auto* v = member(obj, "continue"); v && v->is_boolean() && !v->get<bool>()) parsed.stop_requested = true;
    if (const auto* v = member(obj, "decision"); v && v->is_string() && v->get_ref<const std::string&>() == "block") {
      parsed.stop_requested = true;
    }
    if (const auto* specific = member(obj, "hookSpecificOutput"); specific && specific->is_object()) {
      if (const auto* v = member(*specific, "additionalContext"); v && v->is_string()) {
        parsed.messages.push_back(v->get<std::string>());
      }
      if (const auto* v = member(*specific, "permissionDecision")) parsed.permission_override = permission_decision(*v);
      if (const auto* v = member(*specific, "permissionDecisionReason"); v && v->is_string()) {
        parsed.permission_reason = v->get<std::string>();
      }
      // Turned back into text because tool input is handled as a string here, as in the tool_input
      // parameter.
      if (const auto* v = member(*specific, "updatedInput")) parsed.updated_input = ::json::dump(*v);
    }
    // An object without message text is shown raw, so {"continue": false} becomes its own message.
    // As a result, a denial requested through JSON always has at least one message and needs no
    // fallback in run_one.
    if (parsed.messages.empty()) parsed.messages.emplace_back(stdout_text);
    return parsed;
  }
  if (value) {
    parsed.messages.push_back(format_invalid_hook_output(
        event, tool_name, command, fmt::format("expected top-level JSON object, got {}", json_kind(*value)),
        stdout_text, stderr_text));
    return parsed;
  }
  // The first character decides whether broken JSON was meant: {oops gets the diagnostic, while a
  // log line starting with a letter is kept as plain text.
  if (stdout_text.front() == '{' || stdout_text.front() == '[') {
    parsed.messages.push_back(
        format_invalid_hook_output(event, tool_name, command, value.error().text(), stdout_text, stderr_text));
    return parsed;
  }
  parsed.messages.emplace_back(stdout_text);
  return parsed;
}

// Messages add up, while each other field is overwritten only when the newer command set it. If
// one command says allow and the next says deny, deny stands; if the next says nothing, allow
// stays. stop_requested is not carried over because run_one has already turned it into an outcome.
void merge_parsed_hook_output(HookRunResult& result, const ParsedHookOutput& parsed) {
  result.messages.insert(result.messages.end(), parsed.messages.begin(), parsed.messages.end());
  if (parsed.permission_override) result.permission_override = parsed.permission_override;
  if (parsed.permission_reason) result.permission_reason = parsed.permission_reason;
  if (parsed.updated_input) result.updated_input = parsed.updated_input;
}

namespace {

// Every value but Continue ends the command list and sets its own flag in the result: denied,
// failed or cancelled.
enum class Outcome { Continue, Deny, Fail, Cancel };

struct CommandOutcome {
  Outcome outcome = Outcome::Continue;
  ParsedHookOutput parsed;
};

// The texts that name a command; a plugin's command names its plugin first.
struct HookTexts {
  std::string_view event;
  std::string_view tool;
  std::string_view command;
  // This reference and the views above borrow from the caller; source is a local of one loop pass
  // in run_commands, so an instance must not outlive that pass.
  const std::optional<std::string>& source;

  std::string deny() const {
    if (source) return fmt::format("Velloq plugin `{}` {} hook denied tool `{}`", *source, event, tool);
    return fmt::format("{} hook denied tool `{}`", event, tool);
  }
  std::string signal() const {
    if (source) {
      return fmt::format("Velloq plugin `{}` {} hook `{}` terminated by signal while handling `{}`", *source, event,
                         command, tool);
    }
    return fmt::format("{} hook `{}` terminated by signal while handling `{}`", event, command, tool);
  }
  std::string status(int code) const {
    if (source) return fmt::format("Velloq plugin `{}` {} hook `{}` exited with status {}", *source, event, command, code);
    return fmt::format("Hook `{}` exited with status {}", command, code);
  }
  std::string cancel() const {
    if (source) {
      return fmt::format("Velloq plugin `{}` {} hook `{}` cancelled while handling `{}`", *source, event, command, tool);
    }
    return fmt::format("{} hook `{}` cancelled while handling `{}`", event, command, tool);
  }
  std::string timed_out(std::uint64_t timeout_ms) const {
    if (source) {
      return fmt::format("Velloq plugin `{}` {} hook `{}` timed out after {} ms while handling `{}`", *source, event,
                         command, timeout_ms, tool);
    }
    return fmt::format("{} hook `{}` timed out after {} ms while handling `{}`", event, command, timeout_ms, tool);
  }
  std::string start_failure(std::string_view error) const {
    if (source) {
      return fmt::format("Velloq plugin `{}` {} hook `{}` failed to start for `{}`: {}", *source, event, command, tool,
                         error);
    }
    return fmt::format("{} hook `{}` failed to start for `{}`: {}", event, command, tool, error);
  }
};

// The limit is in bytes, and a character that would cross it is dropped whole: with one byte of
// room left, a three-byte character is not added. Operating systems bound the size of a process
// environment, so a very large value could keep the hook from starting.
std::string capped_env_value(std::string_view text) {
  if (text.size() <= kHookEnvValueLimit) return std::string(text);
  // Cut at a scalar boundary at or below the limit.
  std::size_t cut = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t len = support::text::decode_utf8(rest).length;
    if (cut + len > kHookEnvValueLimit) break;
    cut += len;
    rest.remove_prefix(len);
  }
  return std::string(text.substr(0, cut));
}

// The captured bytes as trimmed text; a capped stream ends with the notice.
std::string captured_text(const std::string& bytes, bool truncated) {
  std::string text = support::text::to_utf8_lossy(bytes);
  if (truncated) {
    // The cut may have split a character: drop what the lossy decoding made of it.
    if (text.ends_with("\uFFFD")) text.resize(text.size() - 3);
    // The notice is added on top of the capped bytes. A JSON object cut this way no longer parses,
    // so its directives are lost and parse_hook_output reports invalid output.
    text += hook_output_truncation_notice();
  }
  // Trimming makes whitespace-only output count as no output, and lets the first-character test in
  // parse_hook_output see a brace that followed blank lines.
  return std::string(support::text::trim_unicode_ws(text));
}

// Status 0 means Continue unless the output asked to stop, and status 2 means Deny. A failed
// start, a time-out, a signal or any other status means Fail.
CommandOutcome run_one(HookEvent event, const std::string& command, std::string_view tool_name,
                       std::string_view tool_input, std::optional<std::string_view> tool_output, bool is_error,
                       const std::string& payload, const HookAbortSignal* abort, std::uint64_t timeout_ms,
                       const HookTexts& texts, const std::filesystem::path& cwd) {
  auto cmd = support::process::Command::shell(command);
  if (!cwd.empty()) cmd.cwd = cwd;
  // No terminal: a hook that would ask on /dev/tty fails instead of reading
  // the user's keys under the REPL.
  cmd.without_terminal();
  cmd.set_env("HOOK_EVENT", std::string(hook_event_label(event)));
  cmd.set_env("HOOK_TOOL_NAME", std::string(tool_name));
  // May be shortened; the complete input is in the payload on stdin.
  cmd.set_env("HOOK_TOOL_INPUT", capped_env_value(tool_input));
  cmd.set_env("HOOK_TOOL_IS_ERROR", is_error ? "1" : "0");
  // Removed, not just left unset, so that a variable of this name in the engine's own environment
  // is not taken for tool output.
  if (event == HookEvent::PreToolUse) {
    cmd.unset_env("HOOK_TOOL_OUTPUT");
  } else {
    cmd.set_env("HOOK_TOOL_OUTPUT", capped_env_value(tool_output.value_or("")));
  }

  support::process::RunOptions options;
  options.stdin_data = payload;
  // Without a signal, only the deadline can cut a running hook short.
  if (abort != nullptr) options.abort = *abort;
  // An abort or the time-out is a forced kill of the hook's whole process group.
  options.kill_grace = std::chrono::milliseconds(0);
  // Beyond a year no hook is waited for anyway; the clamp keeps the clock in range.
  constexpr std::uint64_t kYearMs = 365ULL * 24 * 3600 * 1000;
  options.deadline = support::process::Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kYearMs));
  options.max_capture_bytes = kHookOutputCapBytes;
  options.output_grace_after_exit = kHookOutputGrace;

  CommandOutcome out;
  auto ran = support::process::run(cmd, options);
  if (!ran) {
    out.outcome = Outcome::Fail;
    out.parsed.messages.push_back(texts.start_failure(ran.error().message));
    return out;
  }
  // Tested before the time-out, so cancellation wins if both are set. The output is dropped and
  // parsed stays empty; run_commands adds the message.
  if (ran->aborted) {
    out.outcome = Outcome::Cancel;
    return out;
  }
  if (ran->timed_out) {
    out.outcome = Outcome::Fail;
    // Replaces whatever the hook printed before the deadline, and names the configured time-out,
    // not the clamped one.
    out.parsed.messages.push_back(texts.timed_out(timeout_ms));
    return out;
  }
  const std::string stdout_text = captured_text(ran->stdout_bytes, ran->stdout_truncated);
  const std::string stderr_text = captured_text(ran->stderr_bytes, ran->stderr_truncated);
  // Parsed whatever the exit status, so messages, a permission decision or updated input from a
  // denying or failing hook still reach the result.
  out.parsed = parse_hook_output(event, tool_name, command, stdout_text, stderr_text);

  const auto& status = ran->status;
  // code is empty when a signal ended the process. An empty optional equals neither 0 nor 2, so
  // that case falls through to the third branch.
  if (status.code == 0) {
    out.outcome = out.parsed.stop_requested ? Outcome::Deny : Outcome::Continue;
  } else if (status.code == 2) {
    out.outcome = Outcome::Deny;
    if (out.parsed.messages.empty()) out.parsed.messages.push_back(texts.deny());
  } else if (!status.code) {
    out.outcome = Outcome::Fail;
    if (out.parsed.messages.empty()) out.parsed.messages.push_back(texts.signal());
  } else {
    out.outcome = Outcome::Fail;
    if (out.parsed.messages.empty()) {
      // The one place where stderr reaches a message for an ordinary exit: status 1 with boom on
      // stderr and nothing on stdout ends in "exited with status 1: boom".
      std::string text = texts.status(*status.code);
      if (!stderr_text.empty()) text += ": " + stderr_text;
      out.parsed.messages.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace

HookRunResult HookRunner::run_commands(HookEvent event, const std::vector<std::string>& commands,
                                       std::string_view tool_name, std::string_view tool_input,
                                       std::optional<std::string_view> tool_output, bool is_error,
                                       const HookAbortSignal* abort, HookProgressReporter* reporter,
                                       const std::filesystem::path& cwd) const {
  HookRunResult result;
  // Comes before the abort check, so an event without hooks is not reported as cancelled even when
  // the signal is already set.
  if (commands.empty()) return result;
  const std::string_view label = hook_event_label(event);
  // Covers an abort that came before the first command; later ones are noticed by run_one through
  // the process options.
  if (abort != nullptr && abort->is_aborted()) {
    result.messages.push_back(fmt::format("{} hook cancelled before execution", label));
    result.cancelled = true;
    return result;
  }
  // Built once, so every command sees the original input. Updated input from an earlier command is
  // not passed to the next; it only ends up in the result.
  const std::string payload = hook_payload(event, tool_name, tool_input, tool_output, is_error);
  for (const auto& command : commands) {
    // Looked up for each command, because plugin commands and others can share a list and their
    // messages differ.
    const std::optional<std::string> source = config_.hook_source(label, command);
    const HookTexts texts{label, tool_name, command, source};
    // Each Started report is followed by exactly one closing report, sent before the outcome is
    // merged into the result.
    auto report = [&](HookProgressKind kind) {
      if (reporter != nullptr) reporter->on_event(HookProgressEvent{kind, event, source, std::string(tool_name), command});
    };
    report(HookProgressKind::Started);
    CommandOutcome out = run_one(event, command, tool_name, tool_input, tool_output, is_error, payload, abort,
                                 config_.timeout_ms().value_or(kDefaultHookTimeoutMs), texts, cwd);
    switch (out.outcome) {
      case Outcome::Continue:
        report(HookProgressKind::Completed);
        merge_parsed_hook_output(result, out.parsed);
        continue;
      case Outcome::Deny:
        report(HookProgressKind::Denied);
        // Merged before returning, so the reason for the denial is kept. With commands A, B and C
        // where B exits with 2, the result holds the messages of A and then B, and C is never
        // started.
        merge_parsed_hook_output(result, out.parsed);
        result.denied = true;
        return result;
      case Outcome::Fail:
        report(HookProgressKind::Failed);
        merge_parsed_hook_output(result, out.parsed);
        result.failed = true;
        return result;
      case Outcome::Cancel:
        report(HookProgressKind::Cancelled);
        // There is no parsed output to merge here; messages from commands that finished earlier
        // stay in the result.
        result.messages.push_back(texts.cancel());
        result.cancelled = true;
        return result;
    }
  }
  return result;
}

// The tool has not run, so there is no output and no error to pass on.
HookRunResult HookRunner::run_pre_tool_use_with_context(std::string_view tool_name, std::string_view tool_input,
                                                        const HookAbortSignal* abort, HookProgressReporter* reporter,
                                                        const std::filesystem::path& cwd) const {
  return run_commands(HookEvent::PreToolUse, config_.pre_tool_use(), tool_name, tool_input, std::nullopt, false, abort,
                      reporter, cwd);
}

// is_error is handed through, so a hook on this event can still be told that the result was an
// error.
HookRunResult HookRunner::run_post_tool_use_with_context(std::string_view tool_name, std::string_view tool_input,
                                                         std::string_view tool_output, bool is_error,
                                                         const HookAbortSignal* abort,
                                                         HookProgressReporter* reporter,
                                                         const std::filesystem::path& cwd) const {
  return run_commands(HookEvent::PostToolUse, config_.post_tool_use(), tool_name, tool_input, tool_output, is_error,
                      abort, reporter, cwd);
}

// The error text takes the place of the output, and the fixed true makes HOOK_TOOL_IS_ERROR "1",
// in line with the payload.
HookRunResult HookRunner::run_post_tool_use_failure_with_context(std::string_view tool_name,
                                                                 std::string_view tool_input,
                                                                 std::string_view tool_error,
                                                                 const HookAbortSignal* abort,
                                                                 HookProgressReporter* reporter,
                                                                 const std::filesystem::path& cwd) const {
  return run_commands(HookEvent::PostToolUseFailure, config_.post_tool_use_failure(), tool_name, tool_input,
                      tool_error, true, abort, reporter, cwd);
}

}  // namespace runtime::hooks
