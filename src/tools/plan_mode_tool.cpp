/*
 * Sets the worktree-local permissions.defaultMode to "plan" and later puts the earlier value back.
 * The two run functions and the two queries start from load_context, which reads the settings file
 * and the state file afresh, so nothing is cached between calls. Whether the mode is "plan" and
 * whether a state file exists together decide the case. Entering writes the state before the
 * settings, and leaving writes the settings before it removes the state, so a failure between the
 * two steps leaves a state file that a later call can recognise.
 */
#include "tools/plan_mode_tool.h"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "runtime/config/config.h"
#include "runtime/session/fs_backend.h"
#include "support/text.h"
#include "tools/config_tool.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

const KeyPath kModePath{"permissions", "defaultMode"};

// The record is read through this table, but run_enter_plan_mode writes it key by key, so the
// field names here and the keys there must stay the same.
struct PlanModeState {
  bool had_local_override = false;
  std::optional<nlohmann::json> previous_local_mode;  // null reads as absent
  static const json::Table<PlanModeState>& json_table() {
    static const json::Table<PlanModeState> t{
        "PlanModeState", json::field("hadLocalOverride", &PlanModeState::had_local_override, json::boolean),
        json::field("previousLocalMode", &PlanModeState::previous_local_mode, json::any)};
    return t;
  }
};

// Tells "no state" from "unreadable state": a missing or blank file gives nullopt, while another
// read error or a malformed record is an error. Callers then stop before they change either file.
std::expected<std::optional<PlanModeState>, std::string> read_state(const std::filesystem::path& path) {
  const runtime::fs_backend::StdFsBackend fs;
  auto text = runtime::fs_backend::read_small_text(fs, path.string());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  }
  if (support::text::trim_unicode_ws(*text).empty()) return std::nullopt;
  auto state = json::from_text<PlanModeState>(*text);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(*state);
}

struct Context {
  // Every file below is opened beneath it: a link in .orvane/velloq that
  // leads out of the workspace makes the tool fail, never write outside.
  std::filesystem::path workspace;
  std::filesystem::path settings_path;
  std::filesystem::path state_path;
  nlohmann::json settings;
  std::optional<nlohmann::json> current_mode;
  bool plan_active = false;
  std::optional<PlanModeState> state;
};

std::expected<Context, std::string> load_context(const std::filesystem::path& workspace) {
  Context c;
  auto settings_path = config_file_for_scope(ConfigScope::Local, workspace);
  if (!settings_path) return std::unexpected(std::move(settings_path.error()));
  c.settings_path = std::move(*settings_path);
  // The root for later writes is derived from the settings path, not taken from the argument, so
  // it matches the file that is written.
  c.workspace = workspace_of_local_settings(c.settings_path);
  auto state_path = plan_mode_state_file(workspace);
  if (!state_path) return std::unexpected(std::move(state_path.error()));
  c.state_path = std::move(*state_path);
  auto settings = read_json_object(c.settings_path);
  if (!settings) return std::unexpected(std::move(settings.error()));
  c.settings = std::move(*settings);
  c.current_mode = get_nested_value(c.settings, kModePath);
  // A missing key, a value that is not a string and another mode name all count as not active.
  c.plan_active = c.current_mode && c.current_mode->is_string() && c.current_mode->get_ref<const std::string&>() == "plan";
  auto state = read_state(c.state_path);
  if (!state) return std::unexpected(std::move(state.error()));
  c.state = std::move(*state);
  return c;
}

// The plan-mode switch is velq's own edit of the local settings: a
// workspace the user trusted stays trusted through it.
std::expected<void, std::string> write_settings_keeping_trust(const Context& c) {
  // The callback writes c.settings as it stands at that moment, so the new mode must be set in it
  // before this call.
  return runtime::config::ConfigLoader::default_for(c.workspace).write_keeping_trust(
      [&] { return write_json_object(c.settings_path, c.settings, c.workspace); });
}

// Keeps the key in the output with a JSON null when there is no value, instead of dropping it.
nlohmann::ordered_json value_or_null(const std::optional<nlohmann::json>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Builds the result of the calls that did not fail, including those that changed nothing: success
// stays true and `changed` tells the two apart. Failures leave earlier as error text.
ToolResult plan_output(const Context& c, std::string_view operation, bool changed, bool active, bool managed,
                       std::string_view message, const std::optional<nlohmann::json>& previous,
                       const std::optional<nlohmann::json>& current) {
  nlohmann::ordered_json out;
  out["success"] = true;
  out["operation"] = operation;
  out["changed"] = changed;
  out["active"] = active;
  out["managed"] = managed;
  out["message"] = message;
  out["settingsPath"] = c.settings_path.string();
  out["statePath"] = c.state_path.string();
  out["previousLocalMode"] = value_or_null(previous);
  out["currentLocalMode"] = value_or_null(current);
  return to_pretty_json(out);
}

}  // namespace

std::expected<std::filesystem::path, std::string> plan_mode_state_file(const std::filesystem::path& workspace) {
  auto settings = config_file_for_scope(ConfigScope::Local, workspace);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->has_parent_path()) return std::unexpected(std::string("settings.local.json has no parent directory"));
  return settings->parent_path() / "tool-state" / "plan-mode.json";
}

ToolResult run_enter_plan_mode(const std::filesystem::path& workspace) {
  auto loaded = load_context(workspace);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Context& c = *loaded;
  // Plan mode without a state file was set by other means. Recording state here would make a later
  // exit treat that setting as its own to undo.
  if (c.plan_active && !c.state) {
    return plan_output(c, "enter", false, true, false,
                       "Worktree-local plan mode is already enabled outside EnterPlanMode; leaving it unchanged.",
                       std::nullopt, c.current_mode);
  }
  // A repeated enter must not write the state again: it would record "plan" as the previous mode
  // and lose the value to restore.
  if (c.plan_active && c.state) {
    return plan_output(c, "enter", false, true, true, "Plan mode override is already active for this worktree.",
                       c.state->previous_local_mode, c.current_mode);
  }
  // State beside a mode other than "plan" is left from an earlier override. It is dropped so that
  // the record below describes the present setting.
  if (c.state) {
    if (auto cleared = remove_file_beneath(c.state_path, c.workspace); !cleared)
      return std::unexpected(std::move(cleared.error()));
  }
  nlohmann::ordered_json state;
  // A local mode of "read-only" is stored as true and "read-only"; with no local mode the pair is
  // false and null, which tells the exit to delete the key.
  state["hadLocalOverride"] = c.current_mode.has_value();
  state["previousLocalMode"] = value_or_null(c.current_mode);
  auto state_text = to_pretty_json(state);
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  // The state must reach the disk first. If the settings write then fails, the leftover state is
  // seen as stale; in the other order, plan mode would be on with no record of what to restore.
  if (auto written = replace_file_contents(c.state_path, *state_text, c.workspace); !written)
    return std::unexpected(std::move(written.error()));
  set_nested_value(c.settings, kModePath, "plan");
  if (auto written = write_settings_keeping_trust(c); !written) return std::unexpected(std::move(written.error()));
  return plan_output(c, "enter", true, true, true, "Enabled worktree-local plan mode override.", c.current_mode,
                     get_nested_value(c.settings, kModePath));
}

// The conditions mirror those under which run_exit_plan_mode puts a value back, so a change to one
// needs the same change in the other. A failed load gives nullopt, as does an exit that would
// delete the key.
std::optional<std::string> exit_plan_mode_restored_label(const std::filesystem::path& workspace) {
  auto loaded = load_context(workspace);
  if (!loaded || !loaded->state || !loaded->plan_active || !loaded->state->had_local_override) return std::nullopt;
  const auto& previous = loaded->state->previous_local_mode;
  if (!previous || !previous->is_string()) return std::nullopt;
  return previous->get<std::string>();
}

// A failed load reads as false, the same as no override.
bool plan_mode_override_active(const std::filesystem::path& workspace) {
  auto loaded = load_context(workspace);
  return loaded && loaded->state && loaded->plan_active;
}

ToolResult run_exit_plan_mode(const std::filesystem::path& workspace) {
  auto loaded = load_context(workspace);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Context& c = *loaded;
  // Without state there is nothing to restore, so the setting stays untouched even when it is
  // "plan"; `active` then reports true.
  if (!c.state) {
    return plan_output(c, "exit", false, c.plan_active, false, "No EnterPlanMode override is active for this worktree.",
                       std::nullopt, c.current_mode);
  }
  const std::optional<nlohmann::json> previous = c.state->previous_local_mode;
  // Someone chose another mode after the enter. Restoring would overwrite that newer choice, so
  // the state alone is removed.
  if (!c.plan_active) {
    if (auto cleared = remove_file_beneath(c.state_path, c.workspace); !cleared)
      return std::unexpected(std::move(cleared.error()));
    return plan_output(c, "exit", false, false, false,
                       "Cleared stale EnterPlanMode state because plan mode was already changed outside the tool.",
                       previous, c.current_mode);
  }
  // A recorded null reads as absent, so hadLocalOverride true with a null value deletes the key
  // too instead of writing null.
  if (c.state->had_local_override && previous) {
    set_nested_value(c.settings, kModePath, *previous);
  } else {
    remove_nested_value(c.settings, kModePath);
  }
  if (auto written = write_settings_keeping_trust(c); !written) return std::unexpected(std::move(written.error()));
  // The state goes last: had the settings write failed, it would still hold the value for another
  // try.
  if (auto cleared = remove_file_beneath(c.state_path, c.workspace); !cleared)
    return std::unexpected(std::move(cleared.error()));
  return plan_output(c, "exit", true, false, false, "Restored the prior worktree-local plan mode setting.", previous,
                     get_nested_value(c.settings, kModePath));
}

}  // namespace tools
