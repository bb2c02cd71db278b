// SendUserMessage (and its second name, Brief): the model's message to the
// user with its attachments resolved (absolute path, size, image by
// extension) and a UTC time stamp. Nothing is printed here; the interface
// that shows tool results presents it. Attachments are only stat'ed.
#pragma once

#include <string>
#include <string_view>

#include "tools/tool_handlers.h"

namespace tools {

ToolResult run_brief(BriefInput input);

// png, jpg, jpeg, gif, bmp, svg, webp (any ASCII case).
bool is_image_path(std::string_view path);

// `date -u +%Y-%m-%dT%H:%M:%SZ`, else the Unix time in seconds.
std::string brief_timestamp();

}  // namespace tools
