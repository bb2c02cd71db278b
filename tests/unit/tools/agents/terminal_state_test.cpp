/*
 * Exercises the recording of how an agent ended, first through its text helpers and then end to
 * end. The helpers sort error text into a failure class, derive the agent's state and render the
 * closing block. The later tests build a Job, call record() and read everything back from disk, so
 * they check what was persisted rather than what sits in memory. One recorded end can touch the
 * manifest, the task file, the cron store, the coordinator's mailbox and the log lines.
 */
#include "tools/agents/terminal_state.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"
#include "../test_env.h"
#include "runtime/coordination/agent_mailbox.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using namespace tools;
namespace lane = runtime::lane_events;
namespace fs = std::filesystem;
using lane::LaneEventName;
using lane::LaneFailureClass;
using Strings = std::vector<std::string>;

// Matching ignores case, and several rows hold words of two classes to pin which one wins. "cargo
// check failed in the test crate" is compile although it says "test", and "MCP HandShake timed
// out" is the handshake class, not plain mcp_startup. Text that fits no class falls back to infra,
// as "branch is old" does: the word "branch" alone is not enough.
TEST(TerminalState, FailureClasses) {
  struct Case {
    const char* error;
    LaneFailureClass cls;
  };
  for (const Case& c : std::vector<Case>{{"prompt was not delivered", LaneFailureClass::prompt_delivery},
                                         {"Workspace not TRUSTED", LaneFailureClass::trust_gate},
                                         {"branch diverged from main", LaneFailureClass::branch_divergence},
                                         {"branch is old", LaneFailureClass::infra},
                                         {"gateway refused", LaneFailureClass::gateway_routing},
                                         {"cargo check failed in the test crate", LaneFailureClass::compile},
                                         {"3 tests failed", LaneFailureClass::test},
                                         {"runtime tool crashed", LaneFailureClass::tool_runtime},
                                         {"workspace root mismatch", LaneFailureClass::workspace_mismatch},
                                         {"plugin did not load", LaneFailureClass::plugin_startup},
                                         {"MCP HandShake timed out", LaneFailureClass::mcp_handshake},
                                         {"mcp server exited", LaneFailureClass::mcp_startup},
                                         {"sub-agent was stopped", LaneFailureClass::infra}}) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(classify_lane_failure(c.error), c.cls);
  }
}

// The status is trimmed and compared without regard to case, so " Completed " counts as completed.
// A completed agent is cleanable only with a result that has visible text; " \n\t" is treated like
// no result at all. For a failed agent the wording of the error picks the state, with truly_idle
// when nothing matches. A stopped agent is truly_idle even with a partial result.
TEST(TerminalState, DerivedStates) {
  struct Case {
    const char* status;
    std::optional<std::string> result, error;
    const char* state;
  };
  for (const Case& c : std::vector<Case>{{" Completed ", "ok", std::nullopt, "finished_cleanable"},
                                         {"completed", " \n\t", std::nullopt, "finished_pending_report"},
                                         {"completed", std::nullopt, std::nullopt, "finished_pending_report"},
                                         {"running", std::nullopt, std::nullopt, "working"},
                                         {"failed", std::nullopt, "background job lost", "blocked_background_job"},
                                         {"failed", std::nullopt, "Cherry-pick stopped", "blocked_merge_conflict"},
                                         {"failed", std::nullopt, "MCP handshake", "degraded_mcp"},
                                         {"failed", std::nullopt, "write: Broken pipe", "interrupted_transport"},
                                         {"failed", std::nullopt, "nothing to say", "truly_idle"},
                                         {"stopped", "partial", "sub-agent was stopped", "truly_idle"}}) {
    SCOPED_TRACE(std::string(c.status) + " / " + c.error.value_or("-"));
    EXPECT_EQ(derive_agent_state(c.status, c.result, c.error), c.state);
  }
}

// The block starts with a newline so that it is set off by a blank line when appended to a task
// file ending in one. Texts are trimmed, and a result that is blank after trimming drops its whole
// section instead of leaving an empty heading.
TEST(TerminalState, ClosingBlocks) {
  EXPECT_EQ(closing_block("completed", std::string("  all done \n"), std::nullopt, std::nullopt),
            "\n## Result\n\n- status: completed\n\n### Final response\n\nall done\n");
  EXPECT_EQ(closing_block("completed", std::string("   "), std::nullopt, std::nullopt),
            "\n## Result\n\n- status: completed\n");
  // The blocker section comes before the error section, and its failure class is printed by name.
  const lane::LaneEventBlocker blocker{LaneFailureClass::mcp_startup, "mcp down", {}};
  EXPECT_EQ(closing_block("failed", std::nullopt, std::string(" mcp down\n"), blocker),
            "\n## Result\n\n- status: failed\n\n### Blocker\n\n- failure_class: mcp_startup\n- detail: mcp down\n"
            "\n### Error\n\nmcp down\n");
}

// A workspace with an agent store, a task file and a running manifest, a
// cron store of its own and the coordinator's mailbox.
struct Job {
  // Declared first because crons and env are initialised from its path, and members are built in
  // declaration order. It is also destroyed last, after everything that refers to the directory.
  velq_test::TempDir dir;
  tools::testing::ScopedEnv store_env{"VELLOQ_AGENT_STORE", std::nullopt};
  tools::testing::ScopedEnv mode{"VELLOQ_COORDINATOR_MODE", "1"};
  runtime::cron_registry::CronRegistry crons = runtime::cron_registry::CronRegistry::open(dir.path() / "crons.json");
  Strings lines;
  // Holds a pointer to this Job's crons and a callback that captures this, so a Job must stay
  // where it was built: a copy would still log into the original's lines and use the original's
  // registry.
  TerminalStateEnv env{dir.path(), &crons, [this](const std::string& l) { lines.push_back(l); }};
  AgentOutput manifest;

  // Lays down the state of an agent that is still running: the task file, then the manifest that
  // names it. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
  // constructor.
  explicit Job(std::string id = "agent-1", std::string description = "Review the parser") {
    manifest.agent_id = std::move(id);
    manifest.name = "rev";
    manifest.description = std::move(description);
    manifest.status = "running";
    manifest.output_file = dir.write(".velloq-agents/" + manifest.agent_id + ".md", "# task\n");
    // Only the path is composed here; the file itself appears with write_agent_manifest below,
    // which therefore has to come after all the fields are set.
    manifest.manifest_file = (dir.path() / ".velloq-agents" / (manifest.agent_id + ".json")).string();
    manifest.created_at = "1700000000";
    manifest.derived_state = "working";
    EXPECT_TRUE(write_agent_manifest(manifest).has_value());
  }

  // Hands over this Job's env, so that log lines and cron changes land in its own members, where
  // the tests can look at them.
  std::expected<void, std::string> record(std::string_view status, std::optional<std::string> result,
                                          std::optional<std::string> error = std::nullopt) {
    return persist_agent_terminal_state_with(manifest, status, result, error, std::nullopt, env);
  }
  // Reads the file afresh on each call, so a manifest fetched before a second record() does not
  // show that record. A manifest that does not parse makes value() throw, which fails the test.
  AgentOutput stored() const {
    return parse_manifest(dir.read(".velloq-agents/" + manifest.agent_id + ".json")).value();
  }
  std::vector<LaneEventName> event_names() const {
    std::vector<LaneEventName> out;
    // Looping over a member of the returned temporary keeps the whole manifest alive until the
    // loop ends. Going through a function that returns a reference would not give that guarantee
    // in older C++ standards.
    for (const auto& e : stored().lane_events) out.push_back(e.event);
    return out;
  }
  // A mailbox that cannot be read counts as 0 messages.
  std::size_t notifications() const {
    auto read = runtime::agent_mailbox::read_all(dir.path(), "coordinator");
    return read ? read->size() : 0;
  }
};

// Each block builds its own Job, and with it a new directory and mailbox, so the counts of events
// and notifications start from zero every time.
TEST(TerminalState, OutcomesOnDisk) {
  {
    SCOPED_TRACE("completed");
    Job job;
    ASSERT_TRUE(job.record("completed", std::string("fixed the parser for long lines\n")).has_value());
    const AgentOutput m = job.stored();
    EXPECT_EQ(m.status, "completed");
    // The trailing newline of the result passed in is gone from the stored manifest, and the
    // event's detail and rawSummary below carry the same trimmed text.
    EXPECT_EQ(m.result, "fixed the parser for long lines");
    EXPECT_EQ(m.derived_state, "finished_cleanable");
    EXPECT_FALSE(m.current_blocker || m.error);
    EXPECT_TRUE(m.completed_at.has_value());
    EXPECT_EQ(m.notified, true);
    EXPECT_EQ(job.event_names(), std::vector<LaneEventName>{LaneEventName::finished});
    const lane::LaneEvent& finished = m.lane_events[0];
    EXPECT_EQ(finished.status, lane::LaneEventStatus::completed);
    EXPECT_EQ(finished.detail, "fixed the parser for long lines");
    EXPECT_EQ(finished.data->at("rawSummary"), "fixed the parser for long lines");
    // The original "# task" line survives: the closing block is appended to the file, not written
    // over it.
    EXPECT_EQ(job.dir.read(".velloq-agents/agent-1.md"),
              "# task\n\n## Result\n\n- status: completed\n\n### Final response\n\nfixed the parser for long lines\n");
    EXPECT_EQ(job.notifications(), 1u);
    EXPECT_TRUE(job.lines.empty());
  }
  {
    SCOPED_TRACE("failed, then a second record without a second notification");
    Job job;
    ASSERT_TRUE(job.record("failed", std::nullopt, std::string("MCP handshake timed out ")).has_value());
    AgentOutput m = job.stored();
    // The error is stored exactly as given, with its trailing space, while the blocker's detail
    // derived from it is trimmed.
    EXPECT_EQ(m.error, "MCP handshake timed out ");
    EXPECT_EQ(m.current_blocker,
              (lane::LaneEventBlocker{LaneFailureClass::mcp_handshake, "MCP handshake timed out", {}}));
    EXPECT_EQ(m.derived_state, "degraded_mcp");
    EXPECT_EQ(job.event_names(), (std::vector<LaneEventName>{LaneEventName::blocked, LaneEventName::failed}));
    // The second record adds its own blocked and failed events to the two already there, giving 4,
    // and replaces the error. The notification count stays at 1 because the agent was already
    // reported.
    ASSERT_TRUE(job.record("failed", std::nullopt, std::string("write failed")).has_value());
    EXPECT_EQ(job.event_names().size(), 4u);
    EXPECT_EQ(job.stored().error, "write failed");
    EXPECT_EQ(job.notifications(), 1u);
  }
  {
    SCOPED_TRACE("stopped: the error path, the last text kept");
    Job job;
    ASSERT_TRUE(job.record("stopped", std::string("half way")).has_value());
    AgentOutput m = job.stored();
    EXPECT_EQ(m.status, "stopped");
    // No error was passed in, so this text was filled in by the recording. It takes the stop down
    // the same blocked and failed events as a failure.
    EXPECT_EQ(m.error, "sub-agent was stopped");
    EXPECT_EQ(m.result, "half way");
    EXPECT_EQ(job.event_names(), (std::vector<LaneEventName>{LaneEventName::blocked, LaneEventName::failed}));
    EXPECT_EQ(read_manifest_from_store(job.dir.path(), "agent-1").value().status, "stopped");
    auto notes = runtime::agent_mailbox::read_all(job.dir.path(), "coordinator").value();
    ASSERT_EQ(notes.size(), 1u);
    // The coordinator's message words the status differently from the manifest: an agent stored as
    // stopped is announced as killed.
    EXPECT_NE(notes[0].text.find("<status>killed</status>"), std::string::npos) << notes[0].text;
  }
  {
    SCOPED_TRACE("a deleted task file: recorded anyway, one line on standard error");
    Job job;
    // Losing the task file costs only the closing block. The record still succeeds, and the append
    // must not create the file anew, which the last check of this block confirms.
    fs::remove(job.manifest.output_file);
    ASSERT_TRUE(job.record("completed", std::string("done and tested")).has_value());
    EXPECT_EQ(job.stored().status, "completed");
    ASSERT_EQ(job.lines.size(), 1u);
    EXPECT_TRUE(job.lines[0].starts_with("velloq: failed to append the agent's closing block to " +
                                         job.manifest.output_file + ": No such file or directory"))
        << job.lines[0];
    EXPECT_FALSE(fs::exists(job.manifest.output_file));
  }
  {
    SCOPED_TRACE("a manifest that cannot be written fails and notifies nobody");
    Job job;
    fs::remove(job.manifest.manifest_file);
    // A directory with a child now stands at the manifest's path, so a file can be neither written
    // there nor renamed onto it.
    fs::create_directories(fs::path(job.manifest.manifest_file) / "blocker");
    EXPECT_FALSE(job.record("completed", std::string("ok")).has_value());
    // The failure has to surface before the mailbox is touched; otherwise the coordinator would
    // hear of an end that was not recorded.
    EXPECT_EQ(job.notifications(), 0u);
  }
}

// Crons are tied to a finished agent by the roadmap items it mentions, not by its name. Both name
// and description are "fix" here, and one cron says "fix the build", so matching on the name would
// show up as a wrongly disabled cron.
TEST(TerminalState, CronCleanUp) {
  Job job("agent-7", "fix");
  job.manifest.name = "fix";
  auto make = [&](std::string prompt, std::optional<std::string> description = std::nullopt) {
    return job.crons.create("*/5 * * * * *", std::move(prompt), std::move(description)).value().cron_id;
  };
  const std::string twelve = make("work on ROADMAP #12 today");
  // "#12" is a prefix of "#120", so a plain substring search would wrongly catch this one.
  const std::string hundred_twenty = make("then roadmap #120");
  // Names #12 in its prompt and #7 in its description, yet must be reported just once.
  const std::string both = make("roadmap #12 again", "and roadmap #7");
  const std::string already = make("roadmap #12 old");
  // Disabled up front, so it must not turn up later among the crons the agent is said to have
  // disabled.
  ASSERT_TRUE(job.crons.disable(already).has_value());
  const std::string unrelated = make("fix the build");

  // Tokens come out in order of first mention, and the repeated #12 yields only one.
  EXPECT_EQ(cron_match_tokens(job.manifest, std::string("closed #12 and #7, #12")),
            (Strings{"roadmap #12", "roadmap #7"}));
  EXPECT_TRUE(cron_match_tokens(job.manifest, std::string("fix everything")).empty());

  // No roadmap items: nothing is disabled, whatever the agent's name.
  ASSERT_TRUE(job.record("completed", std::string("fix everything now please, it was tested")).has_value());
  // Five crons were created and one was disabled by hand, which leaves 4 active.
  EXPECT_EQ(job.crons.list(true).size(), 4u);

  Job second("agent-8", "Roadmap #7");
  // Assigning into the member keeps its address, so the pointer in second.env now reaches the
  // registry with job's crons. What second disables is visible through job.crons further down.
  second.crons = job.crons;
  ASSERT_TRUE(second.record("completed", std::string("finished #12")).has_value());
  Strings expected{twelve, both};
  // Ids are made at run time and the disabled ones are reported in sorted order, so the expected
  // list has to be sorted too.
  std::sort(expected.begin(), expected.end());
  // Copied by value because the manifest it comes from is a temporary that is gone after this
  // statement.
  const lane::LaneEvent finished = second.stored().lane_events.at(0);
  EXPECT_EQ(finished.data->at("disabledCronIds"), nlohmann::json(expected));
  Strings still;
  for (const auto& e : job.crons.list(true)) still.push_back(e.cron_id);
  EXPECT_EQ(still, (Strings{hundred_twenty, unrelated}));
  EXPECT_EQ(second.lines.size(), 2u);
  EXPECT_EQ(second.lines[0], "velloq: disabled cron " + expected[0] + " (finished by agent-8)");
}

// Runs git with a fixed identity and signing turned off, so commits do not depend on the user's
// configuration. The -c options go in front because git accepts them only before the subcommand.
// Returns trimmed standard output, or an empty string if the process could not be run; either kind
// of failure also fails the test.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"});
  auto command = support::process::Command::argv(std::move(args));
  command.cwd = dir;
  auto ran = support::process::run(command);
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error().message);
  return ran ? std::string(support::text::trim_unicode_ws(ran->stdout_bytes)) : "";
}

// A hash in the result text earns a commit_created event only if the agent's own repository has
// that commit. The three jobs cover a real commit, a well-formed hash that names nothing, and a
// real hash outside its repository.
TEST(TerminalState, CommitEventOnlyForARealCommit) {
  Job job;
  const fs::path repo = job.dir.path();
  // The branch is named explicitly, so the check on "branch" does not hang on git's configured
  // default.
  git(repo, {"init", "-q", "-b", "lane-x"});
  job.dir.write("a.txt", "a");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  ASSERT_EQ(head.size(), 40u);

  ASSERT_TRUE(job.record("completed", "Committed " + head + " with the fix").has_value());
  AgentOutput m = job.stored();
  ASSERT_EQ(job.event_names(), (std::vector<LaneEventName>{LaneEventName::finished, LaneEventName::commit_created}));
  const lane::LaneEvent& commit = m.lane_events[1];
  EXPECT_EQ(commit.detail, "commit " + head);
  EXPECT_EQ(commit.data->at("commit"), head);
  EXPECT_EQ(commit.data->at("branch"), "lane-x");
  EXPECT_EQ(commit.data->at("worktree"), repo.string());
  EXPECT_EQ(commit.data->at("canonicalCommit"), head);
  EXPECT_EQ(commit.data->at("lineage"), nlohmann::json::array({head}));

  Job fake("agent-2");
  fake.dir.write("x", "");
  // Has the length and hex digits of a full hash, so only asking the repository can rule it out.
  const std::string not_a_commit(40, 'a');
  git(fake.dir.path(), {"init", "-q"});
  ASSERT_TRUE(fake.record("completed", "Committed " + not_a_commit).has_value());
  EXPECT_EQ(fake.event_names(), std::vector<LaneEventName>{LaneEventName::finished});

  Job outside("agent-3");  // no repository around it
  ASSERT_TRUE(outside.record("completed", "Committed " + head + " with the fix").has_value());
  EXPECT_EQ(outside.event_names(), std::vector<LaneEventName>{LaneEventName::finished});
  EXPECT_FALSE(is_commit_in_repository(head, outside.dir.path()));
  // git would read this as an option, not as a revision, so it has to count as no commit even
  // inside a valid repository.
  EXPECT_FALSE(is_commit_in_repository("--help", repo));
  EXPECT_TRUE(is_commit_in_repository(head, repo));
}

}  // namespace
