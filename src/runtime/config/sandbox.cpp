/*
 * Maps the file-system isolation modes to their settings texts and back; both functions spell out
 * the same texts, so a new mode needs a line in each.
 */
#include "runtime/config/sandbox.h"

namespace runtime::sandbox {

std::string_view to_string(FilesystemIsolationMode mode) {
  switch (mode) {
    case FilesystemIsolationMode::Off:
      return "off";
    case FilesystemIsolationMode::WorkspaceOnly:
      return "workspace-only";
    case FilesystemIsolationMode::AllowList:
      return "allow-list";
  }
  // Only a value outside the enumerators gets here.
  return "off";
}

std::optional<FilesystemIsolationMode> filesystem_mode_from_string(std::string_view text) {
  if (text == "off") return FilesystemIsolationMode::Off;
  if (text == "workspace-only") return FilesystemIsolationMode::WorkspaceOnly;
  if (text == "allow-list") return FilesystemIsolationMode::AllowList;
  return std::nullopt;
}

}  // namespace runtime::sandbox
