// What the harnesses share: an input cut into the pieces a network read
// might deliver, and the order every provider's stream decoder promises its
// events in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/types.h"
#include "fuzz_target.h"

namespace velq_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The body cut into pieces of 1 to 64 bytes, the cuts drawn from the
// body's own hash, so an input always replays the same way and mutations
// move the cuts.
inline std::vector<std::string_view> pieces(std::string_view body) {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  for (unsigned char c : body) state = (state ^ c) * 0x100000001b3ULL;
  std::vector<std::string_view> out;
  while (!body.empty()) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t n = std::min<std::size_t>(body.size(), 1 + (state >> 33) % 64);
    out.push_back(body.substr(0, n));
    body.remove_prefix(n);
  }
  return out;
}

// The decoders' promise to every consumer: message_start first and once; a
// block's deltas and its one stop after its start; no block still open, and
// nothing at all, once the message stops; message_delta with every block
// stopped.
class EventOrder {
 public:
  void see(const api::types::StreamEvent& event) {
    FUZZ_CHECK(!stopped_);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, api::types::MessageStartEvent>) {
            FUZZ_CHECK(!started_);
            started_ = true;
            return;
          }
          FUZZ_CHECK(started_);
          if constexpr (std::is_same_v<E, api::types::ContentBlockStartEvent>) {
            FUZZ_CHECK(!open_.contains(e.index));
            open_[e.index] = true;
          } else if constexpr (std::is_same_v<E, api::types::ContentBlockDeltaEvent>) {
            auto it = open_.find(e.index);
            FUZZ_CHECK(it != open_.end() && it->second);
          } else if constexpr (std::is_same_v<E, api::types::ContentBlockStopEvent>) {
            auto it = open_.find(e.index);
            FUZZ_CHECK(it != open_.end() && it->second);
            it->second = false;
          } else {
            for (const auto& [index, open] : open_) FUZZ_CHECK(!open);
            if constexpr (std::is_same_v<E, api::types::MessageStopEvent>) stopped_ = true;
          }
        },
        event.value);
  }

 private:
  bool started_ = false;
  bool stopped_ = false;
  std::map<std::uint32_t, bool> open_;  // by index: still open
};

}  // namespace velq_fuzz
