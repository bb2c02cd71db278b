/*
 * Pins down how JSON is turned into typed C++ records, either from a parsed value or straight from
 * text. Each record type describes itself through a static table that pairs JSON keys with members
 * and the kind of value each accepts. The tables of cases run those records through small helpers
 * that reduce a result to its error text, with an empty string for success. Later tests look at
 * the filled members, since acceptance alone does not show what was stored. Text reading adds
 * positions and follows written key order, while value reading sees sorted keys and has no
 * positions.
 */
#include "json/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace {

// Test-only records shaped like the tool inputs that use each rule.

struct ReadFileInput {
  std::string path;
  // An optional member may be missing or null in an object, and both leave it empty. In the array
  // form its slot must still be there: `["a.txt", null, null]` is accepted but `["a.txt"]` is not.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // The table is built on the first call and shared from then on, so the returned reference stays
  // valid for the rest of the program.
  static const json::Table<ReadFileInput>& json_table() {
    // The order of the fields is also the order of the array form, so `["a.txt", 5, 10]` sets
    // path, offset and limit. Moving a field changes what such arrays mean. The name given first
    // is the one shown in errors such as "expected struct ReadFileInput".
    static const json::Table<ReadFileInput> t{"ReadFileInput",
                                              json::field("path", &ReadFileInput::path, json::text),
                                              json::field("offset", &ReadFileInput::offset, json::usize),
                                              json::field("limit", &ReadFileInput::limit, json::usize)};
    return t;
  }
};

// Both members are plain strings and therefore required. When both are missing the error names
// path, the first in the table.
struct WriteFileInput {
  std::string path;
  std::string content;
  static const json::Table<WriteFileInput>& json_table() {
    static const json::Table<WriteFileInput> t{"WriteFileInput",
                                               json::field("path", &WriteFileInput::path, json::text),
                                               json::field("content", &WriteFileInput::content, json::text)};
    return t;
  }
};

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  // Being optional keeps "not given" apart from an explicit false. Strings are not turned into
  // booleans, so "true" in quotes is a type error.
  std::optional<bool> replace_all;
  static const json::Table<EditFileInput>& json_table() {
    static const json::Table<EditFileInput> t{
        "EditFileInput", json::field("path", &EditFileInput::path, json::text),
        json::field("old_string", &EditFileInput::old_string, json::text),
        json::field("new_string", &EditFileInput::new_string, json::text),
        json::field("replace_all", &EditFileInput::replace_all, json::boolean)};
    return t;
  }
};

struct GlobSearchInputValue {
  std::string pattern;
  // Optional but not defaulted, so the array form needs both elements: `["*.rs"]` fails with
  // length 1 although path may be left out of an object.
  std::optional<std::string> path;
  static const json::Table<GlobSearchInputValue>& json_table() {
    static const json::Table<GlobSearchInputValue> t{
        "GlobSearchInputValue", json::field("pattern", &GlobSearchInputValue::pattern, json::text),
        json::field("path", &GlobSearchInputValue::path, json::text)};
    return t;
  }
};

struct WebSearchInput {
  std::string query;
  // The list is read element by element, and one element that is not a string fails the whole
  // record.
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
  static const json::Table<WebSearchInput>& json_table() {
    static const json::Table<WebSearchInput> t{
        "WebSearchInput", json::field("query", &WebSearchInput::query, json::text),
        json::field("allowed_domains", &WebSearchInput::allowed_domains, json::texts),
        json::field("blocked_domains", &WebSearchInput::blocked_domains, json::texts)};
    return t;
  }
};

struct SleepInput {
  // The zero is just a starting value; a missing duration_ms is still an error. Numbers written as
  // floating point are refused even when whole, so neither 10.0 nor 1e3 is accepted.
  std::uint64_t duration_ms = 0;
  static const json::Table<SleepInput>& json_table() {
    static const json::Table<SleepInput> t{"SleepInput",
                                           json::field("duration_ms", &SleepInput::duration_ms, json::u64)};
    return t;
  }
};

struct TaskCreateInput {
  std::string prompt;
  std::optional<std::string> description;
  static const json::Table<TaskCreateInput>& json_table() {
    // Marking the optional description as defaulted changes the array form: `["a"]` is accepted
    // here, while the same shape without the mark is a length error. The expected length in
    // messages still counts both fields.
    static const json::Table<TaskCreateInput> t{
        "TaskCreateInput", json::field("prompt", &TaskCreateInput::prompt, json::text),
        json::field("description", &TaskCreateInput::description, json::text).defaulted()};
    return t;
  }
};

enum class BriefStatus { normal, proactive };
// Names match exactly, including case. Their order here is the order in which an unknown variant
// error lists them.
constexpr auto brief_status =
    json::enumeration<BriefStatus>({{"normal", BriefStatus::normal}, {"proactive", BriefStatus::proactive}});

struct BriefInput {
  std::string message;
  // An empty list is kept as a present, empty vector, which differs from the member being absent.
  std::optional<std::vector<std::string>> attachments;
  // This initialiser is not a default for reading: without a defaulted mark in the table, leaving
  // status out gives a missing field error.
  BriefStatus status = BriefStatus::normal;
  static const json::Table<BriefInput>& json_table() {
    static const json::Table<BriefInput> t{"BriefInput", json::field("message", &BriefInput::message, json::text),
                                           json::field("attachments", &BriefInput::attachments, json::texts),
                                           json::field("status", &BriefInput::status, brief_status)};
    return t;
  }
};

enum class TodoStatus { pending, in_progress, completed };
// With three names the error reads "expected one of" and a comma list, while two names are joined
// by "or".
constexpr auto todo_status = json::enumeration<TodoStatus>(
    {{"pending", TodoStatus::pending}, {"in_progress", TodoStatus::in_progress}, {"completed", TodoStatus::completed}});

struct TodoItem {
  std::string content;
  // The JSON key is activeForm, not the member's name. Keys match by exact case, so activeform is
  // skipped as unknown and the field is then reported missing.
  std::string active_form;
  TodoStatus status = TodoStatus::pending;
  static const json::Table<TodoItem>& json_table() {
    static const json::Table<TodoItem> t{"TodoItem", json::field("content", &TodoItem::content, json::text),
                                         json::field("activeForm", &TodoItem::active_form, json::text),
                                         json::field("status", &TodoItem::status, todo_status)};
    return t;
  }
};

struct TodoWriteInput {
  std::vector<TodoItem> todos;
  static const json::Table<TodoWriteInput>& json_table() {
    static const json::Table<TodoWriteInput> t{
        "TodoWriteInput", json::field("todos", &TodoWriteInput::todos, json::records<TodoItem>)};
    return t;
  }
};

enum class CellType { code, markdown };
enum class EditMode { replace, insert, remove };
constexpr auto cell_type_kind = json::enumeration<CellType>({{"code", CellType::code}, {"markdown", CellType::markdown}});
// The JSON name is delete, which is a C++ keyword, so the enumerator has to be called something
// else.
constexpr auto edit_mode_kind = json::enumeration<EditMode>(
    {{"replace", EditMode::replace}, {"insert", EditMode::insert}, {"delete", EditMode::remove}});

// All members but the path are optional, yet none is defaulted, so the array form needs all five
// elements, with null for those not set.
struct NotebookEditInput {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  std::optional<std::string> new_source;
  std::optional<CellType> cell_type;
  std::optional<EditMode> edit_mode;
  static const json::Table<NotebookEditInput>& json_table() {
    static const json::Table<NotebookEditInput> t{
        "NotebookEditInput", json::field("notebook_path", &NotebookEditInput::notebook_path, json::text),
        json::field("cell_id", &NotebookEditInput::cell_id, json::text),
        json::field("new_source", &NotebookEditInput::new_source, json::text),
        json::field("cell_type", &NotebookEditInput::cell_type, cell_type_kind),
        json::field("edit_mode", &NotebookEditInput::edit_mode, edit_mode_kind)};
    return t;
  }
};

struct ConfigInput {
  std::string setting;
  // The value may be a boolean, a string or a number. Null leaves the optional empty, and a list
  // or an object matches no variant.
  std::optional<json::ConfigValue> value;
  static const json::Table<ConfigInput>& json_table() {
    static const json::Table<ConfigInput> t{"ConfigInput", json::field("setting", &ConfigInput::setting, json::text),
                                            json::field("value", &ConfigInput::value, json::config_value)};
    return t;
  }
};

struct EnterPlanModeInput {
  static const json::Table<EnterPlanModeInput>& json_table() {
    // A table without fields accepts any object, since unknown keys are skipped, and the empty
    // array. Null and an array with elements are still refused.
    static const json::Table<EnterPlanModeInput> t{"EnterPlanModeInput"};
    return t;
  }
};

// Defaulted fields of every presence class, and the other number kinds.
struct TaskOutputInput {
  std::string task_id;
  // The initialisers here differ from the defaults in the table, true and 30000, so a test can
  // tell a default that was applied from a member that was left alone.
  bool block = false;
  std::uint64_t timeout_ms = 0;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> index;
  static const json::Table<TaskOutputInput>& json_table() {
    // A default stands in for an absent field, not for null: null is still a type error for block
    // and tags. It is accepted for index because that member is optional.
    static const json::Table<TaskOutputInput> t{
        "TaskOutputInput", json::field("task_id", &TaskOutputInput::task_id, json::text),
        json::field("block", &TaskOutputInput::block, json::boolean).defaulted(true),
        json::field("timeout_ms", &TaskOutputInput::timeout_ms, json::u64).defaulted(30000),
        json::field("tags", &TaskOutputInput::tags, json::texts).defaulted(),
        json::field("index", &TaskOutputInput::index, json::u32).defaulted(std::nullopt)};
    return t;
  }
};

// Eight fields, the sixth alone defaulted.
struct Eight {
  std::string a, b, c, d, e, f, g, h;
  static const json::Table<Eight>& json_table() {
    // The gap in the middle shows how a short array is counted. Given five elements, the sixth
    // field takes its default and reading stops at the seventh, which is required, so the error
    // says length 6. Given four, it stops at the fifth field and says length 4.
    static const json::Table<Eight> t{"Eight",
                                      json::field("a", &Eight::a, json::text),
                                      json::field("b", &Eight::b, json::text),
                                      json::field("c", &Eight::c, json::text),
                                      json::field("d", &Eight::d, json::text),
                                      json::field("e", &Eight::e, json::text),
                                      json::field("f", &Eight::f, json::text).defaulted("F"),
                                      json::field("g", &Eight::g, json::text),
                                      json::field("h", &Eight::h, json::text)};
    return t;
  }
};

struct Numbers {
  std::int64_t i = 0;
  double x = 0;
  nlohmann::json extra;
  static const json::Table<Numbers>& json_table() {
    // An f64 field also takes integers, so 7 is fine for x, but an i64 field refuses 1.0. The any
    // kind accepts every value, null included, and its default lets the key be left out.
    static const json::Table<Numbers> t{"Numbers", json::field("i", &Numbers::i, json::i64),
                                        json::field("x", &Numbers::x, json::f64),
                                        json::field("extra", &Numbers::extra, json::any).defaulted()};
    return t;
  }
};

// A "type"-tagged union read by hand through a converted kind.
struct Event {
  std::string type;
  std::uint32_t index = 0;
};
struct StopPayload {
  std::uint32_t index = 0;
  static const json::Table<StopPayload>& json_table() {
    static const json::Table<StopPayload> t{"StopPayload", json::field("index", &StopPayload::index, json::u32)};
    return t;
  }
};
// Checks run from the outside in: the value must be an object, then have a type, then the type
// must be a string, and then a known tag. The messages carry no position; reading from text adds
// it.
std::expected<Event, std::string> event_from_value(const nlohmann::json& v) {
  // The error for an unknown tag lists the names in this order.
  static constexpr std::string_view tags[] = {"message_stop", "content_block_stop"};
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum Event"));
  auto it = v.find("type");
  if (it == v.end()) return std::unexpected(std::string("missing field `type`"));
  if (!it->is_string()) return std::unexpected(json::invalid_type(*it, "variant identifier"));
  // This refers to the string inside v, and the returned Event takes its own copy.
  const auto& tag = it->get_ref<const std::string&>();
  // This tag has no payload, so index stays 0 and other members are not looked at.
  if (tag == "message_stop") return Event{tag, 0};
  if (tag != "content_block_stop") return std::unexpected(json::unknown_variant(tag, tags));
  // The whole object is read again as the payload. Its type key is unknown to StopPayload and is
  // skipped, so it needs no removal first.
  auto payload = json::from_value<StopPayload>(v);
  if (!payload) return std::unexpected(payload.error());
  return Event{tag, payload->index};
}
// Repeated keys have to be refused while the text is being read, because the value handed to the
// function holds one entry per key and can no longer show them.
constexpr auto event_kind = json::converted(&event_from_value, json::DuplicateKeys::reject);

// Goes through read_text with a kind, since Event has no table of its own. Accepted text gives an
// empty string.
std::string event_text_error(std::string_view text) {
  auto r = json::read_text(text, event_kind);
  return r ? std::string() : r.error();
}

using ErrorOf = std::string (*)(std::string_view);

// The input must be valid JSON, because nlohmann's parse throws on a syntax error instead of
// returning it. It also stores object keys sorted and keeps the last of repeated ones, which
// decides the error the record reader meets first.
template <class R>
std::string value_error(std::string_view text) {
  auto r = json::from_value<R>(nlohmann::json::parse(text));
  return r ? std::string() : r.error();
}

// Here the record reader sees the raw text, so syntax errors and repeated keys come back as
// ordinary error strings with a position.
template <class R>
std::string text_error(std::string_view text) {
  auto r = json::from_text<R>(text);
  return r ? std::string() : r.error();
}

// Reads a top-level array of records, which needs its own entry point. The signature matches the
// other helpers so that it fits in the same table.
std::string todo_list_text_error(std::string_view text) {
  auto r = json::list_from_text<TodoItem>(text);
  return r ? std::string() : r.error();
}

// Holding the reader as a plain function pointer lets one table mix cases for different record
// types.
struct Case {
  const char* input;
  ErrorOf read;
  const char* error;  // "" means accepted
};

// Reading from a JSON value: keys visited sorted, no positions.
TEST(RecordFromValue, ErrorsAndAcceptance) {
  // Keys are visited in sorted order, so `{"path": 7, "limit": true}` fails on limit. Missing
  // fields are checked after the keys that are present: `{"offset": -1}` complains about the
  // offset, not the absent path.
  const Case cases[] = {
      {R"({"path": "a.txt", "offset": null, "x": [1, 2]})", value_error<ReadFileInput>, ""},
      {R"(["a.txt", 5, 10])", value_error<ReadFileInput>, ""},
      {R"(["a.txt"])", value_error<ReadFileInput>, "invalid length 1, expected struct ReadFileInput with 3 elements"},
      {R"(["a.txt", null, null])", value_error<ReadFileInput>, ""},
      {R"(["a.txt", null, null, 5])", value_error<ReadFileInput>, "invalid length 4, expected fewer elements in array"},
      {R"({})", value_error<ReadFileInput>, "missing field `path`"},
      {R"({"offset": -1})", value_error<ReadFileInput>, "invalid value: integer `-1`, expected usize"},
      {R"({"path": 7, "limit": true})", value_error<ReadFileInput>, "invalid type: boolean `true`, expected usize"},
      {R"({"path": "a", "offset": 2.0})", value_error<ReadFileInput>,
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"path": "a", "limit": 0})", value_error<ReadFileInput>, ""},
      {R"({"path": "a", "limit": 18446744073709551615})", value_error<ReadFileInput>, ""},
      {R"(null)", value_error<ReadFileInput>, "invalid type: null, expected struct ReadFileInput"},
      {R"("a.txt")", value_error<ReadFileInput>, "invalid type: string \"a.txt\", expected struct ReadFileInput"},
      {R"(5)", value_error<ReadFileInput>, "invalid type: integer `5`, expected struct ReadFileInput"},
      {R"({"Path": "a.txt"})", value_error<ReadFileInput>, "missing field `path`"},
      {R"({})", value_error<WriteFileInput>, "missing field `path`"},
      {R"({"path": "a"})", value_error<WriteFileInput>, "missing field `content`"},
      {R"({"path": "a", "old_string": "x", "new_string": "y", "replace_all": "true"})", value_error<EditFileInput>,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"path": "a", "old_string": "x", "new_string": "y", "replace_all": null})", value_error<EditFileInput>, ""},
      {R"({"query": "q", "allowed_domains": {}})", value_error<WebSearchInput>,
       "invalid type: map, expected a sequence"},
      {R"({"query": "q", "blocked_domains": ["a", 1]})", value_error<WebSearchInput>,
       "invalid type: integer `1`, expected a string"},
      {R"({"query": "q", "allowed_domains": [], "blocked_domains": []})", value_error<WebSearchInput>, ""},
      {R"({"query": "q"})", value_error<WebSearchInput>, ""},
      {R"(["*.rs", "src"])", value_error<GlobSearchInputValue>, ""},
      {R"(["*.rs"])", value_error<GlobSearchInputValue>,
       "invalid length 1, expected struct GlobSearchInputValue with 2 elements"},
      {R"({"pattern": "*", "path": 5})", value_error<GlobSearchInputValue>,
       "invalid type: integer `5`, expected a string"},
      {R"({})", value_error<SleepInput>, "missing field `duration_ms`"},
      {R"({"duration_ms": 1000, "note": [1, 2]})", value_error<SleepInput>, ""},
      {R"({"duration_ms": -1})", value_error<SleepInput>, "invalid value: integer `-1`, expected u64"},
      {R"({"duration_ms": 1.5})", value_error<SleepInput>, "invalid type: floating point `1.5`, expected u64"},
      {R"({"duration_ms": 10.0})", value_error<SleepInput>, "invalid type: floating point `10.0`, expected u64"},
      {R"({"duration_ms": 1e3})", value_error<SleepInput>, "invalid type: floating point `1000.0`, expected u64"},
      {R"({"duration_ms": "10"})", value_error<SleepInput>, "invalid type: string \"10\", expected u64"},
      {R"({"duration_ms": null})", value_error<SleepInput>, "invalid type: null, expected u64"},
      {R"({"duration_ms": [1]})", value_error<SleepInput>, "invalid type: sequence, expected u64"},
      {R"({"duration_ms": 18446744073709551616})", value_error<SleepInput>,
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"([])", value_error<SleepInput>, "invalid length 0, expected struct SleepInput with 1 element"},
      {R"(["a"])", value_error<TaskCreateInput>, ""},
      {R"(["a", "b", "c"])", value_error<TaskCreateInput>, "invalid length 3, expected fewer elements in array"},
      {R"([])", value_error<TaskCreateInput>, "invalid length 0, expected struct TaskCreateInput with 2 elements"},
      {R"({"status": 5, "attachments": 7})", value_error<BriefInput>,
       "invalid type: integer `7`, expected a sequence"},
      {R"({"message": "m"})", value_error<BriefInput>, "missing field `status`"},
      {R"({"status": "normal"})", value_error<BriefInput>, "missing field `message`"},
      {R"({"message": "m", "status": "urgent"})", value_error<BriefInput>,
       "unknown variant `urgent`, expected `normal` or `proactive`"},
      {R"({"content": "a", "activeForm": "b", "status": "Pending"})", value_error<TodoItem>,
       "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"content": "a", "activeForm": "b", "status": {"completed": null}})", value_error<TodoItem>, ""},
      {R"({"content": "a", "activeform": "b", "status": "pending"})", value_error<TodoItem>,
       "missing field `activeForm`"},
      {R"({"todos": [{"content": "a", "activeForm": "b", "status": "pending"}, {"content": "c"}]})",
       value_error<TodoWriteInput>, "missing field `activeForm`"},
      {R"({"todos": [["a", "b", "done"]]})", value_error<TodoWriteInput>,
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"todos": {}})", value_error<TodoWriteInput>, "invalid type: map, expected a sequence"},
      {R"({"notebook_path": "a.ipynb", "cell_type": "Code"})", value_error<NotebookEditInput>,
       "unknown variant `Code`, expected `code` or `markdown`"},
      {R"({"notebook_path": "a.ipynb", "edit_mode": "append"})", value_error<NotebookEditInput>,
       "unknown variant `append`, expected one of `replace`, `insert`, `delete`"},
      {R"({"notebook_path": "n", "cell_type": {"code": null}})", value_error<NotebookEditInput>, ""},
      {R"({"notebook_path": "n", "cell_type": {"code": 1}})", value_error<NotebookEditInput>,
       "invalid type: integer `1`, expected unit"},
      {R"({"notebook_path": "n", "cell_type": {}})", value_error<NotebookEditInput>,
       "invalid value: map, expected map with a single key"},
      {R"({"notebook_path": "n", "cell_type": {"code": null, "markdown": null}})", value_error<NotebookEditInput>,
       "invalid value: map, expected map with a single key"},
      {R"({"notebook_path": "n", "cell_type": {"raw": null}})", value_error<NotebookEditInput>,
       "unknown variant `raw`, expected `code` or `markdown`"},
      {R"({"notebook_path": "n", "cell_type": 7})", value_error<NotebookEditInput>,
       "invalid type: integer `7`, expected string or map"},
      {R"({"notebook_path": "n", "cell_type": null})", value_error<NotebookEditInput>, ""},
      {R"(["a.ipynb"])", value_error<NotebookEditInput>,
       "invalid length 1, expected struct NotebookEditInput with 5 elements"},
      {R"(["a.ipynb", null, null, null, null])", value_error<NotebookEditInput>, ""},
      {R"({"setting": "x", "value": {"a": 1}})", value_error<ConfigInput>,
       "data did not match any variant of untagged enum ConfigValue"},
      {R"({"setting": "x", "value": [1]})", value_error<ConfigInput>,
       "data did not match any variant of untagged enum ConfigValue"},
      {R"({})", value_error<EnterPlanModeInput>, ""},
      {R"({"anything": 1})", value_error<EnterPlanModeInput>, ""},
      {R"([])", value_error<EnterPlanModeInput>, ""},
      {R"([1])", value_error<EnterPlanModeInput>, "invalid length 1, expected fewer elements in array"},
      {R"(null)", value_error<EnterPlanModeInput>, "invalid type: null, expected struct EnterPlanModeInput"},
      {R"({"task_id": "t", "tags": null})", value_error<TaskOutputInput>, "invalid type: null, expected a sequence"},
      {R"({"task_id": "t", "block": null})", value_error<TaskOutputInput>, "invalid type: null, expected a boolean"},
      {R"({"task_id": "t", "index": null})", value_error<TaskOutputInput>, ""},
      {R"({"task_id": "t", "index": 4294967295})", value_error<TaskOutputInput>, ""},
      {R"({"task_id": "t", "index": 4294967296})", value_error<TaskOutputInput>,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"task_id": "t", "index": -1})", value_error<TaskOutputInput>, "invalid value: integer `-1`, expected u32"},
      {R"({"task_id": "t", "index": "3"})", value_error<TaskOutputInput>, "invalid type: string \"3\", expected u32"},
      {R"(["a", "b", "c", "d", "e"])", value_error<Eight>, "invalid length 6, expected struct Eight with 8 elements"},
      {R"(["a", "b", "c", "d"])", value_error<Eight>, "invalid length 4, expected struct Eight with 8 elements"},
      {R"({"i": 9223372036854775808, "x": 1})", value_error<Numbers>,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i": 1.0, "x": 1})", value_error<Numbers>, "invalid type: floating point `1.0`, expected i64"},
      {R"({"i": -9223372036854775808, "x": "1"})", value_error<Numbers>, "invalid type: string \"1\", expected f64"},
      {R"({"i": -5, "x": 7, "extra": null})", value_error<Numbers>, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

// Reading from JSON text: written key order, duplicate keys, syntax errors,
// and the position of every failure.
TEST(RecordFromText, ErrorsCarryPositions) {
  // A wrong scalar is reported at its end: the 7 in `{"path": 7}` is column 10. A wrong list or
  // map is refused before its opening bracket is consumed, so `{"path": [1]}` gives column 9. A
  // missing field is reported at the closing brace. Too many array elements count as trailing
  // characters here, where reading from a value gives a length error.
  const Case cases[] = {
      {R"({"path": "a", "path": "b"})", text_error<ReadFileInput>, "duplicate field `path` at line 1 column 20"},
      {R"({"x": 1, "x": 2, "path": "a"})", text_error<ReadFileInput>, ""},  // unknown keys may repeat
      {R"({"offset": 1})", text_error<ReadFileInput>, "missing field `path` at line 1 column 13"},
      {R"({"path": 7})", text_error<ReadFileInput>, "invalid type: integer `7`, expected a string at line 1 column 10"},
      // Written order: path is met before limit here.
      {R"({"path": 7, "limit": true})", text_error<ReadFileInput>,
       "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"path": "a", "offset": -1})", text_error<ReadFileInput>,
       "invalid value: integer `-1`, expected usize at line 1 column 26"},
      {R"({"path": [1]})", text_error<ReadFileInput>, "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"path": "a",})", text_error<ReadFileInput>, "trailing comma at line 1 column 14"},
      {R"({"path": "a"} x)", text_error<ReadFileInput>, "trailing characters at line 1 column 15"},
      {"", text_error<ReadFileInput>, "EOF while parsing a value at line 1 column 0"},
      {R"({"path": "a")", text_error<ReadFileInput>, "EOF while parsing an object at line 1 column 12"},
      {R"(["a.txt"])", text_error<ReadFileInput>,
       "invalid length 1, expected struct ReadFileInput with 3 elements at line 1 column 9"},
      {R"(["a.txt", null, null, 5])", text_error<ReadFileInput>, "trailing characters at line 1 column 23"},
      {R"(["a.txt", null, null,])", text_error<ReadFileInput>, "trailing comma at line 1 column 22"},
      {"null", text_error<ReadFileInput>, "invalid type: null, expected struct ReadFileInput at line 1 column 4"},
      {R"({"x": [1, 2,], "path": "a"})", text_error<ReadFileInput>, "trailing comma at line 1 column 13"},
      {"{\n  \"path\": x\n}", text_error<ReadFileInput>, "expected value at line 2 column 11"},
      {R"({"path": "a\qb"})", text_error<ReadFileInput>, "invalid escape at line 1 column 13"},
      {R"({"content":"a","activeForm":"b","status":7})", text_error<TodoItem>, "expected value at line 1 column 42"},
      {R"({"content":"a","activeForm":"b","status":{}})", text_error<TodoItem>,
       "expected value at line 1 column 43"},
      {R"({"content":"a","activeForm":"b","status":{"pending":null,"completed":null}})", text_error<TodoItem>,
       "expected value at line 1 column 56"},
      {R"({"content":"a","activeForm":"b","status":{"pending":1}})", text_error<TodoItem>,
       "invalid type: integer `1`, expected unit at line 1 column 53"},
      {R"({"content":"a","activeForm":"b","status":{"pending":null}})", text_error<TodoItem>, ""},
      {R"({"todos":[{"content":"a","activeForm":"b"}]})", text_error<TodoWriteInput>,
       "missing field `status` at line 1 column 42"},
      {R"({"setting":"x","value":[1]})", text_error<ConfigInput>,
       "data did not match any variant of untagged enum ConfigValue at line 1 column 27"},
      {R"({"setting":"x","value":2})", text_error<ConfigInput>, ""},
      {"[1]", text_error<EnterPlanModeInput>, "trailing characters at line 1 column 2"},
      {"[\n  {\"content\": \"a\", \"activeForm\": \"b\", \"status\": \"done\"}\n]", todo_list_text_error,
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 2 column 54"},
      {R"([["a", "b", "pending", 1]])", todo_list_text_error, "trailing characters at line 1 column 24"},
      {R"([["a", "b", "pending"],])", todo_list_text_error, "trailing comma at line 1 column 24"},
      {R"([["a", "b", "pending"]] [])", todo_list_text_error, "trailing characters at line 1 column 25"},
      {R"({"a": 1})", todo_list_text_error, "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"content": "a", "activeForm": "b", "status": "pending"}])", todo_list_text_error, ""},
      // Converted kinds read the value whole: their errors sit at its end.
      {R"({"index": 1, "type": "ping"})", event_text_error,
       "unknown variant `ping`, expected `message_stop` or `content_block_stop` at line 1 column 28"},
      {R"({"type": "content_block_stop", "index": -1} )", event_text_error,
       "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {R"({"type": "message_stop", "extra": {"a": [1, {}]}})", event_text_error, ""},
      {R"({"type":"a","type":"b"})", event_text_error, "duplicate field `type` at line 1 column 18"},
      {R"({"type": "message_stop"} {})", event_text_error, "trailing characters at line 1 column 26"},
      {R"({"type": "message_stop", "x": tru})", event_text_error, "expected ident at line 1 column 34"},
  };
  // The input is printed with a failure, since the loop's source line is the same for all cases.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

TEST(RecordFromValue, FillsFields) {
  auto r = json::from_value<ReadFileInput>(nlohmann::json::parse(R"(["a.txt", 5, 10])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "a.txt");
  EXPECT_EQ(r->offset, 5u);
  EXPECT_EQ(r->limit, 10u);

  // A value built in code holds small integers as signed numbers.
  r = json::from_value<ReadFileInput>(nlohmann::json{{"path", "b"}, {"offset", 3}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->offset, 3u);
  // The second read replaced the whole record, so the limit of 10 from the first one is gone.
  EXPECT_FALSE(r->limit);

  auto b = json::from_value<BriefInput>(nlohmann::json::parse(R"({"message": "m", "status": "proactive",
      "attachments": []})"));
  ASSERT_TRUE(b) << b.error();
  // Proactive differs from the member's initialiser, so this shows that the status was really
  // read.
  EXPECT_EQ(b->status, BriefStatus::proactive);
  // The optional must hold a list before it is dereferenced on the next line.
  ASSERT_TRUE(b->attachments);
  EXPECT_TRUE(b->attachments->empty());
  b = json::from_value<BriefInput>(nlohmann::json::parse(R"({"message": "m", "status": "normal"})"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->attachments);

  auto t = json::from_value<TaskCreateInput>(nlohmann::json::parse(R"(["do it"])"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->prompt, "do it");
  EXPECT_FALSE(t->description);

  // The first item is in array form. The second is an object with its keys out of table order and
  // its status written as a map with a single key whose value is null, which means the same as the
  // bare name.
  auto todos = json::from_value<TodoWriteInput>(
      nlohmann::json::parse(R"({"todos": [["a", "doing a", "in_progress"],
                                           {"status": {"completed": null}, "content": "b", "activeForm": "doing b"}]})"));
  ASSERT_TRUE(todos) << todos.error();
  // Stops the test before the items are indexed if the count is wrong.
  ASSERT_EQ(todos->todos.size(), 2u);
  EXPECT_EQ(todos->todos[0].active_form, "doing a");
  EXPECT_EQ(todos->todos[0].status, TodoStatus::in_progress);
  EXPECT_EQ(todos->todos[1].content, "b");
  EXPECT_EQ(todos->todos[1].status, TodoStatus::completed);
}

TEST(RecordFromValue, DefaultsApplyOnlyWhenAbsent) {
  // Both ways of leaving fields out must give the same defaults: keys missing from an object, and
  // an array that ends after its first element.
  for (const char* input : {R"({"task_id": "t"})", R"(["t"])"}) {
    auto r = json::from_value<TaskOutputInput>(nlohmann::json::parse(input));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->task_id, "t");
    EXPECT_TRUE(r->block) << input;
    EXPECT_EQ(r->timeout_ms, 30000u) << input;
    EXPECT_TRUE(r->tags.empty());
    EXPECT_FALSE(r->index);
  }
  // False and 0 are explicit values and must win over the defaults of true and 30000, so presence
  // decides and not whether a value looks empty.
  auto r = json::from_value<TaskOutputInput>(
      nlohmann::json::parse(R"({"task_id": "t", "block": false, "timeout_ms": 0, "tags": ["x"], "index": 2})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->block);
  EXPECT_EQ(r->timeout_ms, 0u);
  EXPECT_EQ(r->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r->index, 2u);

  auto e = json::from_value<Eight>(nlohmann::json::parse(R"(["a", "b", "c", "d", "e", "f", "g", "h"])"));
  ASSERT_TRUE(e) << e.error();
  // Lower case f comes from the input, while the default is upper case, so the two cannot be
  // confused.
  EXPECT_EQ(e->f, "f");
  // Empty strings count as present, so the other seven fields are satisfied and the absent f alone
  // is filled in.
  e = json::from_value<Eight>(nlohmann::json::parse(R"({"a":"","b":"","c":"","d":"","e":"","g":"","h":""})"));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->f, "F");
}

TEST(RecordFromValue, ConfigValueKinds) {
  // Parses and reads in one step, so that the calls below differ in nothing but their input.
  auto read = [](const char* text) { return json::from_value<ConfigInput>(nlohmann::json::parse(text)); };
  auto r = read(R"({"setting": "theme"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->value);
  r = read(R"({"setting": "theme", "value": null})");
  ASSERT_TRUE(r);
  // An explicit null ends up the same as leaving the key out; the record cannot tell them apart.
  EXPECT_FALSE(r->value);
  r = read(R"({"setting": "verbose", "value": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, json::ConfigValue(true));
  r = read(R"({"setting": "verbose", "value": "true"})");
  ASSERT_TRUE(r);
  // The quoted word stays a string and is not taken for the boolean.
  EXPECT_EQ(r->value, json::ConfigValue(std::string("true")));
  r = read(R"({"setting": "x", "value": 2})");
  ASSERT_TRUE(r);
  // The integer 2 is held as a floating-point number, so it equals a value built from 2.0.
  EXPECT_EQ(r->value, json::ConfigValue(2.0));
}

TEST(RecordFromText, ReadsSameRecordsAsValues) {
  // Covers white space around and inside the object, a carriage return with line feed, keys out of
  // table order, and a surrogate pair that becomes one four-byte character.
  auto r = json::from_text<ReadFileInput>(" {\"limit\": 3,\r\n \"path\": \"a\\u00e9\\ud83d\\ude00\"} \n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r->limit, 3u);

  auto n = json::from_text<Numbers>(R"({"extra": {"b": 1, "a": [true, null], "b": 2}, "x": -2.5e1, "i": -7})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->i, -7);
  EXPECT_EQ(n->x, -25.0);
  // Inside a member of the any kind a repeated key is allowed and the last value wins, so b is 2.
  // A repeated key that belongs to the record itself is an error.
  EXPECT_EQ(n->extra, nlohmann::json::parse(R"({"a": [true, null], "b": 2})"));

  // One list may mix both spellings of a status, the bare name and the map with a single key.
  auto list = json::list_from_text<TodoItem>(R"([["a", "doing a", "pending"], ["b", "doing b", {"completed": null}]])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].status, TodoStatus::completed);
}

TEST(RecordText, DescribesUnexpectedValues) {
  struct {
    nlohmann::json value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {false, "boolean `false`"},
      {-3, "integer `-3`"},
      {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
      {2.0, "floating point `2.0`"},
      {-0.0, "floating point `-0.0`"},
      {0.1, "floating point `0.1`"},
      {1e-7, "floating point `0.0000001`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {123.456, "floating point `123.456`"},
      {"a\"b\\c\nd\te\x01\x7f", R"(string "a\"b\\c\nd\te\u{1}\u{7f}")"},
      {nlohmann::json::array(), "sequence"},
      {nlohmann::json::object(), "map"},
  };
  // The failure message uses the value's own JSON text, to set it apart from the description being
  // tested.
  for (const auto& c : cases) EXPECT_EQ(json::describe_unexpected(c.value), c.text) << c.value.dump();
}

TEST(EnumKind, MapsNamesBothWays) {
  EXPECT_EQ(todo_status.name_of(TodoStatus::in_progress), "in_progress");
  EXPECT_EQ(todo_status.from_name("completed"), TodoStatus::completed);
  // Lookup by name is case sensitive, and an unknown name gives an empty result instead of an
  // error.
  EXPECT_EQ(todo_status.from_name("Completed"), std::nullopt);
  const std::string_view one[] = {"a"};
  // A single known name is listed bare, with neither "or" nor "one of".
  EXPECT_EQ(json::unknown_variant("b", one), "unknown variant `b`, expected `a`");
}

}  // namespace
