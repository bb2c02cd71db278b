// Table-driven reading of typed records from JSON values and JSON text.
//
// A record type declares its field table once, as a static member function
// `json_table()`, and every reader works from that table:
//
//   struct ReadFileInput {
//     std::string path;
//     std::optional<std::uint64_t> offset;
//     std::optional<std::uint64_t> limit;
//     static const json::Table<ReadFileInput>& json_table();
//   };
//
//   // in the .cpp (json/record.h is cheap: it needs no nlohmann/json.hpp)
//   const json::Table<ReadFileInput>& ReadFileInput::json_table() {
//     static const json::Table<ReadFileInput> table{
//         "ReadFileInput",
//         json::field("path", &ReadFileInput::path, json::text),
//         json::field("offset", &ReadFileInput::offset, json::usize),
//         json::field("limit", &ReadFileInput::limit, json::usize)};
//     return table;
//   }
//
//   std::expected<ReadFileInput, std::string> r = json::from_value<ReadFileInput>(value);
//   auto r2 = json::from_text<ReadFileInput>(R"({"path": "a.txt"})");
//   json::list_from_value<TodoItem>(v), json::list_from_text<TodoItem>(text)
//   json::read(value, kind), json::read_text(text, kind)   // any kind at the top
//
// A record that should offer its own entry point forwards to these:
//   static std::expected<R, std::string> from_value(const nlohmann::json& v) {
//     return json::from_value<R>(v);
//   }
// (Spell nlohmann::json out; `using json = nlohmann::json;` at namespace scope
// clashes with this namespace.)
//
// Presence comes from the member type and the field builder:
//   member T                      required: "missing field `KEY`" when absent
//   member std::optional<T>       optional: absent key or null gives none
//   .defaulted(v) / .defaulted()  takes v (or T{}) when the key is absent or an
//                                 array ends before it; null is accepted only
//                                 when the member is a std::optional
//
// Kinds (what the JSON value must be; the text after "expected" on a mismatch):
//   json::text                    string                          "a string"
//   json::boolean                 true / false                    "a boolean"
//   json::u64, json::usize        integer 0..2^64-1               "u64" / "usize"
//   json::u32                     integer 0..4294967295           "u32"
//   json::i64                     integer in signed 64-bit range  "i64"
//   json::f64                     any number                      "f64"
//   json::texts                   array of strings                "a sequence"
//   json::list(kind)              array of `kind`                 "a sequence"
//   json::record<R>               nested record (object or array) "struct R"
//   json::records<R>              array of records                "a sequence"
//   json::enumeration<E>({{"a", E::a}, ...})
//                                 "a" or {"a": null}              "string or map"
//   json::any                     any value, null included (member nlohmann::json)
//   json::config_value            string, boolean or number as json::ConfigValue;
//                                 else "data did not match any variant of
//                                 untagged enum ConfigValue"
//   json::converted<T>(fn[, DuplicateKeys::reject])
//                                 the whole value passed to fn (JSON value -> T
//                                 or a message); for untagged, internally
//                                 tagged or hand-read shapes
//
// Hand-read shapes (a "type"-tagged union, say) are one converted kind:
//   std::expected<Event, std::string> event_from_value(const nlohmann::json& v);
//   json::read_text(text, json::converted(&event_from_value, json::DuplicateKeys::reject));
// From text the value is parsed whole first, so the converter's error is
// placed at the end of the value; with reject, a repeated key anywhere in it
// fails with "duplicate field `KEY`" placed at that key. The helpers at the
// end of this header give the standard texts (invalid_type, unknown_variant).
//
// A record may keep the members no field names (Table::with_rest), like a
// content block that is its "type" plus whatever else the peer sent.
//
// Reading a record from a JSON value:
//   - an object is read by key, visiting keys in the order the value keeps
//     them (ascending byte order for nlohmann::json); keys that name no field
//     are skipped unexamined; the first failing value ends the reading; then
//     the first required field not met fails with "missing field `KEY`";
//   - an array is read by position in field order: when it ends before a
//     field that is not defaulted: "invalid length i, expected struct NAME
//     with K elements" ("with 1 element" for K = 1); surplus elements:
//     "invalid length n, expected fewer elements in array";
//   - anything else: "invalid type: U, expected struct NAME".
//   U describes the value found: "null", "boolean `true`", "integer `-3`",
//   "floating point `2.0`", "string \"a\"", "sequence", "map".
//
// Reading from JSON text streams over the text with the same rules, except
// that keys are visited in written order (a repeated field key fails with
// "duplicate field `KEY`"), syntax errors are reported as in json/parse.h,
// surplus array elements fail with "trailing characters" (or "trailing comma"
// when only a comma follows), an enumeration written neither as a string nor
// as a one-key object fails with "expected value", and every error ends with
// " at line L column C". Errors a value cannot place itself (missing and
// duplicate fields, invalid lengths, converted kinds) are placed where the
// enclosing object or array ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/parse.h"

namespace json {

class RecordTable;

// One value being read, either a node of a JSON value or the next value of a
// JSON text. Kinds call it; record types never do. Every method returns false
// after recording the failure; the reader then stops.
class Cursor {
 public:
  using ElementFn = bool (*)(Cursor& element, void* context);
  // Told the element count before the first element, where it is known.
  using ReserveFn = void (*)(std::size_t count, void* context);
  // Converts a whole JSON value; on failure sets `error` and returns false.
  using ConvertFn = bool (*)(const nlohmann::json& value, void* context, std::string& error);
  // The same, also given the keys of the value's top-level object as written
  // (repeats kept); empty when the value is no object.
  using ConvertKeysFn = bool (*)(const nlohmann::json& value, std::span<const std::string> keys, void* context,
                                 std::string& error);

  // Consumes a null when one stands here and sets `was_null`.
  virtual bool take_null(bool& was_null) = 0;
  virtual bool text(std::string& out) = 0;
  virtual bool boolean(bool& out) = 0;
  virtual bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view name) = 0;
  virtual bool signed_integer(std::int64_t& out, std::string_view name) = 0;
  virtual bool floating(double& out, std::string_view name) = 0;
  // `index` receives the position of the matched name in `names`.
  virtual bool enumeration(std::span<const std::string_view> names, std::size_t& index) = 0;
  virtual bool any(nlohmann::json& out) = 0;
  virtual bool record(const RecordTable& table, void* out) = 0;
  // Calls `element` once per array element, in order; `reserve` (may be
  // null) first, when the element count is known without reading them.
  virtual bool list(ElementFn element, void* context, ReserveFn reserve) = 0;
  // Reads the whole value here, then converts it. From text, `duplicates`
  // decides what a repeated key inside the value does.
  virtual bool convert(ConvertFn convert, void* context, DuplicateKeys duplicates) = 0;
  // Reads the whole value here (repeated keys keep their last value), then
  // converts it with its top-level keys. A JSON value lists each key once, so
  // only a text can show a repeat.
  virtual bool convert_keys(ConvertKeysFn convert, void* context) = 0;

 protected:
  ~Cursor() = default;
};

// ---- kinds ---------------------------------------------------------------

struct TextKind {
  using value_type = std::string;
  bool read(Cursor& c, std::string& out) const { return c.text(out); }
};
inline constexpr TextKind text{};

struct BooleanKind {
  using value_type = bool;
  bool read(Cursor& c, bool& out) const { return c.boolean(out); }
};
inline constexpr BooleanKind boolean{};

template <class T>
struct UnsignedKind {
  using value_type = T;
  std::string_view name;
  bool read(Cursor& c, T& out) const {
    std::uint64_t v = 0;
    if (!c.unsigned_integer(v, std::numeric_limits<T>::max(), name)) return false;
    out = static_cast<T>(v);
    return true;
  }
};
inline constexpr UnsignedKind<std::uint64_t> u64{"u64"};
inline constexpr UnsignedKind<std::size_t> usize{"usize"};
inline constexpr UnsignedKind<std::uint32_t> u32{"u32"};

struct SignedKind {
  using value_type = std::int64_t;
  std::string_view name;
  bool read(Cursor& c, std::int64_t& out) const { return c.signed_integer(out, name); }
};
inline constexpr SignedKind i64{"i64"};

struct FloatKind {
  using value_type = double;
  std::string_view name;
  bool read(Cursor& c, double& out) const { return c.floating(out, name); }
};
inline constexpr FloatKind f64{"f64"};

struct AnyKind {
  using value_type = nlohmann::json;
  bool read(Cursor& c, nlohmann::json& out) const { return c.any(out); }
};
inline constexpr AnyKind any{};

template <class K>
struct ListKind {
  using value_type = std::vector<typename K::value_type>;
  K element;
  // Room reserved up front is min(element count, cap); 0 reserves nothing.
  // Lists read from text never reserve: their length is not known ahead.
  std::size_t reserve_cap = 0;
  bool read(Cursor& c, value_type& out) const {
    out.clear();
    struct Context {
      const K* kind;
      value_type* out;
      std::size_t cap;
    } ctx{&element, &out, reserve_cap};
    return c.list(
        [](Cursor& e, void* p) {
          auto* x = static_cast<Context*>(p);
          x->out->emplace_back();
          return x->kind->read(e, x->out->back());
        },
        &ctx,
        [](std::size_t count, void* p) {
          auto* x = static_cast<Context*>(p);
          if (x->cap > 0) x->out->reserve(count < x->cap ? count : x->cap);
        });
  }
};
template <class K>
constexpr ListKind<K> list(K element, std::size_t reserve_cap = 0) {
  return ListKind<K>{element, reserve_cap};
}
inline constexpr ListKind<TextKind> texts{};

template <class R>
struct RecordKind {
  using value_type = R;
  bool read(Cursor& c, R& out) const { return c.record(R::json_table(), &out); }
};
template <class R>
inline constexpr RecordKind<R> record{};
template <class R>
inline constexpr ListKind<RecordKind<R>> records{};
// A list of records that reserves room for at most `cap` of them up front, so
// a peer's huge array never turns into one huge allocation before reading.
template <class R>
constexpr ListKind<RecordKind<R>> capped_records(std::size_t cap) {
  return ListKind<RecordKind<R>>{RecordKind<R>{}, cap};
}

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// The declared names of an enumeration, in order. Also serves as the enum's
// wire-form mapping (name_of / from_name), so declare it once per enum.
template <class E, std::size_t N>
struct EnumKind {
  using value_type = E;
  std::array<std::string_view, N> names;
  std::array<E, N> values;

  bool read(Cursor& c, E& out) const {
    std::size_t i = 0;
    if (!c.enumeration(names, i)) return false;
    out = values[i];
    return true;
  }
  constexpr std::string_view name_of(E e) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == e) return names[i];
    return {};
  }
  constexpr std::optional<E> from_name(std::string_view s) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == s) return values[i];
    return std::nullopt;
  }
};
template <class E, std::size_t N>
constexpr EnumKind<E, N> enumeration(const EnumName<E> (&entries)[N]) {
  EnumKind<E, N> k{};
  for (std::size_t i = 0; i < N; ++i) {
    k.names[i] = entries[i].name;
    k.values[i] = entries[i].value;
  }
  return k;
}

template <class T>
struct ConvertedKind {
  using value_type = T;
  using Fn = std::expected<T, std::string> (*)(const nlohmann::json&);
  Fn fn;
  DuplicateKeys duplicates = DuplicateKeys::keep_last;
  bool read(Cursor& c, T& out) const {
    struct Context {
      Fn fn;
      T* out;
    } ctx{fn, &out};
    return c.convert(
        [](const nlohmann::json& v, void* p, std::string& error) {
          auto* x = static_cast<Context*>(p);
          auto r = x->fn(v);
          if (!r) {
            error = std::move(r.error());
            return false;
          }
          *x->out = std::move(*r);
          return true;
        },
        &ctx, duplicates);
  }
};
template <class T>
constexpr ConvertedKind<T> converted(std::expected<T, std::string> (*fn)(const nlohmann::json&),
                                     DuplicateKeys duplicates = DuplicateKeys::keep_last) {
  return ConvertedKind<T>{fn, duplicates};
}

// Like converted, for shapes that must see repeated keys of the value's own
// object, which a parsed value has already folded (untagged unions whose
// variants are records: a repeated field fails that variant).
template <class T>
struct ConvertedKeysKind {
  using value_type = T;
  using Fn = std::expected<T, std::string> (*)(const nlohmann::json&, std::span<const std::string> keys);
  Fn fn;
  bool read(Cursor& c, T& out) const {
    struct Context {
      Fn fn;
      T* out;
    } ctx{fn, &out};
    return c.convert_keys(
        [](const nlohmann::json& v, std::span<const std::string> keys, void* p, std::string& error) {
          auto* x = static_cast<Context*>(p);
          auto r = x->fn(v, keys);
          if (!r) {
            error = std::move(r.error());
            return false;
          }
          *x->out = std::move(*r);
          return true;
        },
        &ctx);
  }
};
template <class T>
constexpr ConvertedKeysKind<T> converted_with_keys(
    std::expected<T, std::string> (*fn)(const nlohmann::json&, std::span<const std::string> keys)) {
  return ConvertedKeysKind<T>{fn};
}

// A setting value without a tag: text, boolean, or any number as a double.
using ConfigValue = std::variant<std::string, bool, double>;
std::expected<ConfigValue, std::string> read_config_value(const nlohmann::json& value);
inline constexpr ConvertedKind<ConfigValue> config_value{&read_config_value, DuplicateKeys::keep_last};

// ---- fields and tables ---------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Type-erased access to one field of one record type.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  // Reads the value standing at `c` into the field of `record`.
  virtual bool read(Cursor& c, void* record) const = 0;
  // The field was not met: stores its default, or none.
  virtual void absent(void* record) const = 0;
};

struct FieldSpec {
  std::string_view key;
  bool optional = false;   // member is std::optional: null and absence give none
  bool defaulted = false;  // has a default for absence
  std::shared_ptr<const FieldAccess> access;
};

template <class R, class M, class K>
class Field {
  static_assert(std::is_same_v<M, typename K::value_type> ||
                    std::is_same_v<M, std::optional<typename K::value_type>>,
                "a field's member must be the kind's value type or a std::optional of it");

 public:
  constexpr Field(std::string_view key, M R::*member, K kind) : key_(key), member_(member), kind_(kind) {}

  // Absence (and, in an array, running out before it) gives `value`.
  Field defaulted(M value) && {
    default_ = std::move(value);
    return std::move(*this);
  }
  Field defaulted() && {
    default_ = M{};
    return std::move(*this);
  }

  FieldSpec spec() const {
    struct Access final : FieldAccess {
      M R::*member;
      K kind;
      std::optional<M> fallback;
      bool read(Cursor& c, void* record) const override {
        M& m = static_cast<R*>(record)->*member;
        if constexpr (detail::is_optional<M>::value) {
          bool was_null = false;
          if (!c.take_null(was_null)) return false;
          if (was_null) {
            m.reset();
            return true;
          }
          typename K::value_type v{};
          if (!kind.read(c, v)) return false;
          m = std::move(v);
          return true;
        } else {
          return kind.read(c, m);
        }
      }
      void absent(void* record) const override {
        M& m = static_cast<R*>(record)->*member;
        if (fallback) {
          m = *fallback;
        } else if constexpr (detail::is_optional<M>::value) {
          m.reset();
        }
      }
    };
    auto a = std::make_shared<Access>();
    a->member = member_;
    a->kind = kind_;
    a->fallback = default_;
    return FieldSpec{key_, detail::is_optional<M>::value, default_.has_value(), std::move(a)};
  }

 private:
  std::string_view key_;
  M R::*member_;
  K kind_;
  std::optional<M> default_;
};

template <class R, class M, class K>
Field<R, M, K> field(std::string_view key, M R::*member, K kind) {
  return Field<R, M, K>(key, member, kind);
}

// Where a record keeps the members whose keys name none of its fields.
class RestAccess {
 public:
  virtual ~RestAccess() = default;
  // Reads the value standing at `c` as the member `key` of `record`.
  virtual bool read(Cursor& c, std::string key, void* record) const = 0;
};

// A record's name (as in "struct NAME") and its fields in their fixed order.
class RecordTable {
 public:
  std::string_view name() const { return name_; }
  std::span<const FieldSpec> fields() const { return fields_; }
  // Index of the field with exactly this key, or -1.
  int find(std::string_view key) const;
  // Set when the record keeps its other members (see Table::with_rest).
  const RestAccess* rest() const { return rest_.get(); }

 protected:
  RecordTable(std::string_view name, std::vector<FieldSpec> fields)
      : name_(name), fields_(std::move(fields)) {}

  std::shared_ptr<const RestAccess> rest_;

 private:
  std::string_view name_;
  std::vector<FieldSpec> fields_;
};

template <class R>
class Table : public RecordTable {
 public:
  template <class... M, class... K>
  explicit Table(std::string_view name, Field<R, M, K>... fields)
      : RecordTable(name, std::vector<FieldSpec>{fields.spec()...}) {}

  // Every member whose key names no field goes into `member`, a map from
  // key to JSON value (std::map<std::string, nlohmann::json>); a repeated
  // key keeps its last value. Such a record is read from objects only: an
  // array fails with "invalid type: sequence, expected struct NAME".
  template <class M>
  Table with_rest(M R::*member) && {
    struct Access final : RestAccess {
      M R::*member;
      explicit Access(M R::*m) : member(m) {}
      bool read(Cursor& c, std::string key, void* record) const override {
        typename M::mapped_type value;
        if (!c.any(value)) return false;
        (static_cast<R*>(record)->*member).insert_or_assign(std::move(key), std::move(value));
        return true;
      }
    };
    rest_ = std::make_shared<Access>(member);
    return std::move(*this);
  }
};

// ---- entry points --------------------------------------------------------

namespace detail {
using ReadFn = bool (*)(Cursor& c, void* context);
// Runs `read` over a JSON value; returns the error text on failure.
std::optional<std::string> read_value(const nlohmann::json& value, ReadFn read, void* context);
// Runs `read` over the one value of a JSON text; errors end with the position.
std::optional<std::string> read_text(std::string_view text, ReadFn read, void* context);

template <class K>
struct KindContext {
  const K* kind;
  typename K::value_type* out;
  static bool run(Cursor& c, void* p) {
    auto* x = static_cast<KindContext*>(p);
    return x->kind->read(c, *x->out);
  }
};
}  // namespace detail

// Reads a value of any kind from a JSON value (no position in the errors).
template <class K>
std::expected<typename K::value_type, std::string> read(const nlohmann::json& value, const K& kind) {
  typename K::value_type out{};
  detail::KindContext<K> ctx{&kind, &out};
  if (auto e = detail::read_value(value, &detail::KindContext<K>::run, &ctx)) return std::unexpected(std::move(*e));
  return out;
}

// Reads a value of any kind from JSON text (errors end " at line L column C").
template <class K>
std::expected<typename K::value_type, std::string> read_text(std::string_view text, const K& kind) {
  typename K::value_type out{};
  detail::KindContext<K> ctx{&kind, &out};
  if (auto e = detail::read_text(text, &detail::KindContext<K>::run, &ctx)) return std::unexpected(std::move(*e));
  return out;
}

template <class R>
std::expected<R, std::string> from_value(const nlohmann::json& value) {
  return read(value, record<R>);
}
template <class R>
std::expected<R, std::string> from_text(std::string_view text) {
  return read_text(text, record<R>);
}
template <class R>
std::expected<std::vector<R>, std::string> list_from_value(const nlohmann::json& value) {
  return read(value, records<R>);
}
template <class R>
std::expected<std::vector<R>, std::string> list_from_text(std::string_view text) {
  return read_text(text, records<R>);
}

// ---- error texts, for readers written by hand ------------------------------

// U of the error texts: "null", "boolean `true`", "integer `-3`",
// "floating point `2.0`", "string \"a\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);
// "floating point `X`" parts: shortest round-trip digits, never an exponent,
// ".0" added to a whole value.
std::string format_float(double value);
// "string \"...\"" part: the text in double quotes with backslash escapes.
std::string quote_string(std::string_view text);
// "invalid type: U, expected EXPECTED"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "unknown variant `X`, expected E" with E built from `names` as
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names);

}  // namespace json
