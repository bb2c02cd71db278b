// The images of an ACP prompt, added to the session's conversation before
// the turn: one user message per image, an image block when the session's
// model sees images and the size gate passes it, else a text block with a
// vision model's description (or a placeholder that says what to do).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/acp/acp_delegate.h"
#include "runtime/session/session.h"

namespace velq::acp {

// "vlm-describe-{n}" cut to the 15 bytes a Linux thread name holds.
std::string vlm_thread_name(std::size_t n);

// "[Image #{n} could not be sent (tolvane not configured) — ...]" and the
// other fixed placeholder texts.
std::string no_proxy_placeholder(std::size_t n);
std::string describe_failed_placeholder(std::size_t n, std::string_view error);
std::string unreadable_image_placeholder(std::size_t n, std::string_view reason);

// The text block for the image with 0-based `index`: the description
// fetched on a thread of its own, or a placeholder; never fails.
runtime::session::ContentBlock vlm_describe_block_or_placeholder(
    std::string_view data, std::string_view media_type, std::size_t index,
    const std::optional<std::pair<std::string, std::string>>& credentials);

// The block for one image (0-based `index`) of a model that sees images
// (`vision`) or not.
runtime::session::ContentBlock image_block_for(const runtime::acp_sdk_server::PromptImage& image, std::size_t index,
                                               bool vision,
                                               const std::optional<std::pair<std::string, std::string>>& credentials);

}  // namespace velq::acp
