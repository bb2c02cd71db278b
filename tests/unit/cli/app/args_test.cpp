/*
 * Checks the command line in its two stages. The grammar turns words into options, an optional
 * subcommand and prompt words; the conversion then checks them against an environment and yields
 * the action to run. That environment is a set of functions, which the tests replace to fix the
 * directory, date, terminal state and tool names. Small helpers run one stage and unwrap the
 * expected side, and the failure helpers also compare the error's kind with the one its message is
 * classified under.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/error_report.h"
#include "support/build_info.h"

namespace velq::cli::args {
namespace {

// Every failure carries its kind from where it was made; the report showed
// these messages under the kind the fragment table gives, and still must.
void expect_kind_as_reported(const CliError& error) {
  EXPECT_EQ(error_kind_code(error), classify_error_kind(error.message())) << error.message();
}

// Fixed answers for what the conversion asks of its surroundings. Standard input and the hooks for
// the model configuration are not set here; tests that need them assign their own to a copy.
ConversionEnv test_env() {
  ConversionEnv env;
  env.default_permission_mode = [] { return PermissionMode::WorkspaceWrite; };
  // A terminal by default, so a command line without words starts the interactive loop and does
  // not look for piped text.
  env.stdin_is_terminal = [] { return true; };
  // Stands in for the tool registry: names pass through unchanged except nope, which gives the
  // refusal that the conversion must hand on.
  env.normalize_allowed_tools = [](const std::vector<std::string>& values) -> std::expected<AllowedToolSet, std::string> {
    AllowedToolSet out;
    for (const auto& v : values) {
      if (v == "nope") return std::unexpected(std::string("unsupported tool in --allowedTools: nope"));
      out.insert(v);
    }
    return out;
  };
  env.current_dir = []() -> std::expected<std::string, std::string> { return std::string("/work/here"); };
  env.today_local = [] { return std::string("2026-12-15"); };
  // A path such as /tmp/out.md also begins with a slash but is not in this list, which is what
  // lets the resume test tell an argument from a new command.
  env.looks_like_slash_command_token = [](const std::string& w) {
    return w == "/status" || w == "/export" || w == "/cost";
  };
  env.is_export_without_destination = [](const std::string& buffer) { return buffer == "/export"; };
  // Nullopt means the skills command handles the words itself; a string is a prompt to send to the
  // model, so review becomes $review.
  env.classify_skills_slash_command = [](const std::optional<std::string>& args) -> std::optional<std::string> {
    if (!args || *args == "list") return std::nullopt;
    return "$" + *args;
  };
  return env;
}

// On failure this records the error and returns a default Cli, so the calling test keeps running
// and can report more.
Cli parse_ok(const std::vector<std::string>& args) {
  auto cli = parse_grammar(args);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : std::get<CliError>(cli.error().value).message());
  return cli ? *cli : Cli{};
}

// The error side of the grammar is a variant that also carries help and version text. Getting such
// a display here fails the test, since an error was expected.
std::string parse_error(const std::vector<std::string>& args) {
  auto cli = parse_grammar(args);
  EXPECT_FALSE(cli.has_value());
  if (cli) return "";
  auto* error = std::get_if<CliError>(&cli.error().value);
  EXPECT_NE(error, nullptr);
  if (!error) return "";
  expect_kind_as_reported(*error);
  return error->message();
}

// Runs both stages. The success value is a variant too, either an action or a text to display, and
// a display counts as a failure here.
CliAction convert_ok(const std::vector<std::string>& args, const ConversionEnv& env = test_env()) {
  auto outcome = parse_args(args, env);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
  if (!outcome) return {};
  auto* action = std::get_if<CliAction>(&outcome->value);
  EXPECT_NE(action, nullptr);
  return action ? *action : CliAction{};
}

// The conversion returns a plain error, with no display to rule out, so its kind can be checked at
// once.
std::string convert_error(const std::vector<std::string>& args, const ConversionEnv& env = test_env()) {
  auto outcome = parse_args(args, env);
  EXPECT_FALSE(outcome.has_value());
  if (outcome) return "";
  expect_kind_as_reported(outcome.error());
  return outcome.error().message();
}

TEST(Grammar, NoArgumentsGiveDefaults) {
  Cli cli = parse_ok({});
  EXPECT_EQ(cli.output_format, OutputFormat::Text);
  EXPECT_FALSE(cli.compact || cli.print || cli.allow_broad_cwd || cli.dangerously_skip_permissions);
  EXPECT_TRUE(cli.allowed_tools.empty());
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_FALSE(cli.resume.has_value());
  EXPECT_TRUE(cli.prompt_words.empty());
}

TEST(Grammar, OptionValues) {
  EXPECT_EQ(parse_ok({"--output-format", "json"}).output_format, OutputFormat::Json);
  EXPECT_EQ(parse_ok({"--output-format=json"}).output_format, OutputFormat::Json);
  // Blanks around the mode are trimmed before it is matched.
  EXPECT_EQ(parse_ok({"--permission-mode", " read-only "}).permission_mode, PermissionMode::ReadOnly);
  EXPECT_EQ(parse_ok({"--auth", "api-key"}).auth, AuthMode::ApiKey);
  // An absent --resume is nullopt and a bare one is an empty string; the conversion relies on that
  // difference to list the sessions.
  EXPECT_EQ(parse_ok({"--resume"}).resume, std::optional<std::string>(""));
  EXPECT_EQ(parse_ok({"--resume", "latest"}).resume, std::optional<std::string>("latest"));
  // The grammar takes the slash command as the option's value. Sorting it out as a command for the
  // latest session is left to the conversion.
  Cli slash = parse_ok({"--resume", "/status"});
  EXPECT_EQ(slash.resume, std::optional<std::string>("/status"));
  EXPECT_TRUE(slash.prompt_words.empty());
  // Both spellings add to one list, in the order given.
  EXPECT_EQ(parse_ok({"--allowedTools", "read", "--allowed-tools", "glob"}).allowed_tools,
            (std::vector<std::string>{"read", "glob"}));
  // Commas are not split at this stage; the value reaches the tool check as one string.
  EXPECT_EQ(parse_ok({"--allowedTools", "read,glob"}).allowed_tools, (std::vector<std::string>{"read,glob"}));
  // A subcommand's name right after --model is its value and starts no subcommand.
  EXPECT_EQ(parse_ok({"--model", "status"}).model, std::optional<std::string>("status"));
}

TEST(Grammar, BadValuesAndRepeats) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  };
  // Fragments are compared because the full message also has usage text, which the loop checks
  // separately. Matching is case-sensitive, so JSON and Proxy are refused. Port 70000 is a number
  // but above 65535, and --host is known to acp serve but not to acp alone.
  const std::vector<Case> cases = {
      {{"--output-format", "JSON"}, "invalid value 'JSON' for '--output-format <OUTPUT_FORMAT>'"},
      {{"--permission-mode", "plan"},
       "unsupported permission mode 'plan'. Use read-only, workspace-write, or danger-full-access."},
      {{"--auth", "Proxy"}, "invalid value for --auth: 'Proxy'; must be subscription, proxy, or api-key"},
      {{"--reasoning-effort", "max"}, "[possible values: low, medium, high]"},
      {{"--print", "--print"}, "cannot be used multiple times"},
      {{"--model", "a", "--model", "b"}, "cannot be used multiple times"},
      {{"-p", "hello"}, "unknown option '-p'"},
      {{"--model"}, "a value is required for '--model <MODEL>'"},
      {{"prompt"}, "required arguments were not provided"},
      {{"config", "env", "hooks"}, "unrecognized argument 'hooks'"},
      {{"status", "extra"}, "unrecognized argument 'extra'"},
      {{"acp", "serve", "--port", "70000"}, "invalid value '70000'"},
      {{"acp", "serve", "--port", "abc"}, "invalid value 'abc'"},
      {{"acp", "serve", "--host"}, "a value is required for '--host <ADDR>'"},
      {{"acp", "--host", "0.0.0.0"}, "unknown option '--host'"},
  };
  for (const auto& c : cases) {
    std::string error = parse_error(c.args);
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    EXPECT_NE(error.find("Usage: velq"), std::string::npos) << error;
  }
}

TEST(Grammar, PromptWordsAndSubcommands) {
  // A subcommand counts as the first word, so status in third place is an ordinary prompt word.
  Cli words = parse_ok({"fix", "the", "status", "line"});
  EXPECT_EQ(words.prompt_words.size(), 4u);
  EXPECT_FALSE(words.command.has_value());
  // The program's options count wherever they stand; only "--" ends them.
  Cli compact = parse_ok({"summarize", "--compact"});
  EXPECT_EQ(compact.prompt_words, (std::vector<std::string>{"summarize"}));
  EXPECT_TRUE(compact.compact);
  Cli explain = parse_ok({"explain", "--model", "opus", "this"});
  EXPECT_EQ(explain.prompt_words, (std::vector<std::string>{"explain", "this"}));
  EXPECT_EQ(explain.model, std::optional<std::string>("opus"));
  // The first -- is dropped and what follows is taken literally, so no model is set.
  Cli literal = parse_ok({"explain", "--", "--model", "-v"});
  EXPECT_EQ(literal.prompt_words, (std::vector<std::string>{"explain", "--model", "-v"}));
  EXPECT_FALSE(literal.model.has_value());
  // An unknown dash word is accepted once a prompt has begun, whereas -p in first place is an
  // error.
  EXPECT_EQ(parse_ok({"fix", "-v", "flag"}).prompt_words, (std::vector<std::string>{"fix", "-v", "flag"}));

  Cli status = parse_ok({"status", "--output-format", "json"});
  ASSERT_TRUE(status.command.has_value());
  EXPECT_TRUE(std::holds_alternative<Cmd::Status>(status.command->value));
  EXPECT_EQ(status.output_format, OutputFormat::Json);

  // marketplace is another spelling of plugins and yields the same command type.
  auto plugins = std::get<Cmd::Plugins>(parse_ok({"marketplace", "list"}).command->value);
  EXPECT_EQ(plugins.action, std::optional<std::string>("list"));
  EXPECT_FALSE(plugins.target.has_value());

  EXPECT_FALSE(std::get<Cmd::Acp>(parse_ok({"acp"}).command->value).command.has_value());
  auto serve = std::get<Cmd::Acp>(parse_ok({"acp", "serve"}).command->value);
  // The grammar fills in the default port, so serve has a port even when none was given.
  EXPECT_EQ(std::get<AcpSub::Serve>(serve.command->value).port, 8080);
  auto port = std::get<Cmd::Acp>(parse_ok({"acp", "serve", "--port", "9000"}).command->value);
  EXPECT_EQ(std::get<AcpSub::Serve>(port.command->value).port, 9000);

  auto exp = std::get<Cmd::Export>(parse_ok({"export"}).command->value);
  EXPECT_EQ(exp.session, "latest");
  EXPECT_FALSE(exp.output.has_value());
  EXPECT_EQ(std::get<Cmd::Export>(parse_ok({"export", "-o", "out.md"}).command->value).output,
            std::optional<std::string>("out.md"));

  Cli prompt = parse_ok({"prompt", "hello", "--model", "opus", "--permission-mode", "read-only"});
  EXPECT_EQ(std::get<Cmd::Prompt>(prompt.command->value).text, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(prompt.model, std::optional<std::string>("opus"));
  EXPECT_EQ(prompt.permission_mode, PermissionMode::ReadOnly);
  // The second -- comes after the options have ended, so it stays in the prompt as text.
  Cli prompt_literal = parse_ok({"prompt", "status", "--", "--model", "opus", "--"});
  EXPECT_EQ(std::get<Cmd::Prompt>(prompt_literal.command->value).text,
            (std::vector<std::string>{"status", "--model", "opus", "--"}));
  EXPECT_FALSE(prompt_literal.model.has_value());

  // The program's options after a subcommand's words are still its own;
  // the subcommand keeps the rest, and everything after "--".
  struct After {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    OutputFormat format;
    std::optional<std::string> model;
  };
  // In the cron add case --model opus is taken out, while --every and --prompt stay because they
  // are not program options. Unlike in a prompt, the -- itself stays among the subcommand's words.
  // --help stays there as well and does not bring up the program's help.
  const After after[] = {
      {{"mcp", "list", "--output-format", "json"}, {"list"}, OutputFormat::Json, std::nullopt},
      {{"mcp", "show", "x", "--output-format=json"}, {"show", "x"}, OutputFormat::Json, std::nullopt},
      {{"cron", "add", "--every", "60", "--model", "opus", "--prompt", "p"},
       {"add", "--every", "60", "--prompt", "p"}, OutputFormat::Text, "opus"},
      {{"cron", "list", "--", "--output-format", "json"}, {"list", "--", "--output-format", "json"},
       OutputFormat::Text, std::nullopt},
      {{"skills", "list", "--help"}, {"list", "--help"}, OutputFormat::Text, std::nullopt},
  };
  for (const After& c : after) {
    Cli parsed = parse_ok(c.args);
    // Picks the args field from whichever command type has one. The others share a static empty
    // vector, because the visitor returns a reference and a local vector would be gone by the time
    // it is read.
    const auto& rest = std::visit(
        [](const auto& cmd) -> const std::vector<std::string>& {
          if constexpr (requires { cmd.args; }) {
            return cmd.args;
          } else {
            static const std::vector<std::string> none;
            return none;
          }
        },
        parsed.command->value);
    EXPECT_EQ(rest, c.rest) << c.args[0];
    EXPECT_EQ(parsed.output_format, c.format) << c.args[0];
    EXPECT_EQ(parsed.model, c.model) << c.args[0];
  }
  // Program options may also stand between the subcommand and its words.
  Cli mcp_before = parse_ok({"mcp", "--output-format", "json", "list"});
  EXPECT_EQ(std::get<Cmd::Mcp>(mcp_before.command->value).args, (std::vector<std::string>{"list"}));
  EXPECT_EQ(mcp_before.output_format, OutputFormat::Json);
  EXPECT_EQ(std::get<Cmd::Agents>(parse_ok({"agents", "--all"}).command->value).args,
            (std::vector<std::string>{"--all"}));
  EXPECT_EQ(std::get<Cmd::Config>(parse_ok({"config", "env"}).command->value).section,
            std::optional<std::string>("env"));
}

// A first word one slip from a subcommand (or skills' actions) is a usage
// error; ordinary words near a name, longer prompts, words after "--" and
// `velq prompt` are sent.
TEST(Grammar, MistypedSubcommands) {
  // The slips cover two swapped letters (sttaus), a missing one (stats, plugin) and an extra one
  // (lisst). An option after the word does not hide the mistake.
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"sttaus"}, "did you mean status?"},
      {{"hlep"}, "did you mean help?"},
      {{"plugin", "list"}, "did you mean plugins?"},
      {{"stats", "--output-format", "json"}, "did you mean status?"},
      {{"skills", "lisst"}, "did you mean skills list?"},
  };
  for (const auto& [args, fragment] : errors) {
    std::string error = parse_error(args);
    EXPECT_NE(error.find(fragment), std::string::npos) << error;
  }
  // The same sttaus that is refused alone goes through when three more words follow it or --
  // stands before it.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"hello"},
                                                                                     {"unit", "tests"},
                                                                                     {"logic"},
                                                                                     {"sttaus", "of", "the", "build"},
                                                                                     {"--", "sttaus"},
                                                                                     {"--compact", "/cron", "list"}}) {
    EXPECT_FALSE(parse_ok(words).prompt_words.empty()) << words.front();
  }
  // After an explicit prompt subcommand no spelling check applies to the text.
  EXPECT_EQ(std::get<Cmd::Prompt>(parse_ok({"prompt", "sttaus"}).command->value).text,
            (std::vector<std::string>{"sttaus"}));
  // deploy is not close to an action of skills, so it is kept as a word for the subcommand.
  EXPECT_EQ(std::get<Cmd::Skills>(parse_ok({"skills", "deploy"}).command->value).args,
            (std::vector<std::string>{"deploy"}));
}

TEST(Grammar, DisplaysForHelpAndVersion) {
  // Version and help stop the parse, so they come back on the error side as a display and
  // has_value is false although nothing went wrong.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto cli = parse_grammar(args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(std::get<GrammarDisplay>(cli.error().value).text, std::string("velq ") + support::build_info::kVersion + "\n");
  }
  auto help = parse_grammar({"--help"});
  ASSERT_FALSE(help.has_value());
  const std::string& text = std::get<GrammarDisplay>(help.error().value).text;
  // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("Velloq — AI-powered coding assistant\n", 0), 0u);
  EXPECT_NE(text.find("Send a one-shot prompt to the model"), std::string::npos);
  EXPECT_EQ(text.find("--allowed-tools"), std::string::npos) << "hidden alias must not be listed";
}

TEST(IsSubcommandName, ExactOnly) {
  EXPECT_TRUE(is_subcommand_name("status"));
  // The grammar accepts marketplace as an alias, yet this function does not count it as a name.
  EXPECT_FALSE(is_subcommand_name("marketplace"));
  EXPECT_FALSE(is_subcommand_name("Status"));
  EXPECT_FALSE(is_subcommand_name("dump_manifests"));
}

TEST(ModelCheck, Table) {
  ConversionEnv env = test_env();
  // For a good model the expected text is the full resolved name; for a bad one it is the
  // beginning of the error message.
  struct Case {
    std::optional<std::string> model;
    std::string expected;  // resolved model, or the error text
    bool ok;
  };
  // No model gives the default. Blanks are trimmed before the lookup, but case is kept, so opus
  // resolves and Opus does not. A name needs exactly one slash with something before it: a/b/c has
  // two and /x has no provider. For gpt-4o the message goes on to suggest the full name.
  const std::vector<Case> cases = {
      {std::nullopt, "claude-opus-4-6", true},
      {" opus ", "claude-opus-4-6", true},
      {"openai/gpt-4o", "openai/gpt-4o", true},
      {"   ", "model string cannot be empty", false},
      {"Opus",
       "invalid model syntax: 'Opus'. Expected provider/model (e.g., anthropic/claude-opus-4-6) or known alias "
       "(opus, sonnet, haiku)",
       false},
      {"gpt-4o",
       "invalid model syntax: 'gpt-4o'. Expected provider/model (e.g., anthropic/claude-opus-4-6) or known alias "
       "(opus, sonnet, haiku)\nDid you mean `openai/gpt-4o`? (Requires OPENAI_API_KEY env var)",
       false},
      {"my model", "invalid model syntax: 'my model' contains spaces. Use provider/model format or known alias",
       false},
      {"a/b/c", "invalid model syntax: 'a/b/c'.", false},
      {"/x", "invalid model syntax: '/x'.", false},
  };
  for (const auto& c : cases) {
    auto result = check_and_resolve_model(c.model, env);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message().rfind(c.expected, 0), 0u) << result.error().message();
    }
  }
  env.velloq_accepts_model = [](const std::string&) { return true; };  // a "proxy" provider
  // The same name was refused for its space in the table above, so the configuration's word
  // outranks the syntax check.
  EXPECT_TRUE(check_and_resolve_model(std::string("my model"), env).has_value());
}

TEST(ModelCheck, AModelOnlyVelloqJsonCouldVouchForGetsItsLoadingError) {
  ConversionEnv env = test_env();
  env.velloq_config_error = [] { return std::optional<std::string>("missing velloq.json: expected at /w/velloq.json"); };
  // mock-model is neither an alias nor provider/model, so just the configuration could accept it.
  // As that failed to load, its error is shown in place of a complaint about syntax.
  auto refused = check_and_resolve_model(std::string("mock-model"), env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "missing velloq.json: expected at /w/velloq.json");
  EXPECT_EQ(error_kind_code(refused.error()), "missing_config");
  // Aliases and provider/model names need no file; their runs fail later, if at all.
  EXPECT_EQ(check_and_resolve_model(std::string("opus"), env).value(), "claude-opus-4-6");
  EXPECT_EQ(check_and_resolve_model(std::string("openai/gpt-4o"), env).value(), "openai/gpt-4o");
}

TEST(Conversion, Actions) {
  // With no words and a terminal, model and permission mode come from the defaults.
  auto repl = std::get<CliAction::Repl>(convert_ok({}).value);
  EXPECT_EQ(repl.model, "claude-opus-4-6");
  EXPECT_EQ(repl.permission_mode, PermissionMode::WorkspaceWrite);

  auto prompt = std::get<CliAction::Prompt>(convert_ok({"fix", "the", "bug"}).value);
  EXPECT_EQ(prompt.prompt, "fix the bug");
  // Joined, the words are nothing but blanks, which is an error and does not fall back to the
  // interactive loop.
  EXPECT_EQ(convert_error({" ", "  "}), "empty prompt: provide a subcommand (run `velq --help`) or a prompt string");
  // The flag overrides the workspace-write default that the environment offers.
  EXPECT_EQ(std::get<CliAction::Prompt>(convert_ok({"--dangerously-skip-permissions", "x"}).value).permission_mode,
            PermissionMode::DangerFullAccess);

  ConversionEnv piped = test_env();
  // Without a terminal, standard input becomes the prompt with outer whitespace trimmed. If
  // nothing but whitespace arrives, the interactive loop is chosen instead.
  piped.stdin_is_terminal = [] { return false; };
  piped.read_stdin = [] { return std::string("  hello there \n"); };
  EXPECT_EQ(std::get<CliAction::Prompt>(convert_ok({}, piped).value).prompt, "hello there");
  piped.read_stdin = [] { return std::string(" \n\t"); };
  EXPECT_TRUE(std::holds_alternative<CliAction::Repl>(convert_ok({}, piped).value));
  EXPECT_TRUE(std::holds_alternative<CliAction::Repl>(convert_ok({"--print"}).value));

  // Plain acp leaves the port empty, whereas acp serve carries a number; this optional is what
  // tells the two apart.
  auto acp = std::get<CliAction::Acp>(convert_ok({"acp"}).value);
  EXPECT_FALSE(acp.permission_mode.has_value());
  EXPECT_FALSE(acp.port.has_value());
  EXPECT_EQ(std::get<CliAction::Acp>(convert_ok({"acp", "serve", "--port", "9000"}).value).port,
            std::optional<std::uint16_t>(9000));
  EXPECT_EQ(std::get<CliAction::Acp>(convert_ok({"acp", "serve"}).value).host, "127.0.0.1");
  // Port 0 has to survive as a given value and must not be mistaken for a missing one.
  auto wide = std::get<CliAction::Acp>(convert_ok({"acp", "serve", "--host", "0.0.0.0", "--port=0"}).value);
  EXPECT_EQ(wide.host, "0.0.0.0");
  EXPECT_EQ(wide.port, std::optional<std::uint16_t>(0));

  // On its own, plugins marketplace is rewritten to the action available. With a further word the
  // action stays marketplace.
  auto plugins = std::get<CliAction::Plugins>(convert_ok({"plugins", "marketplace"}).value);
  EXPECT_EQ(plugins.action, std::optional<std::string>("available"));
  EXPECT_FALSE(plugins.target.has_value());
  auto install = std::get<CliAction::Plugins>(convert_ok({"plugins", "marketplace", "install"}).value);
  EXPECT_EQ(install.action, std::optional<std::string>("marketplace"));

  // Neither a directory nor a date is given, so both are filled in from the environment.
  auto sp = std::get<CliAction::SystemPrompt>(convert_ok({"system-prompt"}).value);
  EXPECT_EQ(sp.cwd, "/work/here");
  EXPECT_EQ(sp.date, "2026-12-15");

  // The words are joined with one space and the result is trimmed at its ends. The blank that ends
  // the first word plus the joining one leave two spaces inside.
  EXPECT_EQ(std::get<CliAction::Mcp>(convert_ok({"mcp", " show ", "x "}).value).args,
            std::optional<std::string>("show  x"));
  // The environment turned review into a prompt, so the skills subcommand ends up as a prompt
  // action; list gave nullopt and stays a skills action.
  EXPECT_EQ(std::get<CliAction::Prompt>(convert_ok({"skills", "review"}).value).prompt, "$review");
  EXPECT_EQ(std::get<CliAction::Skills>(convert_ok({"skills", "list"}).value).args, std::optional<std::string>("list"));

  auto allowed = std::get<CliAction::Prompt>(convert_ok({"--allowedTools", "read_file", "hi"}).value);
  ASSERT_TRUE(allowed.allowed_tools.has_value());
  EXPECT_EQ(allowed.allowed_tools->count("read_file"), 1u);
  // Tool names are checked before the resume branch can return, so a bad one is reported even with
  // --resume.
  EXPECT_EQ(convert_error({"--allowedTools", "nope", "--resume", "s.jsonl"}),
            "unsupported tool in --allowedTools: nope");
  // The model is checked although printing the version has no use for it.
  EXPECT_NE(convert_error({"--model", "my model", "version"}).find("contains spaces"), std::string::npos);
}

TEST(Conversion, ResumeGrouping) {
  EXPECT_TRUE(std::holds_alternative<CliAction::ListSessions>(convert_ok({"--resume"}).value));
  // A slash command in place of a session means the latest session, with that command to run in
  // it.
  auto status = std::get<CliAction::ResumeSession>(convert_ok({"--resume", "/status"}).value);
  EXPECT_EQ(status.session_path, "latest");
  EXPECT_EQ(status.commands, (std::vector<std::string>{"/status"}));
  // /tmp/out.md is not a known command and the one being collected is exactly /export, so it is
  // attached as the destination. /cost is known and therefore starts a new command.
  auto grouped =
      std::get<CliAction::ResumeSession>(convert_ok({"--resume", "s.jsonl", "/export", "/tmp/out.md", "/cost"}).value);
  EXPECT_EQ(grouped.session_path, "s.jsonl");
  EXPECT_EQ(grouped.commands, (std::vector<std::string>{"/export /tmp/out.md", "/cost"}));
  // hello neither begins a slash command nor follows one that could take it, so it is refused and
  // not sent as a prompt.
  EXPECT_EQ(convert_error({"--resume", "s.jsonl", "hello"}), "--resume trailing arguments must be slash commands");
  // A subcommand next to --resume is ignored.
  auto with_sub = std::get<CliAction::ResumeSession>(convert_ok({"--resume", "s.jsonl", "status"}).value);
  EXPECT_EQ(with_sub.session_path, "s.jsonl");
  EXPECT_TRUE(with_sub.commands.empty());
}

TEST(HelpTopicRoad, Table) {
  // A subcommand followed by a help flag gives that subcommand's topic and not the program's
  // general help.
  auto topic = std::get<CliAction::HelpTopic>(convert_ok({"status", "--help"}).value);
  EXPECT_EQ(topic.topic, HelpTopicKind::Status);
  EXPECT_EQ(topic.output_format, OutputFormat::Text);
  // The output format given before the subcommand is carried into the topic.
  auto json = std::get<CliAction::HelpTopic>(convert_ok({"--output-format", "json", "export", "-h"}).value);
  EXPECT_EQ(json.topic, HelpTopicKind::Export);
  EXPECT_EQ(json.output_format, OutputFormat::Json);
  // This road checks the format by itself, and its wording differs from the grammar's message for
  // a bad --output-format.
  EXPECT_EQ(convert_error({"--output-format", "yaml", "-h"}),
            "unsupported value for --output-format: yaml (expected text or json)");
  // "--model status" consumes the word, so the grammar's own help runs.
  auto outcome = parse_args({"--model", "status", "--help"}, test_env());
  // The grammar returned its help on the error side; the full parse hands the same display over as
  // a success.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<GrammarDisplay>(outcome->value));
  // A prompt word first: everything after it is prompt words.
  EXPECT_EQ(std::get<CliAction::Prompt>(convert_ok({"word", "--help"}).value).prompt, "word --help");
}

}  // namespace
}  // namespace velq::cli::args
