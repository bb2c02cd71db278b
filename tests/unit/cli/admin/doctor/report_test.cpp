// The doctor report records and their text and JSON forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/admin/doctor.h"

namespace velq::cli::doctor {
namespace {

// Builds a check whose summary is derived from its name, so the expected text can be worked out by
// hand: "Auth" gives "Auth summary". Details and data default to empty, and data defaults to an
// object because its members are later merged into the check's JSON.
DiagnosticCheck make_check(std::string_view name, DiagnosticLevel level, std::vector<std::string> details = {},
                           nlohmann::json data = nlohmann::json::object()) {
  DiagnosticCheck c;
  c.name = name;
  c.level = level;
  c.summary = std::string(name) + " summary";
  c.details = std::move(details);
  c.data = std::move(data);
  return c;
}

// The order is fixed and tests rely on it: index 2 is "Install source". Only Config and Sandbox
// take a level from the caller, so at least four of the six are always Ok.
DoctorReport six_checks(DiagnosticLevel level_of_config = DiagnosticLevel::Ok,
                        DiagnosticLevel level_of_sandbox = DiagnosticLevel::Ok) {
  DoctorReport r;
  r.checks = {make_check("Auth", DiagnosticLevel::Ok),       make_check("Config", level_of_config),
              make_check("Install source", DiagnosticLevel::Ok), make_check("Workspace", DiagnosticLevel::Ok),
              make_check("Sandbox", level_of_sandbox),       make_check("System", DiagnosticLevel::Ok)};
  return r;
}

TEST(DiagnosticCheck, TextBlockWithAndWithoutDetails) {
  EXPECT_EQ(render_diagnostic_check(make_check("Auth", DiagnosticLevel::Warn)),
            "Auth\n  Status           warn\n  Summary          Auth summary");
  // A detail holding line feeds is written as it is, nothing indented further.
  EXPECT_EQ(render_diagnostic_check(make_check("System", DiagnosticLevel::Fail, {"one", "two\nthree"})),
            "System\n  Status           fail\n  Summary          System summary\n  Details\n    - one\n"
            "    - two\nthree");
}

TEST(DiagnosticCheck, JsonNamesTheCheckInSmallLettersAndLiftsItsFacts) {
  // The braced pairs become a JSON object. Its two members must come out beside "name" and
  // "status", not nested under a key of their own.
  nlohmann::json j = make_check("Install source", DiagnosticLevel::Ok, {}, {{"official_repo", "x"}, {"n", 2}})
                         .json_value();
  EXPECT_EQ(j, (nlohmann::json{{"name", "install source"},
                               {"status", "ok"},
                               {"summary", "Install source summary"},
                               {"details", nlohmann::json::array()},
                               {"official_repo", "x"},
                               {"n", 2}}));
  // A single detail still gives an array, so readers never have to handle a bare string.
  EXPECT_EQ(make_check("Auth", DiagnosticLevel::Warn, {"a"}).json_value()["details"], nlohmann::json::array({"a"}));
}

TEST(DoctorReport, HealthyReportLayout) {
  DoctorReport r = six_checks();
  const std::string text = r.render();
  // The prefix runs into the Config heading to pin both the padding of the tallies and the one
  // blank line between blocks.
  EXPECT_TRUE(text.starts_with("Doctor\n\nSummary\n  OK               6\n  Warnings         0\n  Failures         0\n\n"
                               "Auth\n  Status           ok\n  Summary          Auth summary\n\nConfig\n"))
      << text;
  EXPECT_TRUE(text.ends_with("System\n  Status           ok\n  Summary          System summary\n\nVelloq is healthy."))
      << text;
  // Title, summary, six checks and the healthy line.
  std::size_t blocks = 1;
  // Counting starts at 1 because n separators part n + 1 blocks; here eight blank lines give nine.
  // Moving on by 2 steps over the pair just found.
  for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++blocks;
  EXPECT_EQ(blocks, 9u);
  EXPECT_FALSE(text.ends_with("\n"));

  nlohmann::json j = r.json_value();
  EXPECT_EQ(j["kind"], "doctor");
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["has_failures"], false);
  EXPECT_EQ(j["summary"], (nlohmann::json{{"failures", 0}, {"ok", 6}, {"total", 6}, {"warnings", 0}}));
  EXPECT_EQ(j["message"], text);
  EXPECT_EQ(j["report"], text);
  ASSERT_EQ(j["checks"].size(), 6u);
  EXPECT_EQ(j["checks"][2]["name"], "install source");
  std::vector<std::string> keys;
  // A default nlohmann::json object iterates in sorted key order, so the expected list is
  // alphabetical. Comparing the whole list also catches a key that was added.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"checks", "has_failures", "healthy", "kind", "message", "report",
                                            "summary"}));
}

TEST(DoctorReport, WarningsAndFailuresDecideTheFlags) {
  // Health and failure are separate flags: a lone warning gives healthy false and has_failures
  // false. In each row the three counts add up to the six checks.
  struct Case {
    DiagnosticLevel config;
    DiagnosticLevel sandbox;
    bool healthy;
    bool has_failures;
    std::uint64_t ok, warnings, failures;
  };
  const Case cases[] = {
      {DiagnosticLevel::Ok, DiagnosticLevel::Warn, false, false, 5, 1, 0},
      {DiagnosticLevel::Fail, DiagnosticLevel::Ok, false, true, 5, 0, 1},
      {DiagnosticLevel::Fail, DiagnosticLevel::Warn, false, true, 4, 1, 1},
  };
  for (const Case& c : cases) {
    DoctorReport r = six_checks(c.config, c.sandbox);
    const std::string text = r.render();
    // No case here is healthy, so the closing line must be missing even when there are only
    // warnings.
    EXPECT_EQ(text.find("Velloq is healthy."), std::string::npos);
    EXPECT_NE(text.find(fmt::format("  OK               {}\n  Warnings         {}\n  Failures         {}\n", c.ok,
                                    c.warnings, c.failures)),
              std::string::npos)
        << text;
    nlohmann::json j = r.json_value();
    EXPECT_EQ(j["healthy"], c.healthy);
    EXPECT_EQ(j["has_failures"], c.has_failures);
    EXPECT_EQ(r.has_failures(), c.has_failures);
    EXPECT_EQ(j["summary"]["total"], 6);
    EXPECT_EQ(j["summary"]["warnings"], c.warnings);
    EXPECT_EQ(j["summary"]["failures"], c.failures);
  }
}

TEST(DoctorReport, EmptyReportIsHealthy) {
  DoctorReport r;
  // With no checks there is nothing to warn or fail, so the report counts as healthy. The closing
  // line follows the summary after one blank line, with no gap left for the absent checks.
  EXPECT_EQ(r.render(),
            "Doctor\n\nSummary\n  OK               0\n  Warnings         0\n  Failures         0\n\nVelloq is healthy.");
  nlohmann::json j = r.json_value();
  // The key must hold an empty array, not null.
  EXPECT_EQ(j["checks"], nlohmann::json::array());
  EXPECT_EQ(j["summary"]["total"], 0);
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["has_failures"], false);
}

TEST(DoctorOutput, TextOrPrettyJsonWithOneLineFeed) {
  DoctorReport r = six_checks(DiagnosticLevel::Fail);
  // render() ends without a line feed, so the one at the end comes from doctor_output.
  EXPECT_EQ(doctor_output(r, false), r.render() + "\n");
  const std::string json_text = doctor_output(r, true);
  // Keys are sorted, so "checks" opens the object and "details" opens a check that carries no
  // extra facts.
  EXPECT_TRUE(json_text.starts_with("{\n  \"checks\": [\n    {\n      \"details\": [],\n")) << json_text;
  EXPECT_TRUE(json_text.ends_with("\n}\n"));
  EXPECT_EQ(nlohmann::json::parse(json_text), r.json_value());
}

}  // namespace
}  // namespace velq::cli::doctor
