// Markdown rendering speed: TerminalRenderer::render_markdown (256 colours,
// code highlighting on) over a generated 1 MB answer-like document, against
// Debian's `cmark-gfm` command rendering the same document to HTML, in the
// same run. The program ends with one line comparing the two and fails when
// rendering takes more than three times as long as cmark-gfm.
//
//   bench_markdown_render [--benchmark_* flags]
//   bench_markdown_render --write-document=PATH   (only writes the document)
#include <benchmark/benchmark.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/render/markdown.h"
#include "support/process.h"
#include "run_times.h"

namespace {

// Generates a Markdown document once per process and times several renderings of it: the project's
// TerminalRenderer at two colour settings, cmark in-process, and the cmark-gfm command. The text
// grows section by section from one seeded random generator, with placeholders in the code
// snippets replaced on the way. The benchmarks share that cached string, and the command reads a
// temporary copy of it on disk. main runs them through a collector, deletes the copy, then looks
// up two times by benchmark name and turns their ratio into the exit code.
struct Snippet {
  const char* language;
  const char* code;
};

// Code of the kinds an assistant shows. "NAME" becomes a varying identifier
// and "NUM" a varying number, so no two blocks are alike.
const Snippet kSnippets[] = {
    {"cpp", R"~(#include <algorithm>
#include <string>
#include <vector>

namespace app {

// Returns the NAME entries sorted by weight, heaviest first.
std::vector<std::string> sorted_NAME(const std::vector<Entry>& entries, int limit = NUM) {
  std::vector<Entry> copy(entries.begin(), entries.end());
  std::sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
  std::vector<std::string> out;
  for (const auto& e : copy) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(e.name + "/" + std::to_string(e.weight));
  }
  return out;
}

template <typename T>
class NAMECache {
 public:
  explicit NAMECache(std::size_t capacity) : capacity_(capacity) {}
  bool put(const std::string& key, T value) {
    if (map_.size() >= capacity_) return false;
    map_[key] = std::move(value);
    return true;
  }
 private:
  std::size_t capacity_ = NUM;
  std::map<std::string, T> map_;
};

}  // namespace app
)~"},
    {"python", R"~(import json
from dataclasses import dataclass
from pathlib import Path


@dataclass
class NAMEConfig:
    path: Path
    retries: int = NUM
    verbose: bool = False


def load_NAME(path: str) -> dict:
    """Read the NAME settings, falling back to defaults."""
    p = Path(path)
    if not p.exists():
        return {"retries": NUM, "items": []}
    with p.open(encoding="utf-8") as f:
        data = json.load(f)
    items = [x.strip() for x in data.get("items", []) if x]
    return {**data, "items": sorted(items), "count": len(items) * NUM}


if __name__ == "__main__":
    print(load_NAME("settings.json"))
)~"},
    {"rust", R"~(use std::collections::HashMap;

/// Counts words in NAME, ignoring case.
pub fn count_NAME(text: &str) -> HashMap<String, usize> {
    let mut counts = HashMap::new();
    for word in text.split_whitespace() {
        *counts.entry(word.to_lowercase()).or_insert(0) += 1;
    }
    counts
}

#[derive(Debug, Clone)]
pub struct NAMEState {
    pub id: u64,
    pub label: Option<String>,
}

impl NAMEState {
    pub fn new(id: u64) -> Self {
        Self { id: id + NUM, label: None }
    }
}
)~"},
    {"typescript", R"~(interface NAMEOptions {
  url: string;
  timeoutMs?: number;
}

export async function fetchNAME(opts: NAMEOptions): Promise<string[]> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), opts.timeoutMs ?? NUM);
  try {
    const res = await fetch(`${opts.url}/items?limit=${NUM}`, { signal: controller.signal });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const body = (await res.json()) as { items: string[] };
    return body.items.filter((x) => x.length > 0);
  } finally {
    clearTimeout(timer);
  }
}
)~"},
    {"js", R"~(const fs = require('fs');

function parseNAME(text) {
  const lines = text.split('\n');
  const out = [];
  for (const line of lines) {
    const m = /^(\w+)\s*=\s*(.*)$/.exec(line);
    if (m) out.push({ key: m[1], value: m[2].trim(), n: NUM });
  }
  return out;
}

module.exports = { parseNAME };
)~"},
    {"go", R"~(package main

import (
	"fmt"
	"strings"
)

// NAMEServer answers queries.
type NAMEServer struct {
	Name  string
	Limit int
}

func (s *NAMEServer) Handle(query string) (string, error) {
	if len(query) > s.Limit {
		return "", fmt.Errorf("query too long: %d > %d", len(query), NUM)
	}
	return strings.ToUpper(query), nil
}
)~"},
    {"bash", R"~(#!/usr/bin/env bash
set -euo pipefail

# Build NAME and run its tests.
dir="$(cd "$(dirname "$0")" && pwd)"
for i in $(seq 1 NUM); do
  if ! make -C "$dir" -j4 NAME; then
    echo "build $i failed" >&2
    exit 1
  fi
done
grep -rn "TODO" "$dir/src" | wc -l
)~"},
    {"json", R"~({
  "name": "NAME",
  "version": "1.NUM.0",
  "private": true,
  "scripts": { "build": "tsc -p .", "test": "node --test" },
  "dependencies": { "left-pad": "^1.3.0" },
  "limits": [NUM, 2, 3, null, false]
}
)~"},
    {"yaml", R"~(name: NAME
on:
  push:
    branches: [main]
jobs:
  test:
    runs-on: ubuntu-latest
    timeout-minutes: NUM
    steps:
      - uses: actions/checkout@v4
      - run: make test # runs everything
)~"},
    {"sql", R"~(SELECT u.id, u.name, COUNT(o.id) AS orders
FROM users u
LEFT JOIN orders o ON o.user_id = u.id
WHERE u.created_at > '2024-01-01' AND u.name LIKE 'NAME%'
GROUP BY u.id, u.name
HAVING COUNT(o.id) > NUM
ORDER BY orders DESC;
)~"},
    {"diff", R"~(--- a/src/NAME.c
+++ b/src/NAME.c
@@ -10,7 +10,7 @@ int NAME(int x)
 {
-    return x * 2;
+    return x * NUM;
 }
)~"},
};

// Headings, sentences and table notes all draw from this list, and the index ranges come from
// std::size. Adding or removing a word therefore needs no other edit, but it changes the generated
// document and so the timings.
const char* kWords[] = {"the", "renderer", "parses", "each", "block", "and", "writes", "styled", "text", "for",
                        "terminal", "with", "colour", "table", "list", "code", "value", "file", "change", "test",
                        "build", "error", "result", "when", "this", "function", "returns", "a", "new", "state"};

// Copies the code byte by byte and swaps each placeholder for a newly drawn number from 1 to 9999.
// Two NAMEs in one snippet therefore usually become different identifiers: "load_NAME" may turn
// into "load_item4821" in one place and "load_item77" in another. The match is case-sensitive and
// ignores word boundaries, so "NAMECache" becomes something like "item12Cache" while "Name" stays.
std::string fill(std::string_view code, std::mt19937& rng) {
  std::string out;
  std::uniform_int_distribution<int> num(1, 9999);
  for (std::size_t i = 0; i < code.size();) {
    // compare looks at no more than the characters left in the view, so a partial placeholder at
    // the very end is simply copied instead of being read past.
    if (code.compare(i, 4, "NAME") == 0) {
      out += fmt::format("item{}", num(rng));
      i += 4;
    } else if (code.compare(i, 3, "NUM") == 0) {
      out += std::to_string(num(rng));
      i += 3;
    } else {
      out += code[i++];
    }
  }
  return out;
}

// Builds 6 to 18 words separated by spaces and ends them with a full stop. The style draw runs
// from 0 to 11 and only 0 to 3 add markup, so on average one word in three is bold, italic, inline
// code or a link.
std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(6, 18), word(0, std::size(kWords) - 1), style(0, 11);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    std::string w = kWords[word(rng)];
    switch (style(rng)) {
      case 0: s += "**" + w + "**"; break;
      case 1: s += "*" + w + "*"; break;
      case 2: s += "`" + w + "()`"; break;
      case 3: s += "[" + w + "](https://example.com/" + w + ")"; break;
      default: s += w;
    }
  }
  // The string can't be empty here because at least six words were added. If the first word
  // carries markup, s[0] is '*', '`' or '[', which toupper leaves as it is, so that sentence
  // starts in lower case.
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

// About 1 MB of Markdown shaped like long assistant answers: headings,
// paragraphs with inline styles, lists, tables and fenced code in a dozen
// languages (roughly 40% of the bytes are code).
const std::string& document() {
  // The static initializer runs once, so later calls return the same string and references to it
  // stay valid until the process ends. The fixed seed makes repeated runs of one build render the
  // same document, which keeps their times comparable.
  static const std::string doc = [] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, std::size(kSnippets) - 1), coin(0, 3);
    std::string md;
    int section = 0;
    // The size is tested only between sections, so the result is at least 1,048,576 bytes and runs
    // over by less than one section.
    while (md.size() < 1024 * 1024) {
      ++section;
      // section is already 1 for the first heading, which gives "Step 1: renderer". The modulo
      // wraps after the 30 words, so step 30 gets "the" again.
      md += fmt::format("## Step {}: {}\n\n", section, kWords[section % std::size(kWords)]);
      for (int p = 0; p < 3; ++p) md += sentence(rng) + " " + sentence(rng) + " " + sentence(rng) + "\n\n";
      // The two-space indent nests the third item under the second, and "[x]" exercises the task
      // list syntax that the cmark benchmarks enable as an extension.
      md += "- " + sentence(rng) + "\n- " + sentence(rng) + "\n  - " + sentence(rng) + "\n- [x] done\n\n";
      // coin gives 0 to 3, so about one section in four gets a table, and a separate draw below
      // does the same for block quotes.
      if (coin(rng) == 0) {
        md += "| name | value | note |\n|---|---:|---|\n";
        // The rows are fixed: the values are 0, 7, 14 and 21 and the notes are the first four
        // words of the list. The blank line added after them ends the table.
        for (int r = 0; r < 4; ++r) md += fmt::format("| `k{}` | {} | {} |\n", r, r * 7, kWords[r]);
        md += "\n";
      }
      const Snippet& s = kSnippets[pick(rng)];
      // The closing fence follows the code directly, so it lands on its own line only because each
      // snippet ends with a newline. A snippet without one would leave its block open and swallow
      // the sections after it.
      md += fmt::format("```{}\n{}```\n\n", s.language, fill(s.code, rng));
      if (coin(rng) == 0) md += "> " + sentence(rng) + "\n\n";
    }
    return md;
  }();
  return doc;
}

// Writes the document on the first call and returns the same path afterwards. The process id in
// the name keeps concurrent runs from sharing a file. The unnamed stream is destroyed at the end
// of its statement, so the data is flushed and closed before another process is given the path.
std::filesystem::path document_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / fmt::format("velq-bench-markdown-{}.md", ::getpid());
    std::ofstream(p, std::ios::binary) << document();
    return p;
  }();
  return path;
}

// The untimed render before the loop takes the one-time grammar parsing out of the measurement.
// main looks this benchmark up by name, so after a rename it would return 0 without comparing
// anything.
void BM_RenderMarkdown(benchmark::State& state) {
  velq::render::TerminalRenderer renderer(
      velq::render::RenderEnvironment{std::nullopt, std::string("xterm-256color"), std::nullopt});
  const std::string& doc = document();
  renderer.render_markdown(doc);  // grammars are parsed once per process
  for (auto _ : state) benchmark::DoNotOptimize(renderer.render_markdown(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RenderMarkdown)->Unit(benchmark::kMillisecond)->UseRealTime();

// Differs from the benchmark above only in the last environment field, "truecolor", so the gap
// between the two shows what that setting costs. Its time doesn't enter the ratio that decides the
// exit code.
void BM_RenderMarkdownTrueColor(benchmark::State& state) {
  velq::render::TerminalRenderer renderer(
      velq::render::RenderEnvironment{std::nullopt, std::string("xterm-256color"), std::string("truecolor")});
  const std::string& doc = document();
  renderer.render_markdown(doc);
  for (auto _ : state) benchmark::DoNotOptimize(renderer.render_markdown(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RenderMarkdownTrueColor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same parser in-process, rendering HTML: what the command costs without
// process start and file reading.
void BM_CmarkHtmlInProcess(benchmark::State& state) {
  // Registration has to come first, since the lookup by name below finds only registered
  // extensions.
  cmark_gfm_core_extensions_ensure_registered();
  const std::string& doc = document();
  for (auto _ : state) {
    // The smart option and the three extensions match the arguments given to the command
    // benchmark, so both do the same parsing work. Extensions must be attached before any text is
    // fed.
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_SMART);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, doc.data(), doc.size());
    cmark_node* root = cmark_parser_finish(parser);
    // The extension list belongs to the parser, so rendering has to happen before
    // cmark_parser_free. The returned string and the tree belong to the caller, and releasing all
    // three inside the loop keeps memory flat and counts as part of the measured time.
    char* html = cmark_render_html(root, CMARK_OPT_SMART, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CmarkHtmlInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Debian's cmark-gfm command on the same document, output discarded.
void BM_CmarkGfmCommand(benchmark::State& state) {
  // Calling document_file() here, ahead of the loop, keeps writing the file out of the timed part.
  // Each iteration then pays for process start, reading the file, parsing and rendering.
  auto cmd = support::process::Command::argv({"cmark-gfm", "--smart", "-e", "table", "-e", "strikethrough", "-e",
                                              "tasklist", "-t", "html", document_file().string()});
  cmd.stdout_mode = support::process::Stdio::null;
  for (auto _ : state) {
    auto result = support::process::run(cmd);
    if (!result || !result->status.success()) {
      state.SkipWithError("cmark-gfm did not run (apt-get install cmark-gfm)");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
// The work happens in a child process, whose CPU time is not part of this thread's, so wall time
// is the figure that means something here.
BENCHMARK(BM_CmarkGfmCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Handles the write-only mode first, then runs the benchmarks and compares two of them. The exit
// code is 0 when the limit is kept or one of the two times is absent, and 1 for an unknown flag or
// a ratio above 3.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Checked before the benchmark library sees the arguments, because it would report this flag
    // as unrecognized. The prefix is 17 characters long, so "--write-document=out.md" leaves
    // "out.md" as the path.
    if (arg.starts_with("--write-document=")) {
      std::ofstream(std::string(arg.substr(17)), std::ios::binary) << document();
      return 0;
    }
  }
  // Initialize takes the flags it knows out of argv, so anything still there afterwards is a
  // mistake and stops the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Asking for the size also builds the document now, before a benchmark starts.
  std::fprintf(stderr, "document: %zu bytes\n", document().size());
  velq_bench::RunTimes collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::error_code ec;
  // If the command benchmark was filtered out, this call first creates the file and then removes
  // it. The error_code overload keeps a failed removal from throwing and hiding the results.
  std::filesystem::remove(document_file(), ec);
  auto render = collector.times.find("BM_RenderMarkdown");
  auto cmark = collector.times.find("BM_CmarkGfmCommand");
  if (render == collector.times.end() || cmark == collector.times.end()) return 0;  // filtered out
  // With 100 ms for the renderer and 40 ms for the command the ratio is 2.5 and the program
  // returns 0; with 130 ms it is 3.25 and the program returns 1.
  double ratio = render->second / cmark->second;
  std::printf("render_markdown %.2f ms, cmark-gfm command %.2f ms: %.2fx (limit 3x)\n", render->second,
              cmark->second, ratio);
  return ratio <= 3.0 ? 0 : 1;
}
