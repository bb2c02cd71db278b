// NotebookEdit on a small notebook, the AskUserQuestion console dialogue
// with scripted input, SendUserMessage's attachments and the LSP answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "test_env.h"
#include "tools/ask_user_tool.h"
#include "tools/brief_tool.h"
#include "tools/lsp_tool.h"
#include "tools/notebook_tool.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

using tools::testing::slurp;

// Gives each test its own directory, so files left by one cannot affect another. The notebook and
// brief suites are aliases of this fixture.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velq-interact-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned. Binary mode keeps line ends as given. A name with a subdirectory
  // needs that directory to exist already.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
    return root_ / name;
  }
  fs::path root_;
};

// The cells differ on purpose: a code cell with outputs and a count, a markdown cell, and a code
// cell with no id, outputs or count. The last one shows which fields an edit fills in. The
// language reported by the tool comes from the kernelspec.
const char* kNotebook = R"({"metadata": {"kernelspec": {"language": "julia"}}, "nbformat": 4,
 "cells": [{"id": "a", "cell_type": "code", "source": ["x = 1"], "outputs": [{"t": 1}], "execution_count": 3},
           {"id": "b", "cell_type": "markdown", "source": ["# B"], "metadata": {}},
           {"cell_type": "code", "source": []}]})";

using NotebookEditTest = TempDir;

// Runs each edit mode with and without a cell id and checks both the tool's answer and the file it
// wrote.
TEST_F(NotebookEditTest, EditsByCellId) {
  using M = NotebookEditMode;
  using T = NotebookCellType;
  struct Case {
    NotebookEditInput input;
    nlohmann::json cell_id;
    nlohmann::json cell_type;
    std::vector<std::string> ids;  // the cells' ids afterwards ("-" for none)
    // May be null when the answer and the id list already say enough about the row.
    std::function<void(const nlohmann::json&)> check;
  };
  auto ids = [](const nlohmann::json& nb) {
    std::vector<std::string> out;
    for (const auto& c : nb["cells"]) out.push_back(c.contains("id") ? c["id"].get<std::string>() : "-");
    return out;
  };
  // Without an id, replace and delete act on the last cell and insert appends; with an id, insert
  // places the new cell right after the named one. A missing mode acts as replace. Turning a code
  // cell into markdown drops its outputs and execution count, while an empty source is stored as
  // one empty string. A new id is built from the cell count plus one, so three cells give cell-4.
  // Delete reports a null cell type, and the cell without an id is reported as null.
  const std::vector<Case> cases = {
      {{"", "a", "y = 2\nz = 3\n", {}, M::Replace}, "a", "code", {"a", "b", "-"},
       [](const nlohmann::json& nb) {
         EXPECT_EQ(nb["cells"][0]["source"], nlohmann::json({"y = 2\n", "z = 3\n"}));
         EXPECT_EQ(nb["cells"][0]["outputs"].size(), 1u);
         EXPECT_EQ(nb["cells"][0]["execution_count"], 3);
       }},
      {{"", "a", "text", T::Markdown, M::Replace}, "a", "markdown", {"a", "b", "-"},
       [](const nlohmann::json& nb) {
         EXPECT_FALSE(nb["cells"][0].contains("outputs"));
         EXPECT_FALSE(nb["cells"][0].contains("execution_count"));
       }},
      {{"", std::nullopt, "", {}, std::nullopt}, nullptr, "code", {"a", "b", "-"},
       [](const nlohmann::json& nb) {
         EXPECT_EQ(nb["cells"][2]["source"], nlohmann::json({""}));
         EXPECT_EQ(nb["cells"][2]["outputs"], nlohmann::json::array());
         EXPECT_TRUE(nb["cells"][2]["execution_count"].is_null());
       }},
      {{"", "b", "still md", {}, M::Replace}, "b", "markdown", {"a", "b", "-"}, nullptr},
      {{"", std::nullopt, "end", {}, M::Insert}, "cell-4", "code", {"a", "b", "-", "cell-4"},
       [](const nlohmann::json& nb) {
         EXPECT_EQ(nb["cells"][3], nlohmann::json::parse(R"({"cell_type":"code","execution_count":null,"id":"cell-4",
                                                            "metadata":{},"outputs":[],"source":["end"]})"));
       }},
      {{"", "a", "m", T::Markdown, M::Insert}, "cell-4", "markdown", {"a", "cell-4", "b", "-"},
       [](const nlohmann::json& nb) { EXPECT_FALSE(nb["cells"][1].contains("outputs")); }},
      {{"", "b", std::nullopt, {}, M::Delete}, "b", nullptr, {"a", "-"}, nullptr},
      {{"", std::nullopt, std::nullopt, {}, M::Delete}, nullptr, nullptr, {"a", "b"}, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Adds the row index to a failure, since the rows carry no name.
    SCOPED_TRACE(i);
    NotebookEditInput input = cases[i].input;
    // Rewrites the notebook on each pass, so a row starts from the original cells and not from the
    // previous row's result.
    input.notebook_path = write("n.ipynb", kNotebook).string();
    auto r = run_notebook_edit(root_, input);
    ASSERT_TRUE(r) << r.error();
    // The ordered type keeps keys as the tool wrote them. A plain json object would sort them and
    // the order check below would prove nothing.
    auto out = nlohmann::ordered_json::parse(*r);
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"new_source", "cell_id", "cell_type", "language", "edit_mode", "error",
                                              "notebook_path", "original_file", "updated_file"}));
    EXPECT_EQ(out["cell_id"], nlohmann::ordered_json(cases[i].cell_id));
    EXPECT_EQ(out["cell_type"], nlohmann::ordered_json(cases[i].cell_type));
    EXPECT_EQ(out["language"], "julia");
    EXPECT_EQ(out["original_file"], kNotebook);
    const std::string text = slurp(input.notebook_path);
    // The answer must carry the same bytes that are on disk, so both are compared as text before
    // anything is parsed.
    EXPECT_EQ(out["updated_file"], text);
    EXPECT_NE(text.back(), '\n');
    auto nb = nlohmann::json::parse(text);
    EXPECT_EQ(text, nb.dump(2));  // sorted keys, two-space indentation
    EXPECT_EQ(ids(nb), cases[i].ids);
    if (cases[i].check) cases[i].check(nb);
  }
}

// Each refusal must happen before anything is written, so the file is compared with its starting
// text after the error is checked.
TEST_F(NotebookEditTest, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string name, text;
    NotebookEditInput input;
    const char* error;
  };
  // The extension check is case-sensitive, so n.IPYNB is refused. An empty notebook fails an edit
  // that needs a cell, and an insert after an unknown id fails rather than appending. In the row
  // with 7 in the list the target cell a is a valid object, yet the edit fails: the other cells
  // are examined too.
  const std::vector<Case> cases = {
      {"n.IPYNB", kNotebook, {"", "a", "x", {}, {}}, "File must be a Jupyter notebook (.ipynb file)."},
      {"n.json", kNotebook, {"", "a", "x", {}, {}}, "File must be a Jupyter notebook (.ipynb file)."},
      {"n.ipynb", R"({"cells": {}})", {"", "a", "x", {}, {}}, "Notebook cells array not found"},
      {"n.ipynb", R"({"cells": []})", {"", {}, "x", {}, {}}, "Notebook has no cells to edit"},
      {"n.ipynb", R"({"cells": []})", {"", "z", "x", {}, NotebookEditMode::Insert}, "Cell id not found: z"},
      {"n.ipynb", kNotebook, {"", "zz", "x", {}, {}}, "Cell id not found: zz"},
      {"n.ipynb", kNotebook, {"", "a", std::nullopt, {}, NotebookEditMode::Insert},
       "new_source is required for insert and replace edits"},
      {"n.ipynb", R"({"cells": [{"id": "a"}, 7]})", {"", "a", "x", {}, {}}, "notebook cell must be a JSON object"},
      {"n.ipynb", R"({"metadata": [], "cells": []})", {"", {}, "x", {}, NotebookEditMode::Insert},
       "notebook metadata must be an object"},
  };
  for (const Case& c : cases) {
    NotebookEditInput input = c.input;
    input.notebook_path = write(c.name, c.text).string();
    auto r = run_notebook_edit(root_, input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(slurp(input.notebook_path), c.text);
  }
}

// Like write_file, a notebook reached through a link that leads out of the
// workspace is not written.
TEST_F(NotebookEditTest, NotWrittenThroughALinkOutOfTheWorkspace) {
  // The workspace is ws, and out sits beside it. The path linked/n.ipynb looks as if it were
  // inside ws, but the link resolves to the sibling directory, so a check on the text of the path
  // alone would miss it.
  fs::create_directories(root_ / "out");
  fs::create_directories(root_ / "ws");
  const auto outside = write("out/n.ipynb", kNotebook);
  fs::create_directory_symlink(root_ / "out", root_ / "ws" / "linked");
  auto r = run_notebook_edit(root_ / "ws", {"linked/n.ipynb", "a", "y = 2", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("leads out of the workspace"), std::string::npos) << r.error();
  // Read through the real path, to show that the refusal came before any write.
  EXPECT_EQ(slurp(outside), kNotebook);
}

// The delete leaves two cells, so count plus one gives cell-3, which the first cell already has.
// The insert has to move on to cell-4, because a repeated id would make later edits by id
// ambiguous.
TEST_F(NotebookEditTest, InsertedIdsStayUniqueAfterADelete) {
  const auto path = write("n.ipynb", R"({"cells": [{"id": "cell-3"}, {"id": "x"}, {"id": "y"}]})").string();
  ASSERT_TRUE(run_notebook_edit(root_, {path, "y", {}, {}, NotebookEditMode::Delete}));
  auto r = run_notebook_edit(root_, {path, std::nullopt, "s", {}, NotebookEditMode::Insert});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(nlohmann::json::parse(*r)["cell_id"], "cell-4");  // cell-3 is taken
  // Each piece keeps its own newline, and a last line without one stays without, so joining the
  // pieces gives back the source.
  EXPECT_EQ(source_lines("a\nb"), nlohmann::json({"a\n", "b"}));
}

// Stands in for a terminal: answers are taken from the front of lines, and what the dialogue
// prints gathers in written.
struct ConsoleScript {
  std::deque<std::string> lines;
  std::string written;
  // The callbacks capture this, so the script has to outlive the console it returns and must not
  // be moved or copied in between.
  QuestionConsole console() {
    QuestionConsole c;
    c.write = [this](std::string_view t) -> std::expected<void, std::string> {
      written += t;
      return {};
    };
    c.read_line = [this]() -> std::expected<std::optional<std::string>, std::string> {
      // No line left means end of input, which is a successful read of nothing and not a read
      // error.
      if (lines.empty()) return std::nullopt;
      std::string l = lines.front();
      lines.pop_front();
      return l;
    };
    return c;
  }
};

// Labels and values differ, so a test can tell from the answer whether the option was found and
// which part of it was returned.
AskUserQuestionInput yes_no() {
  AskUserQuestionInput in;
  in.questions = {AskUserQuestionItem{"ok", "Proceed?", {}, {}, {}, {}, {{"Yes", "y", {}, {}}, {"No", "n", {}, {}}}}};
  return in;
}

// One question is asked per row with a fresh console, and the answer and the full transcript are
// both checked.
TEST(AskUserDialogue, AnswersByNumberLabelValueOrFreeText) {
  struct Case {
    std::optional<std::string> line;
    std::string value;
    std::optional<std::string> label;
  };
  // Input is trimmed, then matched as an option number, a label or a value. So "+1" picks Yes, and
  // "  No " picks No by its label. The numbers 0 and 3 lie outside 1 to 2 and fall through to free
  // text, where the label repeats the value. A blank line gives an empty value and no label key at
  // all.
  const std::vector<Case> cases = {
      {"2\n", "n", "No"}, {"y\n", "y", "Yes"}, {"  No \n", "n", "No"},        {"+1\n", "y", "Yes"},
      {"0\n", "0", "0"},  {"3\n", "3", "3"},   {"maybe\n", "maybe", "maybe"}, {"   \n", "", std::nullopt}};
  for (const Case& c : cases) {
    ConsoleScript s;
    if (c.line) s.lines.push_back(*c.line);
    auto console = s.console();
    auto r = run_ask_user_question(console, yes_no());
    ASSERT_TRUE(r) << r.error();
    auto out = nlohmann::json::parse(*r);
    EXPECT_EQ(out["status"], "answered");
    EXPECT_EQ(out["answers"][0]["value"], c.value) << c.line.value_or("EOF");
    EXPECT_EQ(out["answers"][0].contains("label"), c.label.has_value());
    if (c.label) {
      EXPECT_EQ(out["answers"][0]["label"], *c.label);
    }
    // The transcript ends right after the prompt, with no newline added once a line has been read.
    EXPECT_EQ(s.written, "\n[Question] 1. Proceed?\n  1. Yes\n  2. No\nEnter choice (1-2): ");
  }
}

// Input at its end answers nothing: the question fails, and the prompt
// line is ended.
TEST(AskUserDialogue, EndOfInputIsNoAnswer) {
  // The script holds no lines, so the first read already reports the end of input. This differs
  // from a blank line, which counts as an answer in the test above.
  ConsoleScript s;
  auto console = s.console();
  auto r = run_ask_user_question(console, yes_no());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no one is available to answer: Proceed?");
  EXPECT_EQ(s.written, "\n[Question] 1. Proceed?\n  1. Yes\n  2. No\nEnter choice (1-2): \n");
}

TEST(AskUserDialogue, LegacyShapeTitleAndErrors) {
  // The older form holds a single question in top-level fields. Normalizing turns it into one item
  // of the newer list, with id q1, a trimmed prompt and each option's text used as both label and
  // value. The blank option is dropped, so b becomes choice 2.
  AskUserQuestionInput legacy;
  legacy.title = "T";
  legacy.description = "D";
  legacy.question = "  Pick  ";
  legacy.options = std::vector<std::string>{"a", " ", "b"};
  auto items = normalize_ask_user_question_input(legacy);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(to_json((*items)[0]), nlohmann::ordered_json::parse(R"({"id":"q1","prompt":"Pick","kind":"single_select",
      "required":true,"allowCustomInput":false,"customInputHint":null,"options":[
      {"label":"a","value":"a","description":null,"recommended":null},
      {"label":"b","value":"b","description":null,"recommended":null}]})"));
  ConsoleScript s;
  s.lines = {"b\n"};
  auto console = s.console();
  // Passes the older form in unnormalized, so the dialogue has to convert it itself. The title and
  // description are printed once as a heading before the first question.
  auto out = nlohmann::ordered_json::parse(*run_ask_user_question(console, legacy));
  EXPECT_EQ(s.written, "\n[Question Set] T\nD\n\n[Question] 1. Pick\n  1. a\n  2. b\nEnter choice (1-2): ");
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "title", "description", "questions", "answers"}));

  // With no options there is nothing to number, so the prompt asks for free text.
  AskUserQuestionInput text;
  text.question = "Name?";
  ConsoleScript t;
  t.lines = {"Ada\n"};
  auto tc = t.console();
  ASSERT_TRUE(run_ask_user_question(tc, text));
  EXPECT_TRUE(t.written.ends_with("Your answer: "));

  // A missing question and one made of spaces are refused alike, and a title does not stand in for
  // it. The empty transcript shows that the check runs before anything is printed, including the
  // title.
  for (std::optional<std::string> q : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    AskUserQuestionInput empty;
    empty.title = "only a title";
    empty.question = q;
    ConsoleScript e;
    auto ec = e.console();
    auto r = run_ask_user_question(ec, empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "question or questions is required");
    EXPECT_EQ(e.written, "");
  }
}

using BriefTest = TempDir;

// Covers the message check, how attachments are resolved and described, and the time stamp with
// and without programs on PATH.
TEST_F(BriefTest, MessageAttachmentsAndTime) {
  // A message of whitespace is refused, but one that passes keeps its leading spaces, as the next
  // check shows.
  EXPECT_EQ(run_brief({" \n\t", {}, BriefStatus::Normal}).error(), "message must not be empty");
  auto none = nlohmann::json::parse(*run_brief({"  hi", {}, BriefStatus::Proactive}));
  EXPECT_EQ(none["message"], "  hi");
  EXPECT_TRUE(none["attachments"].is_null());
  // An empty list is written as [] and an absent one as null, so the reader of the answer can tell
  // them apart.
  EXPECT_EQ(nlohmann::json::parse(*run_brief({"hi", std::vector<std::string>{}, BriefStatus::Normal}))["attachments"],
            nlohmann::json::array());

  write("shot.PNG", "12345");
  write("data.tiff", "1");
  // The link has no extension, yet it is reported as an image with the target's path and size. The
  // attachment is therefore judged after links are resolved.
  fs::create_symlink(root_ / "shot.PNG", root_ / "link");
  auto out = nlohmann::json::parse(*run_brief(
      {"see", std::vector<std::string>{(root_ / "link").string(), (root_ / "data.tiff").string()}, BriefStatus::Normal}));
  // The temporary directory may itself be reached through a link on some systems, so the expected
  // path is made canonical as well.
  const auto canonical = fs::canonical(root_);
  EXPECT_EQ(out["attachments"][0], nlohmann::json({{"path", (canonical / "shot.PNG").string()}, {"size", 5},
                                                   {"isImage", true}}));
  EXPECT_EQ(out["attachments"][1]["isImage"], false);
  EXPECT_TRUE(out["sentAt"].get<std::string>().ends_with("Z")) << out["sentAt"];
  // One missing file fails the whole message, even though the first attachment exists. The text is
  // the system's own wording and does not name the file.
  auto missing = run_brief({"x", std::vector<std::string>{(root_ / "data.tiff").string(), (root_ / "gone").string()},
                            BriefStatus::Normal});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  struct Case {
    const char* path;
    bool image;
  };
  // Case does not matter and only the last extension counts, so a.png.txt is no image. A name that
  // is just .png is a hidden file without an extension.
  for (Case c : {Case{"a.png", true}, Case{"a.JPEG", true}, Case{"a.webp", true}, Case{"a.svg", true},
                 Case{"a.tiff", false}, Case{"png", false}, Case{".png", false}, Case{"a.png.txt", false}})
    EXPECT_EQ(is_image_path(c.path), c.image) << c.path;

  // Set last, so that the sentAt check above still runs with the normal PATH. With no programs to
  // be found, the time stamp falls back to plain digits instead of the form ending in Z.
  testing::ScopedEnv path("PATH", "/nonexistent");
  const std::string fallback = brief_timestamp();
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(fallback.find_first_not_of("0123456789"), std::string::npos) << fallback;
}

// Checks the action names and their aliases, the answers without a server, and the choice of
// server by file extension.
TEST(Lsp, ActionsAndAnswers) {
  EXPECT_EQ(lsp_action_from_str("goto_definition"), LspAction::Definition);
  EXPECT_EQ(lsp_action_from_str("find_references"), LspAction::References);
  EXPECT_EQ(lsp_action_from_str("completions"), LspAction::Completion);
  EXPECT_EQ(lsp_action_from_str("document_symbols"), LspAction::Symbols);
  EXPECT_EQ(lsp_action_from_str("formatting"), LspAction::Format);
  // Names are matched with case, so a capital letter makes the action unknown.
  EXPECT_FALSE(lsp_action_from_str("Hover"));

  struct Case {
    LspInput input;
    const char* answer;
  };
  // Diagnostics needs neither a path nor a server and simply counts zero; the path key appears
  // only when one was given. The other actions need a path first and then a server for it. The
  // answer echoes the action as the caller spelled it, so goto_definition is not rewritten to its
  // canonical name.
  const std::vector<Case> cases = {
      {{"diagnostics", {}, {}, {}, {}}, R"({"action":"diagnostics","count":0,"diagnostics":[]})"},
      {{"diagnostics", "a.rs", {}, {}, {}}, R"({"action":"diagnostics","count":0,"diagnostics":[],"path":"a.rs"})"},
      {{"hover", "src/main.rs", {}, {}, {}},
       R"({"action":"hover","error":"no LSP server available for path: src/main.rs","status":"error"})"},
      {{"goto_definition", {}, {}, {}, {}},
       R"({"action":"goto_definition","error":"path is required for this LSP action","status":"error"})"},
      {{"rename", "a.rs", {}, {}, {}}, R"({"action":"rename","error":"unknown LSP action: rename","status":"error"})"},
  };
  for (const Case& c : cases) {
    auto r = run_lsp(c.input);
    // A refused action still counts as a successful call: the problem is carried inside the JSON
    // as an error status.
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(c.answer)) << c.input.action;
  }

  // One server is connected and one is still starting, so the same registry covers both a
  // dispatched request and a refusal that names the status.
  LspRegistry registry({{"rust", LspServerState{"rust", LspServerStatus::Connected, {}}},
                        {"python", LspServerState{"python", LspServerStatus::Starting, {}}}});
  // The .rs extension selects the rust server. The line is passed through, and the character that
  // was not given is written as null.
  auto dispatched = nlohmann::json::parse(*run_lsp_with(registry, {"definition", "src/a.rs", 3, {}, {}}));
  EXPECT_EQ(dispatched, nlohmann::json::parse(R"({"action":"definition","character":null,"language":"rust","line":3,
      "message":"LSP definition dispatched to rust server","path":"src/a.rs","status":"dispatched"})"));
  EXPECT_EQ(nlohmann::json::parse(*run_lsp_with(registry, {"hover", "x.py", {}, {}, {}}))["error"],
            "LSP server for 'python' is not connected (status: starting)");
  // The extension has to match exactly: upper case, no extension, and a longer one that merely
  // begins with rs all find no server.
  for (const char* path : {"a.RS", "Makefile", "a.rsxyz"}) EXPECT_FALSE(registry.find_server_for_path(path)) << path;
}

}  // namespace
}  // namespace tools
