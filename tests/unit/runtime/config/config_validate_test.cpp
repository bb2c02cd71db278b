/*
 * Holds the settings validator to its exact messages and tests the text helpers next to it. The
 * table parses a short JSON source, passes both the object and the same text to
 * validate_config_file, and compares errors and warnings as two separate lists. The plain tests
 * further down call the key search, the edit distance, the suggestion and the TOML check on their
 * own, so a wrong message in the table can be traced to one of these parts.
 */
#include "runtime/config/config_validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace runtime::config_validate {
namespace {

using runtime::json::JsonValue;

// Keeps the order of the findings, because the order is part of what the table checks.
std::vector<std::string> texts(const std::vector<ConfigDiagnostic>& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) out.push_back(d.display());
  return out;
}

struct ValidateCase {
  std::string_view name;
  std::string_view source;
  // An empty list is a claim too: no finding of that kind may appear.
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

class Validate : public testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ReportsTheExactFindings) {
  const ValidateCase& c = GetParam();
  auto root = JsonValue::parse(c.source);
  // The validator takes an object, so a source that does not parse to one is a mistake in the
  // table and stops the case here.
  ASSERT_TRUE(root && root->as_object()) << c.source;
  // "s.json" is only the label at the start of each message; no such file is needed.
  ValidationResult result = validate_config_file(*root->as_object(), c.source, "s.json");
  EXPECT_EQ(texts(result.errors), c.errors);
  EXPECT_EQ(texts(result.warnings), c.warnings);
}

// A deprecated key with a wrong type is reported twice, once as error and once as warning. The
// empty key gets "env", three insertions away. In the "ordering" row the source has sandbox,
// oauth, zzzzzzzzz, plugins and hooks, but the findings come as zzzzzzzzz, hooks, plugins, sandbox
// and oauth.
INSTANTIATE_TEST_SUITE_P(
    Settings, Validate,
    testing::Values(
        ValidateCase{"known_keys_pass",
                     R"({"model":"m","hooks":{"PreToolUse":["a"]},"permissions":{"allow":[]},)"
                     R"("env":{"anything":5},"mcpServers":{"x":{"y":1}},"trustedRoots":[]})",
                     {}, {}},
        ValidateCase{"swapped_letters_suggested",
                     "{\n  \"$schema\": \"x\",\n  \"mdoel\": \"m\"\n}",
                     {R"(s.json: unknown key "mdoel" (line 3). Did you mean "model"?)"}, {}},
        ValidateCase{"last_letter_replaced", R"({"hookz":{}})",
                     {R"(s.json: unknown key "hookz" (line 1). Did you mean "hooks"?)"}, {}},
        ValidateCase{"nothing_close", R"({"qqqqqqqq":1})",
                     {R"(s.json: unknown key "qqqqqqqq" (line 1))"}, {}},
        ValidateCase{"empty_key_suggests_env", R"({"":1})",
                     {R"(s.json: unknown key "" (line 1). Did you mean "env"?)"}, {}},
        ValidateCase{"capitalised_section_key", R"({"permissions":{"Allow":["x"]}})",
                     {R"(s.json: unknown key "permissions.Allow" (line 1). Did you mean "allow"?)"},
                     {}},
        ValidateCase{"array_with_number", R"({"trustedRoots":["a",1]})",
                     {R"(s.json: field "trustedRoots" must be an array of strings, got an array (line 1))"},
                     {}},
        ValidateCase{"null_is_never_accepted", R"({"model":null})",
                     {R"(s.json: field "model" must be a string, got null (line 1))"}, {}},
        ValidateCase{"section_of_wrong_kind_not_entered", R"({"hooks":"x"})",
                     {R"(s.json: field "hooks" must be an object, got a string (line 1))"}, {}},
        ValidateCase{"deprecated_string", R"({"permissionMode":"plan"})", {},
                     {R"(s.json: field "permissionMode" is deprecated (line 1). Use "permissions.defaultMode" instead)"}},
        ValidateCase{"deprecated_with_wrong_type", R"({"permissionMode":1,"enabledPlugins":{}})",
                     {R"(s.json: field "permissionMode" must be a string, got a number (line 1))"},
                     {R"(s.json: field "permissionMode" is deprecated (line 1). Use "permissions.defaultMode" instead)",
                      R"(s.json: field "enabledPlugins" is deprecated (line 1). Use "plugins.enabled" instead)"}},
        ValidateCase{"deprecated_name_inside_section", R"({"permissions":{"permissionMode":"x"}})",
                     {}, {}},
        // Top-level findings come first, then the sections in their fixed order.
        ValidateCase{"ordering",
                     R"({"sandbox":{"enabled":"yes"},"oauth":{"callbackPort":"1"},"zzzzzzzzz":1,)"
                     R"("plugins":{"maxOutputTokens":true},"hooks":{"Stop":[]}})",
                     {R"(s.json: unknown key "zzzzzzzzz" (line 1))",
                      R"(s.json: unknown key "hooks.Stop" (line 1))",
                      R"(s.json: field "plugins.maxOutputTokens" must be a number, got a boolean (line 1))",
                      R"(s.json: field "sandbox.enabled" must be a boolean, got a string (line 1))",
                      R"(s.json: field "oauth.callbackPort" must be a number, got a string (line 1))"},
                     {}}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

TEST(FindKeyLine, FollowsTheTextNotTheStructure) {
  struct Case {
    std::string_view source;
    std::string_view key;
    std::optional<std::size_t> line;
  };
  const Case cases[] = {
      {"{\n\"a\": 1}", "a", 2},
      {"{\n\"a\"  \t\r\n :1}", "a", 2},            // white space before the colon
      {"{\"x\": \"a\",\n\"y\": 1}", "a", std::nullopt},  // only as a value
      {"{\"x\": \"a\",\n\n\"a\": 1}", "a", 3},       // skips the value, finds the key
      {"{\"ab\": 1}", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_key_line(c.source, c.key), c.line) << c.source;
  }
}

// Swapped neighbours cost two edits, as "mdoel" shows, since there is no single step for a swap.
// The é takes two bytes in UTF-8; counted in bytes the last distance would be 2 instead of 1.
TEST(EditDistance, CountsUnicodeCharacters) {
  EXPECT_EQ(simple_edit_distance("", "abc"), 3u);
  EXPECT_EQ(simple_edit_distance("abc", ""), 3u);
  EXPECT_EQ(simple_edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(simple_edit_distance("mdoel", "model"), 2u);
  EXPECT_EQ(simple_edit_distance("h\xC3\xA9llo", "hello"), 1u);  // é is one character
}

TEST(SuggestField, TiesGoToTheEarlierRow) {
  // "alw" is 2 from both "allow" and "ask"; "any" is 2 from "deny" and "ask".
  EXPECT_EQ(suggest_field("alw", section_fields("permissions")), "allow");
  // "deny" takes one insertion and one replacement, "ask" two replacements; "deny" wins because
  // its row comes first.
  EXPECT_EQ(suggest_field("any", section_fields("permissions")), "deny");
  // Case is ignored: compared letter by letter, "MODEL" would be five edits away from "model".
  EXPECT_EQ(suggest_field("MODEL", top_level_fields()), "model");
  // When nothing is near enough there is no suggestion, rather than the least distant name.
  EXPECT_EQ(suggest_field("abcdefghij", top_level_fields()), std::nullopt);
}

// A text in the result means the file is refused, and it repeats the path as given, capitals
// included. Only the extension counts: a file simply called "toml" has none and passes.
TEST(CheckUnsupportedFormat, RefusesTomlInAnyCase) {
  EXPECT_EQ(check_unsupported_format("/x/settings.TOML"),
            "/x/settings.TOML: TOML config files are not supported. Use JSON (settings.json) "
            "instead");
  EXPECT_TRUE(check_unsupported_format("a.Toml").has_value());
  EXPECT_EQ(check_unsupported_format("/x/settings.json"), std::nullopt);
  EXPECT_EQ(check_unsupported_format("/x/toml"), std::nullopt);
}

}  // namespace
}  // namespace runtime::config_validate
