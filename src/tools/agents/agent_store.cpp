/*
 * Stores each sub-agent's record as a JSON file and turns such files back into AgentOutput values
 * or short snapshots. update_manifest reads the stored state, settles it, applies a change and
 * writes the whole file back, all under a lock for that path; readers take no lock and rely on the
 * file being replaced atomically. A record still marked running whose owner process is gone is
 * turned into "stopped" in memory whenever it is read or updated here, and
 * record_orphaned_manifests puts that on disk for a whole store.
 */
#include "tools/agents/agent_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/session/fs_backend.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/time.h"

namespace tools {

namespace {

namespace lane = runtime::lane_events;

std::string os_error(int err) { return support::os_error_text(err); }

// One mutex per manifest path for the life of the process.
std::mutex& manifest_lock(const std::string& path) {
  // `guard` covers only the lookup. The caller locks the returned mutex after `guard` is released,
  // so a slow write to one manifest doesn't hold up the others. Slots are never erased, which
  // keeps the returned reference valid.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(guard);
  // The key is the exact text of the path: "s/a.json" and "s/./a.json" would get two different
  // mutexes, so a manifest's path must be spelled the same way by everyone who writes it.
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

const runtime::fs_backend::StdFsBackend& store_fs() {
  static const runtime::fs_backend::StdFsBackend backend;
  return backend;
}

// The shared atomic write: a synced sibling renamed over the path. The
// manifest's lock makes its per-process name unique to the writer.
std::expected<void, std::string> write_replacing(const std::string& path, std::string_view bytes) {
  if (auto w = store_fs().write_atomic(path, bytes); !w) return std::unexpected(support::os_error_text(w.error()));
  return {};
}

// The caller must hold the manifest's lock. update_manifest uses this instead of
// write_agent_manifest because locking the same std::mutex twice on one thread is not allowed.
std::expected<void, std::string> write_unlocked(const AgentOutput& manifest) {
  return write_replacing(manifest.manifest_file, render_manifest(manifest));
}

// Lets hand-edited or oddly written statuses match: " Running " becomes "running".
std::string folded(std::string_view s) { return support::text::to_ascii_lower(support::text::trim_unicode_ws(s)); }

}  // namespace

const ::json::Table<AgentOutput>& AgentOutput::json_table() {
  using R = AgentOutput;
  // The keys must stay in step with render_manifest, which spells them out again; a field added in
  // one place only would be lost on the next read and rewrite. laneEvents has a default because
  // render_manifest leaves the key out when the list is empty.
  static const ::json::Table<R> table{
      "AgentOutput",
      ::json::field("agentId", &R::agent_id, ::json::text),
      ::json::field("name", &R::name, ::json::text),
      ::json::field("description", &R::description, ::json::text),
      ::json::field("subagentType", &R::subagent_type, ::json::text),
      ::json::field("model", &R::model, ::json::text),
      ::json::field("status", &R::status, ::json::text),
      ::json::field("outputFile", &R::output_file, ::json::text),
      ::json::field("manifestFile", &R::manifest_file, ::json::text),
      ::json::field("createdAt", &R::created_at, ::json::text),
      ::json::field("startedAt", &R::started_at, ::json::text),
      ::json::field("completedAt", &R::completed_at, ::json::text),
      ::json::field("laneEvents", &R::lane_events, ::json::records<lane::LaneEvent>).defaulted(),
      ::json::field("currentBlocker", &R::current_blocker, ::json::record<lane::LaneEventBlocker>),
      ::json::field("derivedState", &R::derived_state, ::json::text),
      ::json::field("error", &R::error, ::json::text),
      ::json::field("result", &R::result, ::json::text),
      ::json::field("resultFullPath", &R::result_full_path, ::json::text),
      ::json::field("color", &R::color, ::json::text),
      ::json::field("totalTokens", &R::total_tokens, ::json::u64),
      ::json::field("toolUses", &R::tool_uses, ::json::u64),
      ::json::field("notified", &R::notified, ::json::boolean),
      ::json::field("ownerPid", &R::owner_pid, ::json::i64),
      ::json::field("ownerStartTime", &R::owner_start_time, ::json::u64)};
  return table;
}

// Absent values are written in two ways: subagentType and model keep their key with null, while
// the add_if fields leave the key out altogether.
std::string render_manifest(const AgentOutput& m) {
  auto b = ::json::object()
               .add("agentId", m.agent_id)
               .add("name", m.name)
               .add("description", m.description)
               .add_or_null("subagentType", m.subagent_type)
               .add_or_null("model", m.model)
               .add("status", m.status)
               .add("outputFile", m.output_file)
               .add("manifestFile", m.manifest_file)
               .add("createdAt", m.created_at)
               .add_if("startedAt", m.started_at)
               .add_if("completedAt", m.completed_at);
  // Works on a reduced list, so the file can hold fewer events than `m`, which stays unchanged. An
  // update that reads the file back continues from the reduced list.
  const auto events = lane::dedupe_superseded_commit_events(m.lane_events);
  if (!events.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : events) list.push_back(lane::to_ordered_json(e));
    b.add("laneEvents", std::move(list));
  }
  if (m.current_blocker) b.add("currentBlocker", lane::to_ordered_json(*m.current_blocker));
  b.add("derivedState", m.derived_state)
      .add_if("error", m.error)
      .add_if("result", m.result)
      .add_if("resultFullPath", m.result_full_path)
      .add_if("color", m.color)
      .add_if("totalTokens", m.total_tokens)
      .add_if("toolUses", m.tool_uses)
      .add_if("notified", m.notified)
      .add_if("ownerPid", m.owner_pid)
      .add_if("ownerStartTime", m.owner_start_time);
  return ::json::dump(b.take(), ::json::Layout::pretty);
}

std::expected<AgentOutput, std::string> parse_manifest(std::string_view text) {
  return ::json::from_text<AgentOutput>(text);
}

void set_manifest_owner(AgentOutput& manifest) {
  const auto self = support::process_owner::current();
  // The pid alone wouldn't identify the owner, since the system reuses pids; the start time tells
  // a later process with the same number apart.
  manifest.owner_pid = self.pid;
  manifest.owner_start_time = self.start_time;
}

// Returns true only when it changed the record. A record without an owner, or one already
// finished, is left alone before the owner is even probed. For example, "running" with owner 4242
// becomes "stopped" with kOwnerExited once `owner_gone` reports that 4242 has exited.
bool settle_orphaned_manifest_with(AgentOutput& m,
                                   const std::function<bool(const support::process_owner::Owner&)>& owner_gone) {
  if (!m.owner_pid) return false;
  const std::string status = folded(m.status);
  if (status != "running" && status != "backgrounded") return false;
  if (!owner_gone({*m.owner_pid, m.owner_start_time.value_or(0)})) return false;
  m.status = "stopped";
  m.error = std::string(kOwnerExited);
  return true;
}

bool settle_orphaned_manifest(AgentOutput& m) {
  return settle_orphaned_manifest_with(m, [](const support::process_owner::Owner& o) {
    return support::process_owner::gone(o);
  });
}

std::size_t record_orphaned_manifests(const std::filesystem::path& store) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store.c_str()), &::closedir);
  // A store that can't be opened, such as one not created yet, counts as having nothing to settle.
  if (!dir) return 0;
  std::size_t written = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Only the last extension counts, so "a1.json" is considered and "a1.full.md" is not.
    if (std::filesystem::path(name).extension() != ".json") continue;
    auto text = support::read_small_file(store / name);
    if (!text) continue;
    auto m = parse_manifest(*text);
    // This settles only the copy in memory; its result merely picks out the files worth rewriting.
    if (!m || !settle_orphaned_manifest(*m)) continue;
    // The manifest names its own file; one that names another is not ours to write.
    if (std::filesystem::path(m->manifest_file).lexically_normal() != (store / name).lexically_normal()) continue;
    // The change is empty because update_manifest reads the file again under the lock and settles
    // it there. If a terminal state was recorded since the read above, that state is kept rather
    // than overwritten with "stopped".
    if (update_manifest(*m, [](AgentOutput&) {})) ++written;
  }
  return written;
}

std::string unix_seconds_text() {
  const std::int64_t s = support::time::unix_seconds();
  // A clock set before 1970 gives "0" rather than a negative number.
  return std::to_string(s < 0 ? 0 : s);
}

// With neither '.' nor '/' allowed, an id joined to the store's path always names a file directly
// inside it: "agent-17_b" passes, "../x" doesn't. read_manifest_from_store depends on this check
// before it builds a path.
bool is_valid_agent_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<std::filesystem::path, std::string> agent_store_dir(const std::filesystem::path& workspace) {
  const char* raw = std::getenv("VELLOQ_AGENT_STORE");
  std::filesystem::path relative = ".velloq-agents";
  // Empty counts as unset: the store's housekeeping must never work among
  // the user's own files.
  if (raw != nullptr && *raw != '\0' && support::text::is_valid_utf8(raw)) {
    // An absolute value is used as it is, whatever the workspace; a relative one such as
    // "tmp/agents" is put under the workspace. A value that isn't valid UTF-8 is ignored and the
    // default directory stays.
    std::filesystem::path value(raw);
    if (value.is_absolute()) return value;
    relative = std::move(value);
  }
  return workspace / relative;
}

// Replaces the file without reading it, so anything recorded there and missing from `manifest` is
// lost. To change single fields of an existing record, use update_manifest.
std::expected<void, std::string> write_agent_manifest(const AgentOutput& manifest) {
  std::lock_guard lock(manifest_lock(manifest.manifest_file));
  return write_unlocked(manifest);
}

std::expected<void, std::string> update_manifest(const AgentOutput& fallback,
                                                 const std::function<void(AgentOutput&)>& change) {
  // Held over the read, the change and the write, so two threads that each set a different field
  // both keep their result. `change` runs under this lock and must not write the same manifest
  // through these functions.
  std::lock_guard lock(manifest_lock(fallback.manifest_file));
  // Used only when the stored file can't be read or parsed; otherwise the disk state wins and the
  // other fields of `fallback` are ignored.
  AgentOutput base = fallback;
  if (auto text = store_fs().read(fallback.manifest_file)) {
    if (auto stored = parse_manifest(*text)) base = std::move(*stored);
  }
  (void)settle_orphaned_manifest(base);
  // Runs after the settling, so a status set by `change` has the last word.
  change(base);
  return write_unlocked(base);
}

std::expected<AgentOutput, std::string> read_manifest_from_store(const std::filesystem::path& workspace,
                                                                 std::string_view agent_id) {
  const auto not_found = [&](std::string_view why) {
    return std::unexpected(
        fmt::format("agent {} not found (no in-process record, no manifest file): {}", agent_id, why));
  };
  if (!is_valid_agent_id(agent_id)) return not_found("invalid agent id");
  auto store = agent_store_dir(workspace);
  if (!store) return std::unexpected(store.error());
  const std::string path = (*store / (std::string(agent_id) + ".json")).string();
  auto text = runtime::fs_backend::read_small_text(store_fs(), path);
  if (!text) return not_found(support::os_error_text(text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  (void)settle_orphaned_manifest(*manifest);
  // A record whose owner died has just become "stopped" in this copy, so it is returned as
  // finished instead of being reported as still running. The file itself isn't rewritten here.
  if (manifest->status != "completed" && manifest->status != "failed" && manifest->status != "stopped")
    return std::unexpected(fmt::format("agent {} exists on disk but is still '{}'", agent_id, manifest->status));
  return manifest;
}

nlohmann::json to_value(const AgentSnapshot& s) {
  nlohmann::json v = {{"agent_id", s.agent_id},
                      {"status", s.status},
                      {"name", s.name},
                      {"description", s.description},
                      {"created_at", s.created_at}};
  // Optional keys are left out when there is no value, not written as null.
  if (s.subagent_type) v["subagent_type"] = *s.subagent_type;
  if (s.color) v["color"] = *s.color;
  return v;
}

std::expected<std::vector<AgentSnapshot>, std::string> list_agent_snapshots_from_store(
    const std::filesystem::path& workspace, bool running_only) {
  auto store = agent_store_dir(workspace);
  if (!store) return std::unexpected(store.error());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store->c_str()), &::closedir);
  if (!dir) {
    // The directory doesn't exist until something has been stored, so its absence means an empty
    // list; any other failure is an error.
    if (errno == ENOENT) return std::vector<AgentSnapshot>{};
    return std::unexpected(fmt::format("read agent store {}: {}", store->string(), os_error(errno)));
  }
  std::vector<AgentSnapshot> out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (std::filesystem::path(name).extension() != ".json") continue;
    const std::string path = (*store / name).string();
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed, while directories and
    // pipes named "*.json" are passed over before anything tries to open them.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = runtime::fs_backend::read_small_text(store_fs(), path);
    // An unreadable or malformed file is skipped, so that one bad record doesn't hide all the
    // others.
    if (!text) continue;
    auto m = parse_manifest(*text);
    if (!m) continue;
    (void)settle_orphaned_manifest(*m);
    // Filtered after settling, so an agent whose process died isn't listed as running.
    if (running_only) {
      const std::string status = folded(m->status);
      if (status != "running" && status != "backgrounded") continue;
    }
    out.push_back({m->agent_id, m->status, m->name, m->description, m->subagent_type, m->color, m->created_at});
  }
  // Newest first, comparing the times as text: "1700000200" comes before "1700000100". This
  // matches time order only while the values share one format and width. Equal times keep the
  // order in which the directory returned them.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentSnapshot& a, const AgentSnapshot& b) { return a.created_at > b.created_at; });
  return out;
}

std::expected<void, std::string> record_agent_telemetry(const AgentOutput& manifest, std::uint64_t total_tokens,
                                                        std::uint64_t tool_uses) {
  // Sets the totals rather than adding to them, so each call must pass the figures for the whole
  // job so far. Going through update_manifest preserves the status and result already on disk.
  return update_manifest(manifest, [&](AgentOutput& m) {
    m.total_tokens = total_tokens;
    m.tool_uses = tool_uses;
  });
}

std::expected<void, std::string> record_full_result_path(const AgentOutput& manifest,
                                                         const std::filesystem::path& path) {
  return update_manifest(manifest, [&](AgentOutput& m) { m.result_full_path = path.string(); });
}

// Writes only the sibling file and returns its path; the manifest gets that path through
// record_full_result_path.
std::expected<std::filesystem::path, std::string> write_full_result_and_update_manifest(const AgentOutput& manifest,
                                                                                       std::string_view full_text) {
  std::filesystem::path path = manifest.output_file;
  // The last extension is replaced and the dot is supplied, so "a1.md" becomes "a1.full.md" next
  // to the original output file.
  path.replace_extension("full.md");
  const std::string text = fmt::format(
      "# Agent Task \u2014 full unabridged final response\n\n- agent_id: {}\n- subagent_type: {}\n\n"
      "## Final response (verbatim)\n\n{}\n",
      manifest.agent_id, manifest.subagent_type.value_or("general-purpose"), full_text);
  if (auto w = write_replacing(path.string(), text); !w)
    return std::unexpected(fmt::format("write full-result sibling {}: {}", path.string(), w.error()));
  return path;
}

}  // namespace tools
