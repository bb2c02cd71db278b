/*
 * Builds lane events, reads and writes their JSON, and thins out commit events that a later one
 * replaces. The name lists at the top pair each enumerator with its text for both directions.
 * Reading follows static record tables, with the sub-phase passing through its own reader, while
 * writing is done by separate functions that must use the same keys, so a field change needs both
 * sides edited. The event builders start from LaneEvent::create and then add failure class, detail
 * or data.
 */
#include "runtime/coordination/lane_events.h"

#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "support/time.h"

namespace runtime::lane_events {

namespace {

// The text here is both written and read as an event's "event" key, so changing an entry also
// changes which stored events can be read back. A new enumerator needs an entry of its own.
constexpr auto kNames = ::json::enumeration<LaneEventName>({
    {"lane.started", LaneEventName::started},
    {"lane.ready", LaneEventName::ready},
    {"lane.prompt_misdelivery", LaneEventName::prompt_misdelivery},
    {"lane.blocked", LaneEventName::blocked},
    {"lane.red", LaneEventName::red},
    {"lane.green", LaneEventName::green},
    {"lane.commit.created", LaneEventName::commit_created},
    {"lane.pr.opened", LaneEventName::pr_opened},
    {"lane.merge.ready", LaneEventName::merge_ready},
    {"lane.finished", LaneEventName::finished},
    {"lane.failed", LaneEventName::failed},
    {"lane.reconciled", LaneEventName::reconciled},
    {"lane.merged", LaneEventName::merged},
    {"lane.superseded", LaneEventName::superseded},
    {"lane.closed", LaneEventName::closed},
    {"branch.stale_against_main", LaneEventName::branch_stale_against_main},
    {"branch.workspace_mismatch", LaneEventName::branch_workspace_mismatch},
    {"ship.prepared", LaneEventName::ship_prepared},
    {"ship.commits_selected", LaneEventName::ship_commits_selected},
    {"ship.merged", LaneEventName::ship_merged},
    {"ship.pushed_main", LaneEventName::ship_pushed_main},
});

constexpr auto kStatuses = ::json::enumeration<LaneEventStatus>({
    {"running", LaneEventStatus::running},
    {"ready", LaneEventStatus::ready},
    {"blocked", LaneEventStatus::blocked},
    {"red", LaneEventStatus::red},
    {"green", LaneEventStatus::green},
    {"completed", LaneEventStatus::completed},
    {"failed", LaneEventStatus::failed},
    {"reconciled", LaneEventStatus::reconciled},
    {"merged", LaneEventStatus::merged},
    {"superseded", LaneEventStatus::superseded},
    {"closed", LaneEventStatus::closed},
});

constexpr auto kFailureClasses = ::json::enumeration<LaneFailureClass>({
    {"prompt_delivery", LaneFailureClass::prompt_delivery},
    {"trust_gate", LaneFailureClass::trust_gate},
    {"branch_divergence", LaneFailureClass::branch_divergence},
    {"compile", LaneFailureClass::compile},
    {"test", LaneFailureClass::test},
    {"plugin_startup", LaneFailureClass::plugin_startup},
    {"mcp_startup", LaneFailureClass::mcp_startup},
    {"mcp_handshake", LaneFailureClass::mcp_handshake},
    {"gateway_routing", LaneFailureClass::gateway_routing},
    {"tool_runtime", LaneFailureClass::tool_runtime},
    {"workspace_mismatch", LaneFailureClass::workspace_mismatch},
    {"infra", LaneFailureClass::infra},
});

constexpr auto kProvenances = ::json::enumeration<EventProvenance>({
    {"live_lane", EventProvenance::live_lane},
    {"test", EventProvenance::test},
    {"healthcheck", EventProvenance::healthcheck},
    {"replay", EventProvenance::replay},
    {"transport", EventProvenance::transport},
});

constexpr auto kWatcherActions = ::json::enumeration<WatcherAction>({
    {"act", WatcherAction::act},
    {"observe", WatcherAction::observe},
    {"ignore", WatcherAction::ignore},
});

// Used for writing alone: ship provenance has no reading table.
constexpr auto kMergeMethods = ::json::enumeration<ShipMergeMethod>({
    {"direct_push", ShipMergeMethod::direct_push},
    {"fast_forward", ShipMergeMethod::fast_forward},
    {"merge_commit", ShipMergeMethod::merge_commit},
    {"squash_merge", ShipMergeMethod::squash_merge},
    {"rebase_merge", ShipMergeMethod::rebase_merge},
});

// Tags in the variant's order.
constexpr std::array<std::string_view, 7> kSubphaseTags = {
    "blocked.trust_prompt",     "blocked.prompt_delivery", "blocked.plugin_init",   "blocked.mcp_handshake",
    "blocked.branch_freshness", "blocked.test_hang",       "blocked.report_pending"};

template <class T>
std::string str(T v) {
  return std::string(to_string(v));
}

// Gives the inner object of a sub-phase, without its tag. The lambda is compiled once per
// alternative and keeps just the matching branch; an alternative added to the variant without a
// branch here would run off the end of the lambda without a value.
nlohmann::ordered_json subphase_fields(const BlockedSubphase& s) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using V = std::decay_t<decltype(v)>;
        // The outer braces matter: nlohmann reads a list of name and value pairs as an object,
        // while the inner pair alone would become a two-element array.
        if constexpr (std::is_same_v<V, subphase::TrustPrompt>) return {{"gate_repo", v.gate_repo}};
        if constexpr (std::is_same_v<V, subphase::PromptDelivery>) return {{"attempt", v.attempt}};
        if constexpr (std::is_same_v<V, subphase::PluginInit>) return {{"plugin_name", v.plugin_name}};
        if constexpr (std::is_same_v<V, subphase::McpHandshake>)
          return {{"server_name", v.server_name}, {"attempt", v.attempt}};
        if constexpr (std::is_same_v<V, subphase::BranchFreshness>) return {{"behind_main", v.behind_main}};
        if constexpr (std::is_same_v<V, subphase::TestHang>)
          return {{"elapsed_secs", v.elapsed_secs},
                  {"test_name", v.test_name ? nlohmann::ordered_json(*v.test_name) : nlohmann::ordered_json(nullptr)}};
        if constexpr (std::is_same_v<V, subphase::ReportPending>) return {{"since_secs", v.since_secs}};
      },
      s);
}

template <class V>
std::expected<BlockedSubphase, std::string> variant_from(const nlohmann::json& fields) {
  auto v = ::json::from_value<V>(fields);
  if (!v) return std::unexpected(std::move(v.error()));
  return BlockedSubphase(std::move(*v));
}

}  // namespace

std::string_view to_string(LaneEventName v) { return kNames.name_of(v); }
std::string_view to_string(LaneEventStatus v) { return kStatuses.name_of(v); }
std::string_view to_string(LaneFailureClass v) { return kFailureClasses.name_of(v); }
std::string_view to_string(EventProvenance v) { return kProvenances.name_of(v); }
std::string_view to_string(WatcherAction v) { return kWatcherActions.name_of(v); }
std::string_view to_string(ShipMergeMethod v) { return kMergeMethods.name_of(v); }

// ---- tables ----------------------------------------------------------------

const ::json::Table<SessionIdentity>& SessionIdentity::json_table() {
  using R = SessionIdentity;
  // The static is built on the first call, once even with several threads, and later calls get the
  // same object. A record may also come as a positional array, so moving a field changes which
  // value lands where.
  static const ::json::Table<R> table{"SessionIdentity", ::json::field("title", &R::title, ::json::text),
                                      ::json::field("workspace", &R::workspace, ::json::text),
                                      ::json::field("purpose", &R::purpose, ::json::text),
                                      ::json::field("placeholder_reason", &R::placeholder_reason, ::json::text)};
  return table;
}

const ::json::Table<LaneOwnership>& LaneOwnership::json_table() {
  using R = LaneOwnership;
  static const ::json::Table<R> table{"LaneOwnership", ::json::field("owner", &R::owner, ::json::text),
                                      ::json::field("workflow_scope", &R::workflow_scope, ::json::text),
                                      ::json::field("watcher_action", &R::watcher_action, kWatcherActions)};
  return table;
}

const ::json::Table<LaneEventMetadata>& LaneEventMetadata::json_table() {
  using R = LaneEventMetadata;
  static const ::json::Table<R> table{
      "LaneEventMetadata",
      ::json::field("seq", &R::seq, ::json::u64),
      ::json::field("provenance", &R::provenance, kProvenances),
      ::json::field("session_identity", &R::session_identity, ::json::record<SessionIdentity>),
      ::json::field("ownership", &R::ownership, ::json::record<LaneOwnership>),
      ::json::field("nudge_id", &R::nudge_id, ::json::text),
      ::json::field("event_fingerprint", &R::event_fingerprint, ::json::text),
      ::json::field("timestamp_ms", &R::timestamp_ms, ::json::u64)};
  return table;
}

// Defines json_table for one sub-phase struct. The field list is expanded inside the function
// body, which is why the uses below can say &R::attempt although no R exists at file level. The
// adjacent literals join into a name such as "variant BlockedSubphase::TestHang" for error
// messages.
#define VELQ_SUBPHASE_TABLE(Type, Name, ...)                                                \
  const ::json::Table<subphase::Type>& subphase::Type::json_table() {                      \
    using R = subphase::Type;                                                               \
    static const ::json::Table<R> table{"variant BlockedSubphase::" Name, __VA_ARGS__};     \
    return table;                                                                           \
  }
VELQ_SUBPHASE_TABLE(TrustPrompt, "TrustPrompt", ::json::field("gate_repo", &R::gate_repo, ::json::text))
VELQ_SUBPHASE_TABLE(PromptDelivery, "PromptDelivery", ::json::field("attempt", &R::attempt, ::json::u32))
VELQ_SUBPHASE_TABLE(PluginInit, "PluginInit", ::json::field("plugin_name", &R::plugin_name, ::json::text))
VELQ_SUBPHASE_TABLE(McpHandshake, "McpHandshake", ::json::field("server_name", &R::server_name, ::json::text),
                    ::json::field("attempt", &R::attempt, ::json::u32))
VELQ_SUBPHASE_TABLE(BranchFreshness, "BranchFreshness", ::json::field("behind_main", &R::behind_main, ::json::u32))
VELQ_SUBPHASE_TABLE(TestHang, "TestHang", ::json::field("elapsed_secs", &R::elapsed_secs, ::json::u32),
                    ::json::field("test_name", &R::test_name, ::json::text))
VELQ_SUBPHASE_TABLE(ReportPending, "ReportPending", ::json::field("since_secs", &R::since_secs, ::json::u32))
#undef VELQ_SUBPHASE_TABLE

std::expected<BlockedSubphase, std::string> read_subphase(const nlohmann::json& value) {
  // A bare string would be a variant without fields, and each sub-phase has some. A known tag such
  // as "blocked.test_hang" therefore gets the unit variant error, while any other text gets the
  // unknown variant one.
  if (value.is_string()) {
    const std::string& tag = value.get_ref<const std::string&>();
    for (std::string_view t : kSubphaseTags)
      if (t == tag) return std::unexpected(std::string("invalid type: unit variant, expected struct variant"));
    return std::unexpected(::json::unknown_variant(tag, kSubphaseTags));
  }
  if (!value.is_object()) return std::unexpected(::json::invalid_type(value, "enum BlockedSubphase"));
  // Exactly one key is needed to name one sub-phase. The check also makes begin() below point at a
  // real entry: an empty object stops here with "invalid length 0".
  if (value.size() != 1)
    return std::unexpected(fmt::format("invalid length {}, expected map with a single key", value.size()));
  const auto it = value.begin();
  const std::string& tag = it.key();
  const nlohmann::json& fields = it.value();
  // The index in kSubphaseTags equals the type's position in the variant, and the writer relies on
  // that same pairing through index(). For "blocked.mcp_handshake" the match is tag 3 and the
  // result holds alternative 3, McpHandshake.
  if (tag == kSubphaseTags[0]) return variant_from<subphase::TrustPrompt>(fields);
  if (tag == kSubphaseTags[1]) return variant_from<subphase::PromptDelivery>(fields);
  if (tag == kSubphaseTags[2]) return variant_from<subphase::PluginInit>(fields);
  if (tag == kSubphaseTags[3]) return variant_from<subphase::McpHandshake>(fields);
  if (tag == kSubphaseTags[4]) return variant_from<subphase::BranchFreshness>(fields);
  if (tag == kSubphaseTags[5]) return variant_from<subphase::TestHang>(fields);
  if (tag == kSubphaseTags[6]) return variant_from<subphase::ReportPending>(fields);
  return std::unexpected(::json::unknown_variant(tag, kSubphaseTags));
}

const ::json::Table<LaneEventBlocker>& LaneEventBlocker::json_table() {
  using R = LaneEventBlocker;
  static const ::json::Table<R> table{
      "LaneEventBlocker", ::json::field("failureClass", &R::failure_class, kFailureClasses),
      ::json::field("detail", &R::detail, ::json::text),
      ::json::field("subphase", &R::subphase, ::json::converted(&read_subphase, ::json::DuplicateKeys::reject))};
  return table;
}

const ::json::Table<LaneEvent>& LaneEvent::json_table() {
  using R = LaneEvent;
  // Event name, status and data are read independently: "data" takes any JSON value and is not
  // checked against the event name, so code that uses it must test its shape, as
  // dedupe_superseded_commit_events does.
  static const ::json::Table<R> table{"LaneEvent",
                                      ::json::field("event", &R::event, kNames),
                                      ::json::field("status", &R::status, kStatuses),
                                      ::json::field("emittedAt", &R::emitted_at, ::json::text),
                                      ::json::field("failureClass", &R::failure_class, kFailureClasses),
                                      ::json::field("detail", &R::detail, ::json::text),
                                      ::json::field("data", &R::data, ::json::any),
                                      ::json::field("metadata", &R::metadata, ::json::record<LaneEventMetadata>)};
  return table;
}

// ---- constructors ------------------------------------------------------------

LaneEventMetadata LaneEventMetadata::create(std::uint64_t seq, EventProvenance provenance) {
  return create_with(seq, provenance, support::time::SystemClock::instance());
}

LaneEventMetadata LaneEventMetadata::create_with(std::uint64_t seq, EventProvenance provenance,
                                                 const support::time::Clock& clock) {
  LaneEventMetadata m;
  m.seq = seq;
  m.provenance = provenance;
  const std::int64_t ms = support::time::unix_millis_with(clock);
  // Clamped before the cast, since -1 would turn into 18446744073709551615 as an unsigned value.
  m.timestamp_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return m;
}

LaneEvent LaneEvent::create(LaneEventName name, LaneEventStatus status, std::string emitted_at) {
  LaneEvent e;
  e.event = name;
  e.status = status;
  e.emitted_at = std::move(emitted_at);
  // timestamp_ms comes from the clock at this moment and is not derived from emitted_at, so the
  // two may differ. A caller that numbers its events has to set metadata.seq afterwards.
  e.metadata = LaneEventMetadata::create(0, EventProvenance::live_lane);
  return e;
}

LaneEvent LaneEvent::commit_created(std::string emitted_at, std::optional<std::string> detail,
                                    LaneCommitProvenance provenance) {
  LaneEvent e = create(LaneEventName::commit_created, LaneEventStatus::completed, std::move(emitted_at));
  e.detail = std::move(detail);
  e.data = to_value(provenance);
  return e;
}

namespace {
// Shared body of failed and blocked, which differ in name and status. The blocker is copied, so
// the caller keeps it.
LaneEvent stopped(LaneEventName name, LaneEventStatus status, std::string emitted_at, const LaneEventBlocker& b) {
  LaneEvent e = LaneEvent::create(name, status, std::move(emitted_at));
  e.failure_class = b.failure_class;
  e.detail = b.detail;
  // The data becomes the one-key object, tag to fields; without a sub-phase it stays absent rather
  // than null.
  if (b.subphase) e.data = to_value(*b.subphase);
  return e;
}
}  // namespace

LaneEvent LaneEvent::failed(std::string emitted_at, const LaneEventBlocker& blocker) {
  return stopped(LaneEventName::failed, LaneEventStatus::failed, std::move(emitted_at), blocker);
}

LaneEvent LaneEvent::blocked(std::string emitted_at, const LaneEventBlocker& blocker) {
  return stopped(LaneEventName::blocked, LaneEventStatus::blocked, std::move(emitted_at), blocker);
}

LaneEvent LaneEvent::ship_prepared(std::string emitted_at, const ShipProvenance& provenance) {
  LaneEvent e = create(LaneEventName::ship_prepared, LaneEventStatus::ready, std::move(emitted_at));
  e.data = to_value(provenance);
  return e;
}

// The && qualifier limits the call to temporaries and moved events, as in
// create(...).with_data(...). The event is changed in place and then moved into the result, so a
// named source must not be relied on afterwards.
LaneEvent LaneEvent::with_optional_detail(std::optional<std::string> d) && {
  detail = std::move(d);
  return std::move(*this);
}

LaneEvent LaneEvent::with_data(nlohmann::json d) && {
  // Replaces whatever a builder put there, such as the sub-phase of a blocked event. A JSON null
  // makes the data present, not absent.
  data = std::move(d);
  return std::move(*this);
}

// ---- writers -------------------------------------------------------------------

nlohmann::ordered_json to_ordered_json(const SessionIdentity& s) {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the output.
  nlohmann::ordered_json o = {{"title", s.title}, {"workspace", s.workspace}, {"purpose", s.purpose}};
  if (s.placeholder_reason) o["placeholder_reason"] = *s.placeholder_reason;
  return o;
}

nlohmann::ordered_json to_ordered_json(const LaneOwnership& o) {
  return {{"owner", o.owner}, {"workflow_scope", o.workflow_scope}, {"watcher_action", str(o.watcher_action)}};
}

nlohmann::ordered_json to_ordered_json(const LaneEventMetadata& m) {
  nlohmann::ordered_json o = {{"seq", m.seq}, {"provenance", str(m.provenance)}};
  if (m.session_identity) o["session_identity"] = to_ordered_json(*m.session_identity);
  if (m.ownership) o["ownership"] = to_ordered_json(*m.ownership);
  if (m.nudge_id) o["nudge_id"] = *m.nudge_id;
  if (m.event_fingerprint) o["event_fingerprint"] = *m.event_fingerprint;
  // Added last, after the optional keys, to keep declaration order: with just nudge_id set the
  // keys are seq, provenance, nudge_id, timestamp_ms.
  o["timestamp_ms"] = m.timestamp_ms;
  return o;
}

nlohmann::ordered_json to_ordered_json(const BlockedSubphase& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // index() is the position in the variant, so a TestHang of 90 seconds without a name looks up
  // tag 5 and gives {"blocked.test_hang": {"elapsed_secs": 90, "test_name": null}}.
  o[std::string(kSubphaseTags[s.index()])] = subphase_fields(s);
  return o;
}

nlohmann::ordered_json to_ordered_json(const LaneEventBlocker& b) {
  nlohmann::ordered_json o = {{"failureClass", str(b.failure_class)}, {"detail", b.detail}};
  if (b.subphase) o["subphase"] = to_ordered_json(*b.subphase);
  return o;
}

nlohmann::ordered_json to_ordered_json(const LaneEvent& e) {
  nlohmann::ordered_json o = {{"event", str(e.event)}, {"status", str(e.status)}, {"emittedAt", e.emitted_at}};
  if (e.failure_class) o["failureClass"] = str(*e.failure_class);
  if (e.detail) o["detail"] = *e.detail;
  // The stored value is a key-sorted nlohmann::json, so keys inside the data come out in byte
  // order even in this field-order form.
  if (e.data) o["data"] = nlohmann::ordered_json(*e.data);
  o["metadata"] = to_ordered_json(e.metadata);
  return o;
}

// Goes through the ordered writer so the keys are defined once; the conversion then sorts them. An
// event without optional fields ends up as emittedAt, event, metadata, status.
nlohmann::json to_value(const LaneEvent& e) { return nlohmann::json(to_ordered_json(e)); }
nlohmann::json to_value(const LaneEventMetadata& m) { return nlohmann::json(to_ordered_json(m)); }
nlohmann::json to_value(const BlockedSubphase& s) { return nlohmann::json(to_ordered_json(s)); }

nlohmann::json to_value(const LaneCommitProvenance& p) {
  nlohmann::json o = {{"commit", p.commit}, {"branch", p.branch}};
  if (p.worktree) o["worktree"] = *p.worktree;
  // Left out rather than written as null: the dedupe falls back to "commit" when this key is
  // missing, but a null would be found and give no key.
  if (p.canonical_commit) o["canonicalCommit"] = *p.canonical_commit;
  if (p.superseded_by) o["supersededBy"] = *p.superseded_by;
  if (!p.lineage.empty()) o["lineage"] = p.lineage;
  return o;
}

nlohmann::json to_value(const ShipProvenance& p) {
  nlohmann::json o = {{"source_branch", p.source_branch}, {"base_commit", p.base_commit},
                      {"commit_count", p.commit_count},   {"commit_range", p.commit_range},
                      {"merge_method", str(p.merge_method)}, {"actor", p.actor}};
  if (p.pr_number) o["pr_number"] = *p.pr_number;
  return o;
}

// ---- commit dedupe ---------------------------------------------------------------

std::vector<LaneEvent> dedupe_superseded_commit_events(const std::vector<LaneEvent>& events) {
  // The first pass marks and the second copies, so survivors keep their order. Take 0: commit c1,
  // 1: lane.green, 2: commit c2 with canonical c1, 3: commit c3 superseded by c4. Event 2 shares
  // key c1 and clears 0, event 3 clears itself, and 1 and 2 are returned.
  std::vector<bool> kept(events.size(), true);
  // Maps a key to the index of the latest kept commit event that carries it.
  std::map<std::string, std::size_t, std::less<>> last_for_key;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const LaneEvent& e = events[i];
    if (e.event != LaneEventName::commit_created || !e.data) continue;
    const nlohmann::json& data = *e.data;
    std::optional<std::string> key;
    if (data.is_object()) {
      // canonicalCommit decides whenever it is present, even with a value that is not text; the
      // event then has no key and cannot replace another.
      auto it = data.find("canonicalCommit");
      if (it == data.end()) it = data.find("commit");
      if (it != data.end() && it->is_string()) key = it->get<std::string>();
      // Checked before the map is touched, so a superseded event does not push out an earlier one
      // with the same key.
      if (auto s = data.find("supersededBy"); s != data.end() && s->is_string()) {
        kept[i] = false;
        continue;
      }
    }
    if (!key) continue;
    auto [slot, inserted] = last_for_key.try_emplace(*key, i);
    if (!inserted) {
      kept[slot->second] = false;
      // Moved on so that a third event with this key clears the second one rather than the first
      // again.
      slot->second = i;
    }
  }
  std::vector<LaneEvent> out;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (kept[i]) out.push_back(events[i]);
  return out;
}

}  // namespace runtime::lane_events
