/*
 * Turns one prompt image into the content block that stands for it in the conversation: the image
 * itself or a text in its place. The media type is checked first; then a vision model gets the
 * preflighted bytes, while a model without vision gets a description written by a separate vision
 * call. An image that preflight finds too large takes the description route as well. Failures on
 * the way become placeholder texts that carry the image's number, so the caller receives a block
 * rather than an error.
 */
#include "cli/acp/acp_images.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <thread>

#include <fmt/format.h>

#include "cli/acp/stderr_line.h"
#include "cli/acp/vlm_describe.h"
#include "runtime/workspace/image_registry.h"

namespace velq::acp {

using runtime::session::ContentBlock;

namespace {

// The match is exact and case-sensitive: "image/jpg" or "IMAGE/PNG" is not accepted.
bool known_media_type(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

}  // namespace

// Linux limits a thread name to 15 characters plus the terminator, and pthread_setname_np rejects
// a longer one. The prefix takes 13, so 99 still fits and 100 is cut to "vlm-describe-10".
std::string vlm_thread_name(std::size_t n) { return fmt::format("vlm-describe-{}", n).substr(0, 15); }

std::string no_proxy_placeholder(std::size_t n) {
  return fmt::format(
      "[Image #{} could not be sent (tolvane not configured) — please configure proxy.tolvane or use a "
      "vision-capable model.]",
      n);
}

std::string describe_failed_placeholder(std::size_t n, std::string_view error) {
  return fmt::format(
      "[Image #{} could not be described automatically ({}) — please retype your question with the image's key "
      "contents in text.]",
      n, error);
}

std::string unreadable_image_placeholder(std::size_t n, std::string_view reason) {
  return fmt::format(
      "[Image #{} could not be read ({}) — please retype your question with the image's key contents in text.]", n,
      reason);
}

ContentBlock vlm_describe_block_or_placeholder(std::string_view data, std::string_view media_type, std::size_t index,
                                               const std::optional<std::pair<std::string, std::string>>& credentials) {
  // Texts and log lines count from 1: index 0 is "Image #1".
  const std::size_t n = index + 1;
  if (!credentials) {
    stderr_line(fmt::format("[push_images] image #{} — no tolvane creds, falling back to placeholder", n));
    return ContentBlock::text(no_proxy_placeholder(n));
  }
  stderr_line(fmt::format("[push_images] image #{} — VLM-route start, {} b64 bytes", n, data.size()));
  // Starts as a failure, so only a completed description can turn it into a success.
  std::expected<std::string, std::string> outcome = std::unexpected(std::string("VLM worker thread panicked"));
  try {
    std::thread worker([&, base = credentials->first, key = credentials->second, data = std::string(data),
                        type = std::string(media_type)] {
      const std::string name = vlm_thread_name(n);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // an error here.
      try {
        auto described = vlm_describe::describe_image_via_vlm(base, key, vlm_describe::kVisionModel, data, type);
        if (described) {
          outcome = std::move(*described);
        } else {
          outcome = std::unexpected(described.error().display());
        }
      } catch (...) {
        outcome = std::unexpected(std::string("VLM worker thread panicked"));
      }
    });
    // The worker writes `outcome` by reference; joining before it is read keeps the two threads
    // from racing and the reference valid.
    worker.join();
  } catch (const std::system_error& e) {
    outcome = std::unexpected(fmt::format("failed to spawn VLM worker thread: {}", e.code().message()));
  }
  if (outcome) {
    stderr_line(fmt::format("[push_images] image #{} — VLM done, {} desc chars", n, outcome->size()));
    return ContentBlock::text(fmt::format("[Image #{}: {}]", n, *outcome));
  }
  stderr_line(fmt::format("[push_images] image #{} — VLM describe failed: {}", n, outcome.error()));
  return ContentBlock::text(describe_failed_placeholder(n, outcome.error()));
}

ContentBlock image_block_for(const runtime::acp_sdk_server::PromptImage& image, std::size_t index, bool vision,
                             const std::optional<std::pair<std::string, std::string>>& credentials) {
  // An image the model could never read would poison every later request
  // of the session: a text takes its place.
  if (!known_media_type(image.mime_type)) {
    return ContentBlock::text(unreadable_image_placeholder(index + 1, "unsupported media type " + image.mime_type));
  }
  if (!vision) return vlm_describe_block_or_placeholder(image.data, image.mime_type, index, credentials);
  auto checked = runtime::image_registry::preflight_base64(image.data, image.mime_type);
  if (checked) return runtime::session::ImageBlock{std::move(checked->bytes), std::move(checked->media_type)};
  // Size is the one preflight failure that still gets a description; the others become a
  // placeholder with the preflight message.
  if (runtime::image_registry::is_image_too_large(checked.error())) {
    return vlm_describe_block_or_placeholder(image.data, image.mime_type, index, credentials);
  }
  return ContentBlock::text(unreadable_image_placeholder(index + 1, checked.error().message));
}

}  // namespace velq::acp
