// Words for an image the session's model cannot see: one request to the
// tolvane proxy's chat-completions endpoint, with the successes kept in a
// process-wide cache of the 64 most recently used descriptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velq::vlm_describe {

inline constexpr std::string_view kVisionModel = "gemini-2.5-flash";
inline constexpr std::string_view kInstruction =
    "Describe this image concisely in 1-3 sentences. Focus on: any visible text, key UI elements or objects, and "
    "anything the user is likely asking about.";
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct VlmError {
  enum class Kind { Client, Network, ApiStatus, NoDescription };
  Kind kind = Kind::Network;
  std::string message;     // Client, Network
  std::uint16_t status = 0;  // ApiStatus
  std::string body;          // ApiStatus

  // "vlm client error: …", "vlm network error: …", "vlm api {status}: {body
  // cut at 200 bytes on a character boundary, then "…(truncated)"}", "vlm api
  // returned no description".
  std::string display() const;
};

// SHA-256 of the model id, a zero byte and the base64 text, in hex.
std::string cache_key(std::string_view model, std::string_view data);

// Least recently used first; at most `capacity` entries.
class VlmDescriptionCache {
 public:
  explicit VlmDescriptionCache(std::size_t capacity = 64) : capacity_(capacity) {}
  // A hit counts as a use.
  std::optional<std::string> get(const std::string& key);
  void put(std::string key, std::string description);
  std::size_t size() const { return entries_.size(); }

 private:
  void touch(const std::string& key);
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::string> entries_;
  std::size_t capacity_;
};

// The request's URL: the base URL without trailing "/" and "/chat/completions".
std::string chat_completions_url(std::string_view base_url);
// The request's body, keys sorted at every level.
std::string request_body(std::string_view model, std::string_view data, std::string_view media_type);

// The description, from the cache or from one request (no retry, 30 s in
// all). Only successes are cached.
std::expected<std::string, VlmError> describe_image_via_vlm(std::string_view base_url, std::string_view key,
                                                            std::string_view model, std::string_view data,
                                                            std::string_view media_type);

}  // namespace velq::vlm_describe
