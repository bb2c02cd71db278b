/*
 * Loads a notebook as JSON, changes one entry of its cells array in memory and writes the whole
 * document back, returning a JSON report of the edit. The checks on path, structure, target cell
 * and source come before the first change, so an edit they refuse leaves the file as it was. The
 * helpers work out the target index, the kind of a cell and a free id, and build a new cell. They
 * call find on cells without a check, relying on the caller having made sure each one is an
 * object.
 */
#include "tools/notebook_tool.h"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/session/fs_backend.h"
#include "tools/config_tool.h"
#include "tools/dispatch.h"

namespace tools {

namespace {

// Gives the index of the first cell whose string id equals cell_id, so with duplicate ids the
// earliest one is edited. Without an id it gives the last cell.
std::expected<std::size_t, std::string> resolve_cell_index(const nlohmann::json& cells,
                                                          const std::optional<std::string>& cell_id,
                                                          NotebookEditMode mode) {
  if (cells.empty() && mode != NotebookEditMode::Insert)
    return std::unexpected(std::string("Notebook has no cells to edit"));
  // The subtraction needs at least one cell. An empty array gets past the check above only for an
  // insert, and the caller resolves an insert only when it has an id.
  if (!cell_id) return cells.size() - 1;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    auto it = cells[i].find("id");
    if (it != cells[i].end() && it->is_string() && it->get_ref<const std::string&>() == *cell_id) return i;
  }
  return std::unexpected(fmt::format("Cell id not found: {}", *cell_id));
}

// Empty when the cell has no string cell_type, which lets the caller choose the fallback.
std::optional<NotebookCellType> cell_kind(const nlohmann::json& cell) {
  auto it = cell.find("cell_type");
  if (it == cell.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>() == "markdown" ? NotebookCellType::Markdown : NotebookCellType::Code;
}

nlohmann::json string_id_or_null(const nlohmann::json& cell) {
  auto it = cell.find("id");
  return it != cell.end() && it->is_string() ? *it : nlohmann::json(nullptr);
}

// With three cells whose ids are "a", "b" and "cell-4", the search starts at 4, finds "cell-4"
// taken and returns "cell-5". It ends because the set of used ids is finite.
std::string unused_cell_id(const nlohmann::json& cells) {
  std::set<std::string> used;
  for (const auto& cell : cells)
    if (auto id = string_id_or_null(cell); id.is_string()) used.insert(id.get<std::string>());
  for (std::size_t n = cells.size() + 1;; ++n) {
    std::string id = fmt::format("cell-{}", n);
    if (!used.contains(id)) return id;
  }
}

nlohmann::json build_notebook_cell(const std::string& id, NotebookCellType type, std::string_view source) {
  nlohmann::json cell = {{"cell_type", to_string(type)},
                         {"id", id},
                         {"metadata", nlohmann::json::object()},
                         {"source", source_lines(source)}};
  // Only code cells carry outputs and execution_count in the notebook format; a new one starts as
  // never run.
  if (type == NotebookCellType::Code) {
    cell["outputs"] = nlohmann::json::array();
    cell["execution_count"] = nullptr;
  }
  return cell;
}

}  // namespace

nlohmann::json source_lines(std::string_view source) {
  nlohmann::json out = nlohmann::json::array();
  while (!source.empty()) {
    std::size_t nl = source.find('\n');
    // The line feed stays with its line and a trailing one opens no further entry: "a\nb" gives
    // ["a\n", "b"], while "a\n" gives ["a\n"].
    std::size_t take = nl == std::string_view::npos ? source.size() : nl + 1;
    out.push_back(std::string(source.substr(0, take)));
    source.remove_prefix(take);
  }
  if (out.empty()) out.push_back("");
  return out;
}

ToolResult run_notebook_edit(const std::filesystem::path& workspace, NotebookEditInput input) {
  const std::filesystem::path given(input.notebook_path);
  // An empty path is left empty instead of becoming the workspace directory, and the extension
  // check below turns it down.
  const std::filesystem::path path = given.is_absolute() || given.empty() ? given : workspace / given;
  if (path.extension() != ".ipynb") return std::unexpected(std::string("File must be a Jupyter notebook (.ipynb file)."));
  const runtime::fs_backend::StdFsBackend fs;
  auto original = fs.read_to_string(path.string());
  if (!original) return std::unexpected(original.error().message());
  auto parsed = json::parse(*original);
  if (!parsed) return std::unexpected(parsed.error().text());
  nlohmann::json notebook = std::move(*parsed);
  if (!notebook.is_object()) return std::unexpected(std::string("Notebook cells array not found"));

  // Reported in the result only and never written to the notebook. It stays "python" unless
  // metadata.kernelspec.language is a string.
  std::string language = "python";
  if (auto meta = notebook.find("metadata"); meta != notebook.end()) {
    if (!meta->is_object()) return std::unexpected(std::string("notebook metadata must be an object"));
    if (auto spec = meta->find("kernelspec"); spec != meta->end() && spec->is_object())
      if (auto lang = spec->find("language"); lang != spec->end() && lang->is_string()) language = lang->get<std::string>();
  }
  auto cells_it = notebook.find("cells");
  if (cells_it == notebook.end() || !cells_it->is_array())
    return std::unexpected(std::string("Notebook cells array not found"));
  // A reference into notebook, so the edits below show up when the whole document is serialised.
  nlohmann::json& cells = *cells_it;
  // Every cell must be an object before anything is looked up or changed.
  for (const auto& cell : cells)
    if (!cell.is_object()) return std::unexpected(std::string("notebook cell must be a JSON object"));

  const NotebookEditMode mode = input.edit_mode.value_or(NotebookEditMode::Replace);
  // Stays empty only for an insert without a cell id, which appends. Replace and delete have an
  // index from here on, which is what makes their later dereferences of target valid.
  std::optional<std::size_t> target;
  if (mode != NotebookEditMode::Insert || input.cell_id) {
    auto index = resolve_cell_index(cells, input.cell_id, mode);
    if (!index) return std::unexpected(std::move(index.error()));
    target = *index;
  }
  std::optional<NotebookCellType> type;
  if (mode == NotebookEditMode::Insert) type = input.cell_type.value_or(NotebookCellType::Code);
  // A replace without a requested type keeps the cell's own kind. For a delete the type stays
  // empty and is reported as null.
  if (mode == NotebookEditMode::Replace)
    type = input.cell_type ? *input.cell_type : cell_kind(cells[*target]).value_or(NotebookCellType::Code);
  std::string source;
  if (mode == NotebookEditMode::Delete) {
    // A delete needs no source; one that is given is only echoed in the result.
    source = input.new_source.value_or("");
  } else if (!input.new_source) {
    return std::unexpected(std::string("new_source is required for insert and replace edits"));
  } else {
    source = *input.new_source;
  }

  nlohmann::json cell_id = nullptr;
  if (mode == NotebookEditMode::Delete) {
    // The id has to be read before the erase, after which this index holds the next cell or none.
    cell_id = string_id_or_null(cells[*target]);
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*target));
  } else if (mode == NotebookEditMode::Insert) {
    const std::string id = unused_cell_id(cells);
    // An insert goes after the named cell: target 0 puts the new cell at index 1. With no target
    // it goes to the end.
    const auto at = target ? *target + 1 : cells.size();
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), build_notebook_cell(id, *type, source));
    cell_id = id;
  } else {
    // Changed in place, so the cell's id, metadata and other keys survive a replace.
    nlohmann::json& cell = cells[*target];
    cell["source"] = source_lines(source);
    cell["cell_type"] = to_string(*type);
    // A cell turned from code to markdown must lose the keys that only code cells may have.
    if (*type == NotebookCellType::Markdown) {
      cell.erase("outputs");
      cell.erase("execution_count");
    } else {
      // Fills in what a code cell requires, for instance after a change from markdown; an existing
      // outputs array or execution count is kept.
      if (auto it = cell.find("outputs"); it == cell.end() || !it->is_array()) cell["outputs"] = nlohmann::json::array();
      if (!cell.contains("execution_count")) cell["execution_count"] = nullptr;
    }
    cell_id = string_id_or_null(cell);
  }
  // Serialised before the file is touched, so a failure here leaves the notebook on disk
  // unchanged.
  auto updated = to_pretty_json(notebook);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Opened beneath the workspace, like write_file and edit_file: a notebook
  // reached through a link that leads out of it, or one swapped in since
  // it was read, is not written.
  if (auto written = replace_file_contents(path, *updated, workspace); !written)
    return std::unexpected(std::move(written.error()));

  nlohmann::ordered_json out;
  out["new_source"] = source;
  out["cell_id"] = nlohmann::ordered_json(cell_id);
  out["cell_type"] = type ? nlohmann::ordered_json(to_string(*type)) : nlohmann::ordered_json(nullptr);
  out["language"] = language;
  out["edit_mode"] = to_string(mode);
  out["error"] = nullptr;
  out["notebook_path"] = path.string();
  out["original_file"] = *original;
  out["updated_file"] = *updated;
  return to_pretty_json(out);
}

}  // namespace tools
