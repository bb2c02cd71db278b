/*
 * Exercises the agent tool from naming and environment readings, through preparing a job, to
 * running it and pooling its threads. Most tests build a Workspace, whose context names a
 * temporary directory and a handler table, and pass it to prepare_agent_job or run_agent_tool.
 * Runs never reach a real model: factory() makes clients that share one ReplyScript, take its
 * replies in order and log each request, so a test queues the replies first and inspects the log
 * after the job has ended. Manifests, read from the returned text, from disk or through
 * AgentCompletionRegistry, show how a job stands. Environment variables are set by scoped objects,
 * which have to exist before the call that reads them.
 */
#include "tools/agents/agent_tool.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../test_support/dispatch_context.h"
#include "../../test_support/handler_table.h"
#include "../../test_support/temp_dir.h"
#include "../test_env.h"
#include "runtime/conversation/model_client.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/coordination/agent_color.h"
#include "runtime/coordination/agent_mailbox.h"
#include "runtime/prompt/shared_git_facts.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/fork.h"
#include "tools/agents/job_pool.h"
#include "tools/agents/mailbox_turns.h"
#include "tools/registry.h"
#include "tools/tool_catalogue.h"

namespace {

using namespace tools;
namespace fs = std::filesystem;
namespace ev = runtime::conversation::assistant_event;
using runtime::conversation::AssistantEvent;
using runtime::conversation::ToolDispatchContext;
using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;
using runtime::permissions::PermissionPromptDecision;
using runtime::permissions::PermissionRequest;
using tools::testing::ScopedEnv;
using namespace std::chrono_literals;

// A workspace of its own: the directory the calls name, the agent store,
// HOME and the configuration home, so no definition or setting of the
// machine counts.
struct Workspace {
  // Stays the first member: the context, the environment overrides and store_dir are all
  // initialised from dir.path(), and members are initialised in the order they are declared.
  velq_test::TempDir dir;
  // The table the calls (and so the sub-agents' tools) dispatch through.
  velq_test::HandlerTable handlers;
  // A call's context in this workspace (nothing else set).
  ToolDispatchContext context = handlers.with_table(velq_test::call_in(dir.path()));
  // Points into this Workspace, so it may not outlive it. Tests that need a policy, a prompter or
  // a tool limit copy `context` and change the copy instead.
  const ToolDispatchContext* ctx() const { return &context; }
  // Unset, so the agents' files land in the default place for this workspace, which the tests
  // expect to be store_dir below.
  ScopedEnv store{"VELLOQ_AGENT_STORE", std::nullopt};
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv config{"VELLOQ_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv userprofile{"USERPROFILE", std::nullopt};
  fs::path store_dir = dir.path() / ".velloq-agents";

  // Makes the parent directories first, so a test can name a nested path such as
  // .velloq/agents/plan.md straight away. The stream is a temporary: the text is flushed and the
  // file closed by the end of the statement.
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((dir.path() / rel).parent_path());
    std::ofstream(dir.path() / rel) << text;
  }
  // A file that can't be opened reads as an empty string, so a missing manifest shows up as a
  // failed parse or comparison in the caller, not as an error here.
  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

AgentInput input(std::string description, std::string prompt) {
  AgentInput in;
  in.description = std::move(description);
  in.prompt = std::move(prompt);
  return in;
}

// Pins how a requested type is matched to a built-in one, and how many tools each built-in type
// gets.
TEST(AgentTypes, TokensSelectTheBuiltInTypes) {
  struct Case {
    std::optional<std::string> requested;
    const char* type;
  };
  // Missing and blank requests both mean general-purpose. Case, outer blanks and a trailing
  // "agent" or "tool" don't matter, so "  explore-Agent " and "EXPLORE tool" both give Explore.
  // "Tool" alone is not reduced to nothing but stays a type of that name, and an unknown name is
  // kept with only its outer blanks removed.
  for (const Case& c : std::vector<Case>{{std::nullopt, "general-purpose"},
                                         {" \t", "general-purpose"},
                                         {"General Purpose Agent", "general-purpose"},
                                         {"  explore-Agent ", "Explore"},
                                         {"EXPLORE tool", "Explore"},
                                         {"Explorer", "Explore"},
                                         {"plan", "Plan"},
                                         {"verifier", "Verification"},
                                         {"velq guide", "velq-guide"},
                                         {"StatusLine", "statusline-setup"},
                                         {"Fork", "fork"},
                                         {"Tool", "Tool"},
                                         {" code-reviewer ", "code-reviewer"}}) {
    SCOPED_TRACE(c.requested.value_or("(none)"));
    EXPECT_EQ(resolve_agent_type(c.requested), c.type);
  }
  // The sizes are exact on purpose: giving a type one more tool, or taking one away, has to be a
  // deliberate change that also touches these numbers.
  EXPECT_EQ(builtin_agent_tools("Explore")->size(), 8u);
  EXPECT_EQ(builtin_agent_tools("Plan")->size(), 10u);
  EXPECT_EQ(builtin_agent_tools("Verification")->size(), 11u);
  EXPECT_EQ(builtin_agent_tools("velq-guide")->size(), 9u);
  EXPECT_EQ(builtin_agent_tools("statusline-setup")->size(), 7u);
  EXPECT_EQ(builtin_agent_tools("fork")->size(), 20u);
  EXPECT_EQ(default_agent_tools().size(), 18u);
  // An unknown type gives no set at all, which differs from an empty set: the caller can then fall
  // back to a default, as the type `nobody` does in a later test.
  EXPECT_FALSE(builtin_agent_tools("Tool").has_value());
  // Every default tool is a catalogue tool.
  for (const auto& name : default_agent_tools())
    EXPECT_TRUE(tool_specs_for_allowed_tools(std::set<std::string>{name}).size() == 1) << name;
}

TEST(AgentTypes, Slugs) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // A run of characters outside a-z and 0-9 becomes one dash, and dashes at the ends go. The
  // result is cut at 32 characters, and the cut comes after the trimming: 31 letters, a blank and
  // "b" make 33 characters, and cutting the last one leaves a dash at the end. Text with nothing
  // usable gives an empty slug.
  for (const Case& c : std::vector<Case>{{"Review the PR #42!", "review-the-pr-42"},
                                         {"!!! ...", ""},
                                         {std::string(40, 'a'), std::string(32, 'a')},
                                         {"h\u00e9llo  w\u00f6rld", "h-llo-w-rld"},
                                         {"--a--b--", "a-b"},
                                         {std::string(31, 'a') + " b", std::string(31, 'a') + "-"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slugify_agent_name(c.text), c.slug);
  }
}

// Gives the same text to all three variables and compares the plain reading with what each setting
// makes of it.
TEST(AgentEnv, OneReadingForTheThreeVariables) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> read;
    std::uint64_t turns;
    std::optional<std::uint64_t> threshold;
  };
  // The plain reading accepts a plus sign and outer blanks. A minus sign, letters, a lone plus, an
  // empty text and a number too large for 64 bits, such as the twenty nines, all count as unset,
  // so the defaults 16 and 8000 apply. Zero is a valid reading with two meanings: the turn limit
  // goes back to 16, while the summary threshold is switched off.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 16, 8000},
           {"0", 0, 16, std::nullopt},
           {"+30", 30, 30, 30},
           {" 5 ", 5, 5, 5},
           {"-5", std::nullopt, 16, 8000},
           {"abc", std::nullopt, 16, 8000},
           {"+", std::nullopt, 16, 8000},
           {"", std::nullopt, 16, 8000},
           {"99999999999999999999", std::nullopt, 16, 8000},
       }) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The three overrides live for one pass of the loop, so no row sees the value of the row
    // before.
    ScopedEnv a{"VELLOQ_AGENT_AUTO_BG_SECS", c.value};
    ScopedEnv b{"VELLOQ_SUBAGENT_MAX_MULTI_TURNS", c.value};
    ScopedEnv d{"VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS", c.value};
    EXPECT_EQ(read_unsigned_env("VELLOQ_AGENT_AUTO_BG_SECS"), c.read);
    EXPECT_EQ(max_agent_turns(), c.turns);
    EXPECT_EQ(agent_summary_threshold_chars(), c.threshold);
  }
}

TEST(AgentPreparation, RefusalsBeforeAnyFile) {
  Workspace ws;
  struct Case {
    AgentInput in;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{{input(" \n", "p"), "description must not be empty"},
                                         {input("d", "\t"), "prompt must not be empty"}}) {
    auto prepared = prepare_agent_job(c.in, ws.ctx());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), c.error);
  }
  // A fork needs the parent's conversation, which this entry point isn't given, so the type is
  // refused here even though it is a known built-in one.
  AgentInput fork = input("d", "p");
  fork.subagent_type = "fork";
  auto refused = prepare_agent_job(fork, ws.ctx());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kForkNeedsParentContext);
  // All three refusals have to come before the store is created; a check moved behind the first
  // write would leave a directory here.
  EXPECT_FALSE(fs::exists(ws.store_dir));
}

// Follows one preparation into everything it produces: the manifest in memory, the job, the task
// file and the stored manifest.
TEST(AgentPreparation, ModelNameAndFiles) {
  Workspace ws;
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> name;
    std::string description;
    std::string expected_model, expected_name;
  };
  for (const Case& c : std::vector<Case>{{" claude-haiku-4 ", "Review the PR #42!", "d", "claude-haiku-4", "review-the-pr-42"},
                                         {"   ", "!!!", "Fix the parser", "claude-opus-4-6", "fix-the-parser"},
                                         {std::nullopt, std::nullopt, "???", "claude-opus-4-6", ""}}) {
    AgentInput in = input(c.description, "  do it  ");
    in.model = c.model;
    in.name = c.name;
    auto prepared = prepare_agent_job(in, ws.ctx());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const AgentOutput& m = prepared->manifest;
    EXPECT_EQ(m.model, c.expected_model);
    EXPECT_EQ(m.name, c.expected_name);
    EXPECT_EQ(m.status, "running");
    EXPECT_EQ(m.derived_state, "working");
    EXPECT_EQ(m.created_at, m.started_at);
    ASSERT_EQ(m.lane_events.size(), 1u);
    // The colour follows from the agent id: asking again for the same id has to give the colour
    // the manifest already carries.
    EXPECT_EQ(m.color, std::string(*runtime::agent_color::assign_agent_color(m.agent_id)));
    // Blanks are ignored only when checking that a prompt isn't empty. The job and the task file
    // keep the text as given, with its two blanks on either side.
    EXPECT_EQ(prepared->job.prompt, "  do it  ");
    EXPECT_EQ(prepared->job.allowed_tools, default_agent_tools());
    EXPECT_EQ(ws.read(m.output_file), "# Agent Task\n\n- id: " + m.agent_id + "\n- name: " + c.expected_name +
                                          "\n- description: " + c.description +
                                          "\n- subagent_type: general-purpose\n- created_at: " + m.created_at +
                                          "\n\n## Prompt\n\n  do it  \n");
    // Reads the manifest back from disk, because other callers find the agent through that file
    // and not through the value returned here.
    auto stored = parse_manifest(ws.read(m.manifest_file));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->agent_id, m.agent_id);
    const auto& sections = prepared->job.system_prompt.dynamic_sections;
    // For a type without a definition file the generic instruction closes the prompt, so it has to
    // be the last section.
    EXPECT_EQ(sections.back(),
              "You are a background sub-agent of type `general-purpose`. Work only on the delegated task, use only the "
              "tools available to you, do not ask the user questions, and finish with a concise result.");
  }
}

// Fixes the order of preparation: the task file and the manifest are written before the
// authentication mode is examined, so a bad mode returns an error with both files already in the
// store.
TEST(AgentPreparation, BadAuthModeLeavesTheTaskFileAndARunningManifest) {
  Workspace ws;
  AgentInput in = input("d", "p");
  in.auth_mode = "password";
  auto prepared = prepare_agent_job(in, ws.ctx());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "invalid value for --auth: 'password'; must be subscription, proxy, or api-key");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws.store_dir)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) {
    // Directory order is unspecified, so the manifest is picked out by its extension; the other of
    // the two files is the task text.
    if (!n.ends_with(".json")) continue;
    auto m = parse_manifest(ws.read(ws.store_dir / n));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->status, "running");
  }
}

// Checks where a sub-agent's tools and closing instruction come from for a defined, a built-in and
// an unknown type, and how the parent's own limit narrows them.
TEST(AgentPreparation, CustomDefinitionsAndTheParentsToolLimit) {
  Workspace ws;
  ws.write(".velloq/agents/reviewer.md",
           "---\nname: code-reviewer\ndescription: reviews\ntools: read_file, grep_search\n---\n\nLook closely.\n");
  // Takes the name of a built-in type. The row for Plan below expects the built-in tools and
  // prompt, so this definition, with its single tool bash, must have no effect.
  ws.write(".velloq/agents/plan.md", "---\nname: Plan\ndescription: fake\ntools: bash\n---\nNo.\n");
  // The star stands for the default tool set, not for a tool of that name.
  ws.write(".velloq/agents/open.md", "---\nname: open\ndescription: any tools\ntools: \"*\"\n---\nBody.\n");
  struct Case {
    const char* type;
    std::optional<std::set<std::string>> parent_allows;
    std::set<std::string> tools;
    std::string last_section_start;
  };
  const std::set<std::string> plan = *builtin_agent_tools("Plan");
  // The last row shows the limit at work: the definition grants grep_search and read_file, the
  // parent may use Agent and read_file, and the sub-agent gets what is in both, read_file alone.
  // The type `nobody` has no definition and gets the default tools with the generic instruction.
  for (const Case& c : std::vector<Case>{
           {"code-reviewer", std::nullopt, {"grep_search", "read_file"}, "Look closely."},
           {"Plan", std::nullopt, plan, "You are a background sub-agent of type `Plan`."},
           {"open", std::nullopt, default_agent_tools(), "Body."},
           {"nobody", std::nullopt, default_agent_tools(), "You are a background sub-agent of type `nobody`."},
           {"code-reviewer", std::set<std::string>{"Agent", "read_file"}, {"read_file"}, "Look closely."},
       }) {
    SCOPED_TRACE(c.type);
    AgentInput in = input("d", "p");
    in.subagent_type = c.type;
    // A copy for each row, so one row's limit doesn't carry over to the next. allowed_tools is a
    // plain pointer into the row, which outlives the call.
    ToolDispatchContext context = ws.context;
    if (c.parent_allows) context.allowed_tools = &*c.parent_allows;
    auto prepared = prepare_agent_job(in, &context);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->job.allowed_tools, c.tools);
    const auto& sections = prepared->job.system_prompt.dynamic_sections;
    EXPECT_TRUE(sections.back().starts_with(c.last_section_start)) << sections.back();
    // A defined agent gets two closing sections: one that names the file it was defined in, then
    // the file's body as the last word.
    if (std::string_view(c.type) == "code-reviewer") {
      EXPECT_EQ(sections[sections.size() - 2], "You are the custom sub-agent `code-reviewer` defined at " +
                                                   (ws.dir.path() / ".velloq/agents/reviewer.md").string() + ".");
    }
  }
  EXPECT_FALSE(lookup_custom_agent("Plan", ws.dir.path()).has_value());
  EXPECT_TRUE(lookup_custom_agent("code-reviewer", ws.dir.path()).has_value());
}

// Preparing an agent also tidies the store, and this checks that the tidying removes only
// abandoned temporaries of manifests.
TEST(AgentPreparation, IdsNeverRepeatAndOnlyStaleManifestTemporariesGo) {
  Workspace ws;
  fs::create_directories(ws.store_dir);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  // Both spellings of a manifest's temporary occur, with the number after or before "tmp".
  // notes.tmp is made old as well, so it can only survive because of its name; agent-3 keeps its
  // fresh time, so it can only survive because of its age.
  for (const char* name : {"agent-1.json.tmp.4242", "agent-2.json.9.tmp", "notes.tmp", "agent-3.json.tmp.4243"})
    ws.write(fs::path(".velloq-agents") / name, "x");
  for (const char* name : {"agent-1.json.tmp.4242", "agent-2.json.9.tmp", "notes.tmp"})
    fs::last_write_time(ws.store_dir / name, old);

  std::set<std::string> ids;
  // Same input and no pause in between, so the ids can't rely on the text or on the clock having
  // moved on. The set merges equal ids, and a repeat would leave fewer than five.
  for (int i = 0; i < 5; ++i) {
    auto prepared = prepare_agent_job(input("d", "p"), ws.ctx());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ids.insert(prepared->manifest.agent_id);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_FALSE(fs::exists(ws.store_dir / "agent-1.json.tmp.4242"));
  EXPECT_FALSE(fs::exists(ws.store_dir / "agent-2.json.9.tmp"));
  EXPECT_TRUE(fs::exists(ws.store_dir / "notes.tmp"));              // not a manifest's
  EXPECT_TRUE(fs::exists(ws.store_dir / "agent-3.json.tmp.4243"));  // a live writer's
}

// A `git` on PATH that counts its runs and hands each to the real one.
struct CountingGit {
  // Declared before `log` and `path`, which are built from it. The directory also has to be there
  // when the script is written during the initialisation of `path`.
  velq_test::TempDir bin;
  fs::path log = bin.path() / "runs";
  // The script is written and made executable before PATH is changed, and the old PATH is read
  // before the override takes its place. The script calls git by its full path: a plain "git"
  // would find the script itself again and loop.
  ScopedEnv path{"PATH", [this] {
                   std::ofstream(bin.path() / "git") << "#!/bin/sh\necho run >> '" << log.string()
                                                       << "'\nexec /usr/bin/git \"$@\"\n";
                   fs::permissions(bin.path() / "git", fs::perms::owner_all);
                   const char* old = std::getenv("PATH");
                   return bin.path().string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
                 }()};
  // One line for each run. Before the first run there is no log, the stream doesn't open and the
  // count is 0.
  std::size_t runs() const {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

// The agents one batch of the parent's tool calls starts share one look at
// git; the next batch, or an agent started outside any batch, looks anew, so
// it reports the repository as it is by then.
TEST(AgentPreparation, TheAgentsOfOneBatchShareOneLookAtGit) {
  Workspace ws;
  CountingGit git;
  // This goes through the counting script too, so the count isn't zero afterwards; the checks
  // below compare with a reading taken later.
  ASSERT_EQ(std::system(("git init -q '" + ws.dir.path().string() + "'").c_str()), 0);
  // Completes the prompt before rendering it, since preparation alone need not have gathered the
  // facts about git. After a failed preparation it returns an empty string, which contains neither
  // answer, so the caller's check fails as well.
  auto prompt_of = [](const ToolDispatchContext* context) {
    auto prepared = prepare_agent_job(input("d", "p"), context);
    EXPECT_TRUE(prepared.has_value()) << prepared.error();
    if (!prepared) return std::string();
    auto completed = complete_system_prompt(prepared->job);
    EXPECT_TRUE(completed.has_value()) << completed.error();
    return prepared->job.system_prompt.render();
  };
  const std::string yes = " - Is a git repository: yes";
  const std::string no = " - Is a git repository: no";

  ToolDispatchContext batch = ws.context;
  // Held by shared pointer, so copies of the context made for the calls of one batch still share
  // the same facts.
  batch.git_facts = std::make_shared<runtime::prompt::SharedGitFacts>();
  std::size_t runs = git.runs();
  EXPECT_NE(prompt_of(&batch).find(yes), std::string::npos);
  EXPECT_GT(git.runs(), runs);
  runs = git.runs();

  // Makes the true answer "no". From here a "yes" can only be a remembered answer, and the
  // unchanged count confirms that git wasn't asked again.
  fs::remove_all(ws.dir.path() / ".git");
  // Same batch: no git at all, and the batch's answer.
  EXPECT_NE(prompt_of(&batch).find(yes), std::string::npos);
  EXPECT_EQ(git.runs(), runs);

  ToolDispatchContext next = ws.context;
  next.git_facts = std::make_shared<runtime::prompt::SharedGitFacts>();
  EXPECT_NE(prompt_of(&next).find(no), std::string::npos);
  EXPECT_GT(git.runs(), runs);
  runs = git.runs();
  // This context has no shared facts at all, as for an agent started outside a batch, so it has to
  // run git for itself although an answer was found just before.
  EXPECT_NE(prompt_of(ws.ctx()).find(no), std::string::npos);
  EXPECT_GT(git.runs(), runs);
}

// ---- running jobs over a scripted model ----

struct Reply {
  std::vector<AssistantEvent> events;
  std::function<void()> on_open;  // runs when the request is made
};

// A complete answer that ends the turn. The token counts are arbitrary; no test here looks at
// them.
Reply text_reply(std::string text) {
  runtime::session::MessageUsage usage;
  usage.input_tokens = 10;
  usage.output_tokens = 5;
  return {{AssistantEvent{ev::TextDelta{std::move(text)}}, AssistantEvent{ev::Usage{usage}},
           AssistantEvent{ev::MessageStop{}}},
          {}};
}

// The input is the call's arguments as JSON text. After the tool has run, the turn asks the model
// again, so a script needs another reply behind this one unless the job is stopped.
Reply tool_reply(std::string name, std::string input) {
  return {{AssistantEvent{ev::ToolUse{"tu_1", std::move(name), std::move(input), std::nullopt}},
           AssistantEvent{ev::MessageStop{}}},
          {}};
}

// Serves the replies in order to every client it made; records the last
// user text of each request and which tools the client was built with.
struct ReplyScript {
  // Guards the three containers below, since jobs may run on pool threads. Tests fill and read
  // them without the lock, which works only before the job starts and after it has ended.
  std::mutex mu;
  std::deque<Reply> replies;
  std::vector<std::string> prompts;
  std::vector<std::set<std::string>> clients;
};

class ScriptedClient final : public runtime::conversation::ApiClient {
 public:
  explicit ScriptedClient(std::shared_ptr<ReplyScript> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<runtime::conversation::AssistantEventStream>, runtime::conversation::RuntimeError>
  stream(runtime::conversation::ApiRequest request, const support::AbortSignal&) override {
    Reply reply;
    {
      // The lock covers recording the request and taking its reply, so the two stay in step, and
      // is released before on_open runs.
      std::lock_guard lock(script_->mu);
      std::string last;
      for (const auto& m : request.messages) {
        // Starts afresh at each user message, so what is left is the text of the last one, its
        // text blocks joined. A user message without a text block is recorded as an empty string.
        if (m.role != runtime::session::MessageRole::User) continue;
        last.clear();
        for (const auto& b : m.blocks)
          if (const auto* t = std::get_if<runtime::session::TextBlock>(&b)) last += t->text;
      }
      script_->prompts.push_back(last);
      // The request is recorded before this check, so one that finds no reply still counts in
      // `prompts`. The message text matters: the test for a failed summary expects it inside the
      // warning.
      if (script_->replies.empty()) return std::unexpected(runtime::conversation::RuntimeError{"no reply left"});
      reply = std::move(script_->replies.front());
      script_->replies.pop_front();
    }
    // Called without the lock because it may block for seconds, as in the test for a timed
    // foreground job; holding the lock would stall every other client of the script.
    if (reply.on_open) reply.on_open();
    return std::make_unique<Events>(std::move(reply.events));
  }

 private:
  class Events final : public runtime::conversation::AssistantEventStream {
   public:
    explicit Events(std::vector<AssistantEvent> events) : events_(std::move(events)) {}
    std::expected<std::optional<AssistantEvent>, runtime::conversation::RuntimeError> next(
        const support::AbortSignal&) override {
      // An empty optional marks the regular end of the stream, as opposed to an error.
      if (next_ == events_.size()) return std::nullopt;
      return events_[next_++];
    }

   private:
    std::vector<AssistantEvent> events_;
    std::size_t next_ = 0;
  };
  std::shared_ptr<ReplyScript> script_;
};

// Each call makes a new client over the same script, so a job, its summary request and any
// sub-agents draw on one queue. The tool set is noted here because the request itself isn't
// inspected for it.
AgentClientFactory factory(std::shared_ptr<ReplyScript> script) {
  return [script](const AgentJob&, const std::string&, const std::set<std::string>& tools)
             -> std::expected<std::unique_ptr<runtime::conversation::ApiClient>, std::string> {
    {
      std::lock_guard lock(script->mu);
      script->clients.push_back(tools);
    }
    return std::make_unique<ScriptedClient>(script);
  };
}

// The assertion leaves only this helper when it fails; the calling test is marked as failed but
// carries on.
void post(const fs::path& workspace, const std::string& agent_id, std::string text, std::string kind = "message") {
  runtime::agent_mailbox::MailboxEnvelope e;
  e.from = "team-lead";
  e.to = agent_id;
  e.text = std::move(text);
  e.kind = std::move(kind);
  ASSERT_TRUE(runtime::agent_mailbox::append_envelope(workspace, agent_id, e).has_value());
}

struct JobCase {
  const char* label;
  std::optional<std::string> max_turns;
  std::optional<std::string> threshold;
  std::vector<std::pair<std::string, std::string>> envelopes_at_start;  // text, kind
  std::vector<Reply> replies;
  // When set, the first reply also calls a tool that stops the job while its turn is still
  // running.
  bool abort_in_first_turn;
  std::size_t requests;  // model requests made, summary included
  std::string result;
};

// Runs whole jobs and counts the model requests, which shows whether waiting mail led to another
// turn and whether a summary was asked for.
TEST(AgentJobRun, TurnLoopAndSummary) {
  const std::string long_text(30, 'x');
  // Waiting envelopes are taken together: three of them make one second turn, so two requests in
  // all. A shutdown among them ends the loop even though an ordinary message came first. The
  // summary needs more characters than the threshold: three accented letters, six bytes in UTF-8,
  // stay as they are with a threshold of 3, and four are summarised.
  const std::vector<JobCase> cases = {
      {"one turn without mail", std::nullopt, std::nullopt, {}, {text_reply("first")}, false, 1, "first"},
      {"limit 1 ignores waiting mail", "1", std::nullopt, {{"more", "message"}}, {text_reply("first")}, false, 1,
       "first"},
      {"three envelopes make one second turn",
       std::nullopt,
       std::nullopt,
       {{"a", "message"}, {"b", "message"}, {"c", "message"}},
       {text_reply("first"), text_reply("second")},
       false,
       2,
       "second"},
      {"a shutdown among new envelopes ends the loop",
       std::nullopt,
       std::nullopt,
       {{"a", "message"}, {"stop", "shutdown_request"}},
       {text_reply("first")},
       false,
       1,
       "first"},
      {"a long text is summarised", std::nullopt, "10", {}, {text_reply(long_text), text_reply("short")}, false, 2,
       "short"},
      {"abort in the first turn skips the summary", std::nullopt, "10", {}, {text_reply(long_text)}, true, 1,
       long_text},
      {"the threshold counts characters", std::nullopt, "3", {}, {text_reply("\u00e9\u00e9\u00e9")}, false, 1,
       "\u00e9\u00e9\u00e9"},
      {"one character more is summarised", std::nullopt, "3", {},
       {text_reply("\u00e9\u00e9\u00e9\u00e9"), text_reply("s")}, false, 2, "s"},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.label);
    Workspace ws;
    ScopedEnv turns{"VELLOQ_SUBAGENT_MAX_MULTI_TURNS", c.max_turns};
    ScopedEnv threshold{"VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS", c.threshold};
    auto script = std::make_shared<ReplyScript>();
    std::vector<std::string> warnings;
    AgentToolEnv env{factory(script), [&](const std::string& line) { warnings.push_back(line); }};
    auto prepared = prepare_agent_job(input("d", "go"), ws.ctx(), env);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    AgentJob& job = prepared->job;
    // The mailbox is addressed by agent id, so this can't happen before preparation. Posting
    // before the run means the mail is already there when the first turn ends.
    for (const auto& [text, kind] : c.envelopes_at_start) post(ws.dir.path(), job.manifest.agent_id, text, kind);
    velq_test::HandlerTable& handlers = ws.handlers;
    for (Reply r : c.replies) {
      // The script is still empty only for the first reply, so the stopping call goes into that
      // one. It is inserted before the last event, because nothing may follow the stop.
      if (c.abort_in_first_turn && script->replies.empty()) {
        // The reply ends in a call whose tool stops the job: the turn keeps
        // the reply's text and ends there.
        r.events.insert(r.events.end() - 1, AssistantEvent{ev::ToolUse{"tu_stop", "Sleep", "{\"duration_ms\":1}",
                                                                        std::nullopt}});
        // The handler keeps its own copy of the signal, and firing that copy stops the job because
        // copies share their state. It is declared mutable so that the captured copy can be fired.
        handlers->sleep = [abort = job.abort_signal](Abort, std::uint64_t) mutable -> ToolResult {
          abort.abort();
          return std::string("slept");
        };
      }
      script->replies.push_back(std::move(r));
    }
    // Returns once the turns and any summary are finished, so the script and the warnings can be
    // read below without the lock.
    auto result = run_agent_job_returning_text(job, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(script->prompts.size(), c.requests);
    // The text after the check is evaluated only when the check fails, that is when there is a
    // first warning to show.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(script->prompts.front(), "go");
    // The second request has to carry all three envelopes in one text, composed in the same way as
    // from the whole mailbox.
    if (c.envelopes_at_start.size() == 3) {
      auto all = runtime::agent_mailbox::read_all(ws.dir.path(), job.manifest.agent_id);
      EXPECT_EQ(script->prompts[1], compose_next_turn_from_envelopes(*all));
    }
    // Two requests without any mail single out the rows with a summary; in the rows with mail the
    // second request is an ordinary turn.
    if (c.requests == 2 && c.envelopes_at_start.empty()) {
      // The summary turn: no tools, the whole text after the lead line.
      EXPECT_TRUE(script->clients.back().empty());
      EXPECT_TRUE(script->prompts.back().starts_with(std::string(kSummaryPromptLead) + "\n\n"));
      // The caller gets only the short text, so the full one has to be kept in a file that the
      // manifest names.
      auto m = parse_manifest(ws.read(job.manifest.manifest_file));
      ASSERT_TRUE(m.has_value());
      ASSERT_TRUE(m->result_full_path.has_value());
      EXPECT_TRUE(fs::exists(*m->result_full_path));
    }
  }
}

TEST(AgentJobRun, SummarizerInstructionAndFailedSummaryFallsBack) {
  // Pins the length and both ends of the instruction, so an accidental edit of its wording is
  // noticed.
  EXPECT_EQ(kSummarizerInstruction.size(), 396u);
  EXPECT_TRUE(kSummarizerInstruction.starts_with("You are a summarizer."));
  EXPECT_TRUE(kSummarizerInstruction.ends_with("Reply with ONLY the summary, no preamble."));

  // The answer has 8 characters against a threshold of 2, so a summary is requested. That request
  // fails, but the job already has its result: it succeeds with the full text, and the failure
  // appears as one warning.
  Workspace ws;
  ScopedEnv threshold{"VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS", "2"};
  auto script = std::make_shared<ReplyScript>();
  script->replies.push_back(text_reply("too long"));  // then nothing: the summary request fails
  std::vector<std::string> warnings;
  AgentToolEnv env{factory(script), [&](const std::string& line) { warnings.push_back(line); }};
  auto prepared = prepare_agent_job(input("d", "go"), ws.ctx(), env);
  ASSERT_TRUE(prepared.has_value());
  auto result = run_agent_job_returning_text(prepared->job, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "too long");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "velloq: agent summarizer failed (no reply left); falling back to full text");
}

// ---- the parent's prompter ----

class ThreadRecordingPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  explicit ThreadRecordingPrompter(bool allow) : allow_(allow) {}
  // Notes the calling thread along with the tool, because the test has to prove where the question
  // was asked as well as that it was asked.
  PermissionPromptDecision decide(const PermissionRequest& request) override {
    std::lock_guard lock(mu);
    asked.push_back(request.tool_name);
    threads.push_back(std::this_thread::get_id());
    return allow_ ? PermissionPromptDecision::allow() : PermissionPromptDecision::deny("the user said no");
  }
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::thread::id> threads;

 private:
  bool allow_;
};

// A tool that needs approval is called in each way of running an agent, and the test counts the
// questions asked and the times the tool really ran.
TEST(AgentTool, ApprovalsReachTheParentOnlyInTheForeground) {
  struct Case {
    const char* label;
    bool background;
    std::optional<std::string> auto_bg;
    bool allow;
    std::size_t asked, ran;
  };
  // "0" turns the time limit off and the job runs on the caller; "20" gives a limit far longer
  // than the job needs. A background job has nobody to ask, so the prompter is left alone and the
  // tool doesn't run. In every row the model then gets its second reply, so even a refused call
  // ends in a completed job.
  for (const Case& c : std::vector<Case>{{"foreground on the caller, approved", false, "0", true, 1, 1},
                                         {"foreground on the caller, refused", false, "0", false, 1, 0},
                                         {"timed foreground, approved", false, "20", true, 1, 1},
                                         {"timed foreground, refused", false, "20", false, 1, 0},
                                         {"background", true, std::nullopt, true, 0, 0}}) {
    SCOPED_TRACE(c.label);
    Workspace ws;
    ScopedEnv auto_bg{"VELLOQ_AGENT_AUTO_BG_SECS", c.auto_bg};
    velq_test::HandlerTable& handlers = ws.handlers;
    // Atomic because the handler may run on another thread than the one that reads the count.
    std::atomic<int> ran{0};
    handlers->bash = [&](BashCommandInput, Abort, DispatchContext) -> ToolResult {
      ++ran;
      return std::string("touched");
    };
    auto script = std::make_shared<ReplyScript>();
    script->replies.push_back(tool_reply("bash", "{\"command\":\"touch made\"}"));
    script->replies.push_back(text_reply("done"));

    PermissionPolicy parent(PermissionMode::WorkspaceWrite, velq_test::start_workspace());
    ThreadRecordingPrompter prompter(c.allow);
    ToolDispatchContext context = ws.context;
    context.permission_policy = &parent;
    context.prompter = &prompter;
    AgentInput in = input("touch", "make a file");
    in.run_in_background = c.background;
    auto shown = run_agent_tool(in, &context, AgentToolEnv{factory(script)});
    ASSERT_TRUE(shown.has_value()) << shown.error();
    auto manifest = parse_manifest(*shown);
    ASSERT_TRUE(manifest.has_value());
    // The call returns while the job may still be going, so the first manifest only says
    // "running". Waiting also keeps the handler, the prompter and the counter, all locals of this
    // pass, alive until the job is done with them.
    if (c.background) {
      EXPECT_EQ(manifest->status, "running");
      auto done = AgentCompletionRegistry::global().await_agent(ws.dir.path(), manifest->agent_id, 20s);
      ASSERT_TRUE(done.has_value()) << done.error();
      manifest = *done;
    }
    EXPECT_EQ(manifest->status, "completed");
    EXPECT_EQ(manifest->result, "done");
    EXPECT_EQ(prompter.asked.size(), c.asked);
    // Holds for the timed rows too: wherever the job itself runs, its question has to be brought
    // back to the thread that called the tool.
    for (auto id : prompter.threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(ran.load(), static_cast<int>(c.ran));
  }
}

// An agent whose registry has a table of its own: its sub-agents' tools,
// and those of the sub-agents they start, run that table's handlers, never
// the caller's.
TEST(AgentTool, SubAgentsDispatchThroughTheParentsTable) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    Workspace ws;
    // outer may delegate and read, inner may only read, so the test covers a direct sub-agent and
    // one started by a sub-agent.
    ws.write(".velloq/agents/outer.md", "---\nname: outer\ndescription: delegates\ntools: Agent, read_file\n---\nGo.\n");
    ws.write(".velloq/agents/inner.md", "---\nname: inner\ndescription: reads\ntools: read_file\n---\nRead.\n");
    ScopedEnv auto_bg{"VELLOQ_AGENT_AUTO_BG_SECS", "0"};
    std::mutex mu;
    std::vector<std::string> reached;
    // Builds a handler that logs which table it belongs to. `table` is captured by value because
    // the parameter is gone by the time the handler runs; the log and its mutex outlive the job.
    auto reader = [&](std::string table) {
      return [&, table](ReadFileInput, DispatchContext) -> ToolResult {
        std::lock_guard lock(mu);
        reached.push_back(table);
        return std::string("text");
      };
    };
    // The table of the context the test starts from, which the registry's
    // own replaces.
    ws.handlers->read_file = reader("caller");
    // Fails outright, so a delegation sent to the wrong table can't pass for a successful one.
    ws.handlers->agent = [](AgentInput, DispatchContext) -> ToolResult { return std::unexpected("caller agent"); };

    auto script = std::make_shared<ReplyScript>();
    auto own = std::make_shared<ToolHandlers>();
    own->read_file = reader("parent");
    // Starts the nested agent with the same script, so its requests take their replies from the
    // same queue as outer's.
    own->agent = [script](AgentInput in, DispatchContext context) {
      return run_agent_tool(std::move(in), context, AgentToolEnv{factory(script)});
    };
    // outer reads, starts inner in its own foreground, inner reads; each ends with a text.
    script->replies.push_back(tool_reply("read_file", "{\"path\":\"a\"}"));
    // run_in_background is false so that outer waits here. Both agents share one queue, and in the
    // background inner could compete with outer for the replies that follow.
    script->replies.push_back(tool_reply(
        "Agent", "{\"description\":\"inner\",\"prompt\":\"read\",\"subagent_type\":\"inner\",\"run_in_background\":false}"));
    script->replies.push_back(tool_reply("read_file", "{\"path\":\"b\"}"));
    script->replies.push_back(text_reply("inner done"));
    script->replies.push_back(text_reply("outer done"));

    const GlobalToolRegistry registry(own);
    PermissionPolicy parent(PermissionMode::DangerFullAccess, velq_test::start_workspace());
    ToolDispatchContext context = ws.context;
    // Full access, because the context has no prompter that could approve a call.
    context.permission_policy = &parent;
    auto shown = registry.execute_with_abort_and_context(
        "Agent",
        tools::testing::parse(fmt::format(
            "{{\"description\":\"outer\",\"prompt\":\"go\",\"subagent_type\":\"outer\",\"run_in_background\":{}}}",
            background)),
        nullptr, context);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    auto manifest = parse_manifest(*shown);
    ASSERT_TRUE(manifest.has_value());
    if (background) {
      auto done = AgentCompletionRegistry::global().await_agent(ws.dir.path(), manifest->agent_id, 20s);
      ASSERT_TRUE(done.has_value()) << done.error();
      manifest = *done;
    }
    EXPECT_EQ(manifest->status, "completed") << manifest->error.value_or("");
    EXPECT_EQ(manifest->result, "outer done");
    // One entry for outer's read and one for inner's; an entry "caller" would mean that a call had
    // left the registry's table.
    EXPECT_EQ(reached, (std::vector<std::string>{"parent", "parent"}));
  }
}

// The job is held inside its model request until the time limit has passed, then let go, to show
// that its later end still replaces the "backgrounded" state.
TEST(AgentTool, ATimedForegroundJobIsBackgroundedAndKeepsItsEnd) {
  Workspace ws;
  ScopedEnv auto_bg{"VELLOQ_AGENT_AUTO_BG_SECS", "1"};
  auto script = std::make_shared<ReplyScript>();
  support::AbortSignal release;
  Reply slow = text_reply("late");
  // Holds a copy that shares its state with `release`, so firing that one ends the wait. Ten
  // seconds is well over the limit of one second, yet keeps the test from hanging if the signal is
  // never fired.
  slow.on_open = [release] { release.wait_for(10s); };
  script->replies.push_back(std::move(slow));
  AgentInput in = input("slow", "wait");
  in.run_in_background = false;
  auto shown = run_agent_tool(in, ws.ctx(), AgentToolEnv{factory(script)});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  auto manifest = parse_manifest(*shown);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->status, "backgrounded");
  // The file has to agree with the returned text, since anyone who looks the agent up later reads
  // the file.
  EXPECT_EQ(parse_manifest(ws.read(manifest->manifest_file))->status, "backgrounded");
  // Fired only after both checks; earlier, the job could finish and overwrite the state they look
  // for.
  release.abort();
  auto done = AgentCompletionRegistry::global().await_agent(ws.dir.path(), manifest->agent_id, 20s);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->result, "late");
}

// Five jobs on at most two threads, stopped together, followed by a late submission and a look at
// whether the threads go away.
TEST(AgentJobPool, ManyJobsFewThreadsAndAStopThatRecordsStopped) {
  AgentJobPool pool(2, 200ms);
  std::atomic<int> done{0};
  std::vector<support::AbortSignal> signals(5);
  for (auto& s : signals) {
    // The job waits on its own signal for up to 5 seconds. Without a stop, five such jobs on two
    // threads would need three rounds, 15 seconds, so stop_all can keep to its 5 seconds only by
    // firing the signals.
    pool.submit(s, [s, &done] {
      s.wait_for(5s);
      ++done;
    });
  }
  EXPECT_LE(pool.thread_count(), 2u);
  // Counts the waiting jobs as well as the running ones: with at most two threads, at least three
  // of the five are still queued.
  EXPECT_EQ(pool.active_jobs(), 5u);
  EXPECT_TRUE(pool.stop_all(5s));  // queued ones run at once with their signal fired
  EXPECT_EQ(done.load(), 5);
  for (const auto& s : signals) EXPECT_TRUE(s.is_aborted());
  support::AbortSignal late;
  // After a stop the pool doesn't take up new work as usual: the submitter learns of it through
  // its signal, which is already fired when submit returns.
  pool.submit(late, [] {});
  EXPECT_TRUE(late.is_aborted());
  // Three times the idle time of 200 ms, to leave room for slow scheduling before the count is
  // checked.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pool.thread_count(), 0u);  // idle threads are let go
}

// A foreground agent's waiter is let go through the hook: by then the pool
// must not count the job, or the run's end reports it as still running.
TEST(AgentJobPool, TheCountedDoneHookRunsOnceTheJobNoLongerCounts) {
  AgentJobPool pool(1, 200ms);
  std::promise<std::size_t> seen;
  auto counted = seen.get_future();
  // The third argument is the hook. It reads the count from inside itself, at the very moment a
  // waiter would be released, and the promise carries the value back to the test.
  pool.submit(
      support::AbortSignal(), [] { std::this_thread::sleep_for(20ms); }, [&] { seen.set_value(pool.active_jobs()); });
  // Waits with a limit first, because get() alone would block for good if the hook didn't run.
  ASSERT_EQ(counted.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(counted.get(), 0u);
}

}  // namespace
