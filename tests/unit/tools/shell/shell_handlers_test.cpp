// The bash, PowerShell and REPL handlers as dispatch calls them.
#include "tools/shell_handlers.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "../../test_support/dispatch_context.h"
#include "../../test_support/handler_table.h"
#include "json/parse.h"
#include "tools/dispatch.h"

namespace tools {
namespace {

class ShellHandlersTest : public ::testing::Test {
 protected:
  ShellHandlersTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velq-handlers-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    install_shell_handlers(*handlers_);
  }
  ~ShellHandlersTest() override { std::filesystem::remove_all(dir_); }

  static nlohmann::json input(const std::string& text) { return *::json::parse(text); }

  std::filesystem::path dir_;
  velq_test::HandlerTable handlers_;
};

TEST_F(ShellHandlersTest, BashResultIsThePrettyRecord) {
  auto result = handlers_.run("bash", input(R"({"command": "echo hi", "dangerouslyDisableSandbox": true})"),
                              velq_test::any_call());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->starts_with("{\n  \"stdout\": \"hi\\n\",\n  \"stderr\": \"\",\n  \"rawOutputPath\": null,\n"))
      << *result;
  const auto record = nlohmann::ordered_json::parse(*result);
  EXPECT_EQ(record.size(), 15u);
  EXPECT_EQ(record["dangerouslyDisableSandbox"], true);
  EXPECT_EQ(record["interrupted"], false);
}

TEST_F(ShellHandlersTest, BashInputErrorsAndSpawnFailuresAreErrorTexts) {
  auto unreadable = handlers_.run("bash", input(R"({"command": null})"), velq_test::any_call());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "invalid type: null, expected a string");

  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir_.c_str(), 1);
  BashCommandInput bash_input;
  bash_input.command = "true";
  auto spawn = run_bash(bash_input, nullptr, velq_test::any_call());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(), "No such file or directory (os error 2)");
}

TEST_F(ShellHandlersTest, PowerShellWithoutExecutableIsAnErrorText) {
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir_.c_str(), 1);
  PowerShellInput ps_input;
  ps_input.command = "Get-Date";
  auto result = run_powershell(ps_input, nullptr, velq_test::any_call());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
}

TEST_F(ShellHandlersTest, ReplReturnsItsRecordOrError) {
  auto ok = handlers_.run("REPL", input(R"({"code": "echo 5", "language": "sh"})"), velq_test::any_call());
  ASSERT_TRUE(ok) << ok.error();
  const auto record = nlohmann::ordered_json::parse(*ok);
  EXPECT_EQ(record["stdout"], "5\n");
  EXPECT_EQ(record["exitCode"], 0);

  auto bad = handlers_.run("REPL", input(R"({"code": "1", "language": "cobol"})"), velq_test::any_call());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unsupported REPL language: cobol");
}

}  // namespace
}  // namespace tools
