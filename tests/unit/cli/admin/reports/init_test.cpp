/*
 * Runs repository initialization against temporary directories and checks both the files left on
 * disk and the report that describes them. A run handles four artifacts in a fixed order: the
 * `.orvane/velloq/` directory, `.velq.json`, `.gitignore` and `AGENTS.md`. Several tests index
 * `artifacts` by that order, so reordering them breaks those tests. The guidance text is also
 * rendered directly for small made-up projects, and the last test goes through the command entry
 * point and parses what it prints.
 */
#include "cli/admin/init.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"

namespace velq::init {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Closing section of the generated guidance. It is compared byte for byte, once at the end of a
// full `AGENTS.md` and once as the suffix of each detected-stack case, so a wording change must be
// made here too.
const std::string kWorkingAgreement =
    "## Working agreement\n"
    "- Prefer small, reviewable changes and keep generated bootstrap files aligned with actual repo workflows.\n"
    "- Keep shared defaults in `.velq.json`; reserve `.orvane/velloq/settings.local.json` for machine-local "
    "overrides.\n"
    "- Do not overwrite existing `AGENTS.md` content automatically; update it intentionally when repo workflows "
    "change.\n";

// Keeps only the statuses, in report order, so one vector comparison checks the number of
// artifacts as well as their sequence.
std::vector<InitStatus> statuses(const InitReport& r) {
  std::vector<InitStatus> out;
  for (const auto& a : r.artifacts) out.push_back(a.status);
  return out;
}

TEST(InitializeRepo, EmptyDirectoryThenAgain) {
  TempDir dir;
  auto first = initialize_repo(dir.path());
  // Has to be an ASSERT: the lines below dereference the result, which is only valid when it holds
  // a value.
  ASSERT_TRUE(first.has_value()) << first.error();
  using enum InitStatus;
  EXPECT_EQ(statuses(*first), (std::vector{Created, Created, Created, Created}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".orvane/velloq"));
  const std::string settings = read_file(dir / ".velq.json");
  // The user's own mode (here the default), never a wider one.
  EXPECT_EQ(settings, "{\n  \"permissions\": {\n    \"defaultMode\": \"workspace-write\"\n  }\n}\n");
  // A new file gets the heading comment and then the three entries, in the order the update cases
  // below expect as well.
  EXPECT_EQ(read_file(dir / ".gitignore"),
            "# Velloq local artifacts\n.orvane/velloq/settings.local.json\n.velq/sessions/\n.tarnwick/\n");
  // The instruction file velq reads into a session's prompt.
  EXPECT_FALSE(std::filesystem::exists(dir / "CLAUDE.md"));
  // With no markers present, the verification, repository shape and framework sections are left
  // out entirely, and the detected stack falls back to its two placeholder sentences.
  EXPECT_EQ(read_file(dir / "AGENTS.md"),
            "# AGENTS.md\n\nThis file provides guidance to Velloq (https://velloq.dev) when working with code in "
            "this repository.\n\n## Detected stack\n- No specific language markers were detected yet; document the "
            "primary language and verification commands once the project structure settles.\n- Frameworks: none "
            "detected from the supported starter markers.\n\n" +
                kWorkingAgreement);
  // Values start at the same column: two spaces of indent plus a label padded to 17 characters.
  // The rendered text has no final newline.
  EXPECT_EQ(first->render(), "Init\n  Project          " + dir.path().string() +
                                 "\n  .orvane/velloq/  created\n  .velq.json       created\n"
                                 "  .gitignore       created\n  AGENTS.md        created\n"
                                 "  Next step        Review and tailor the generated guidance");

  // The second run meets the first run's own output. `.gitignore` is skipped too, because its
  // heading and all three entries are already there.
  auto second = initialize_repo(dir.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(statuses(*second), (std::vector{Skipped, Skipped, Skipped, Skipped}));
  EXPECT_NE(second->render().find("  AGENTS.md        skipped (already exists)\n"), std::string::npos);
  // The rendered text is passed in by the caller and must come back unchanged as `message`.
  nlohmann::json j = init_json_value(*second, second->render());
  EXPECT_EQ(j["skipped"], (nlohmann::json{".orvane/velloq/", ".velq.json", ".gitignore", "AGENTS.md"}));
  // An empty group is still an array, not null, so a consumer can iterate over it without a check.
  EXPECT_EQ(j["created"], nlohmann::json::array());
  EXPECT_EQ(j["artifacts"][3], (nlohmann::json{{"name", "AGENTS.md"}, {"status", "skipped"}}));
  EXPECT_EQ(j["message"], second->render());
  EXPECT_EQ(j["kind"], "init");
  EXPECT_EQ(j["project_path"], dir.path().string());
  EXPECT_EQ(j["next_step"], "Review and tailor the generated guidance");
}

// Each case seeds a `.gitignore`, runs the whole initialization and compares the resulting bytes,
// so line endings and the place of added lines count.
TEST(InitializeRepo, ExistingIgnoreFiles) {
  struct Case {
    std::string before;
    std::string after;
    InitStatus status;
  };
  const std::string entries = ".orvane/velloq/settings.local.json\n.velq/sessions/\n.tarnwick/\n";
  // `target` has no final newline, so one is added before the heading. In the second case only the
  // heading is missing and it goes at the end, after the entries. The near misses differ by a
  // trailing space and a missing slash, so those two entries are added while `.tarnwick/` is not
  // repeated. CRLF lines match without their carriage return; a file that needs additions is
  // rewritten with plain newlines, while a complete one keeps its bytes.
  const Case cases[] = {
      {"target", "target\n# Velloq local artifacts\n" + entries, InitStatus::Updated},
      {entries, entries + "# Velloq local artifacts\n", InitStatus::Updated},
      // Near misses are not the entries.
      {"# Velloq local artifacts\n.orvane/velloq/settings.local.json \n.velq/sessions\n.tarnwick/\n",
       "# Velloq local artifacts\n.orvane/velloq/settings.local.json \n.velq/sessions\n.tarnwick/\n"
       ".orvane/velloq/settings.local.json\n.velq/sessions/\n",
       InitStatus::Updated},
      {"a\r\n# Velloq local artifacts\r\n.tarnwick/\r\n",
       "a\n# Velloq local artifacts\n.tarnwick/\n.orvane/velloq/settings.local.json\n.velq/sessions/\n",
       InitStatus::Updated},
      {"# Velloq local artifacts\r\n" + entries, "# Velloq local artifacts\r\n" + entries, InitStatus::Skipped},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / ".gitignore", c.before);
    auto r = initialize_repo(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error();
    // Index 2 is `.gitignore` in the fixed artifact order.
    EXPECT_EQ(r->artifacts[2].status, c.status) << c.before;
    EXPECT_EQ(read_file(dir / ".gitignore"), c.after) << c.before;
  }
}

// Anything at the target path counts as existing, even a directory, so the run neither fails nor
// replaces it, and the other artifacts are still created.
TEST(InitializeRepo, DirectoriesStandingForFilesAreSkipped) {
  TempDir dir;
  std::filesystem::create_directories(dir / "AGENTS.md");
  std::filesystem::create_directories(dir / ".velq.json");
  auto r = initialize_repo(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->artifacts[1].status, InitStatus::Skipped);
  EXPECT_EQ(r->artifacts[3].status, InitStatus::Skipped);
  // Names come back in artifact order, and the directory carries its trailing slash.
  EXPECT_EQ(r->artifacts_with_status(InitStatus::Created), (std::vector<std::string>{".orvane/velloq/", ".gitignore"}));
}

TEST(InitializeRepo, AFileInThePathOfTheProjectDirectoryIsTheError) {
  TempDir dir;
  // A plain file named `.orvane` makes it impossible to create `.orvane/velloq` below it.
  write_file(dir / ".orvane", "not a directory");
  auto r = initialize_repo(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(".orvane"), std::string::npos) << r.error();
  // The directory is the first artifact, so its failure ends the run before any settings file is
  // written.
  EXPECT_FALSE(std::filesystem::exists(dir / ".velq.json"));
}

// Calls the renderer directly on small projects and looks for fragments that must or must not
// occur, which leaves the rest of the wording free to change.
TEST(InitGuidance, DetectsTheStack) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Package names match in any letter case: `NEXT` is reported as Next.js. React is listed as a
  // marker but gets no framework note. A lone `tsconfig.json` proves TypeScript, but the check
  // instructions need `package.json`. When both Cargo files exist, the one in `rust/` decides
  // where verification runs. `devDependencies` count like `dependencies`, and `requirements.txt`
  // gives the general Python line, not the one naming `pyproject.toml`.
  const Case cases[] = {
      {{{"package.json", R"({"dependencies": {"NEXT": "1", "React": "18"}})"}},
       {},
       {"- Languages: JavaScript/Node.js.\n", "- Frameworks/tooling markers: Next.js, React.\n",
        "## Framework notes\n- Next.js detected: preserve routing/data-fetching conventions and verify production "
        "builds after changing app structure.\n\n## Working agreement",
        "- Run the JavaScript/TypeScript checks from `package.json`"},
       {"React detected"}},
      {{{"tsconfig.json", "{}"}},
       {},
       {"- Languages: TypeScript.\n"},
       {"JavaScript/TypeScript checks", "## Framework notes"}},
      {{{"rust/Cargo.toml", ""}, {"Cargo.toml", ""}},
       {},
       {"- Languages: Rust.\n", "## Verification\n- Run Rust verification from `rust/`:",
        "## Repository shape\n- `rust/` contains the Rust workspace"},
       {"from the repo root"}},
      {{{"requirements.txt", ""}, {"package.json", "{\"devDependencies\": {\"vite\": \"5\", \"@nestjs/core\": \"1\"}}"}},
       {"src", "tests"},
       {"- Languages: Python, JavaScript/Node.js.\n", "- Frameworks/tooling markers: Vite, NestJS.\n",
        "- Run the repo's Python test/lint commands before shipping changes.\n",
        "- `src/` and `tests/` are both present; update both surfaces together when behavior changes.\n",
        "- `src/` contains source files", "- `tests/` contains validation surfaces", "- Vite detected:",
        "- NestJS detected:"},
       {"pyproject"}},
      {{{"pyproject.toml", ""}}, {}, {"- Run the Python project checks declared in `pyproject.toml`"}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The Rust case names `rust/Cargo.toml` without listing `rust` as a directory, so it relies on
    // `write_file` to create parent directories.
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir / d);
    std::string text = render_init_guidance(dir.path());
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n---\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n---\n" << text;
    // The working agreement comes last whatever was detected, so new sections belong before it.
    EXPECT_TRUE(text.ends_with(kWorkingAgreement)) << text;
  }
}

TEST(RunInit, PrintsTheJsonReport) {
  TempDir dir;
  testing::internal::CaptureStdout();
  auto r = velq::run_init_in(dir.path(), true);
  // Fetching the text also ends the capture, so it happens before the first ASSERT; an early
  // return would otherwise leave stdout redirected for later tests.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(out.ends_with("}\n"));
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["created"].size(), 4u);
  // The JSON form still carries the readable report inside `message`.
  EXPECT_TRUE(j["message"].get<std::string>().starts_with("Init\n  Project          "));
}

}  // namespace
}  // namespace velq::init
