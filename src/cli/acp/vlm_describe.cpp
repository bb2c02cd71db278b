/*
 * Gets a text description of a base64 image with at most one POST per call. The cache is asked
 * first; on a miss the request runs against a timer thread, the HTTP status is judged before the
 * body, and only a description that is not blank is stored. One mutex guards the process-wide
 * cache and is held just for the lookup and the store, so slow requests do not hold each other up.
 * Two threads asking for the same uncached image at once can therefore both send a request.
 */
#include "cli/acp/vlm_describe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/crypto.h"
#include "support/http_client.h"
#include "support/text.h"

namespace velq::vlm_describe {

namespace {

// The first `limit` bytes, shortened to the last whole character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut lies inside
  // a character and moves back: with limit 200 and a three-byte character starting at byte 199,
  // end goes from 200 to 199 and the character is left out whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The cache has no lock of its own, so callers hold cache_mutex() around each use of the returned
// reference.
VlmDescriptionCache& process_cache() {
  static VlmDescriptionCache cache(64);
  return cache;
}

VlmError network(std::string message) { return VlmError{VlmError::Kind::Network, std::move(message), 0, {}}; }

// What the reply's body must hold: choices[0].message.content, a string.
std::expected<std::optional<std::string>, std::string> read_content(std::string_view body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the next
  // line.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return std::unexpected("expected value");
  if (!json.is_object() || !json.contains("choices") || !json["choices"].is_array()) {
    return std::unexpected("missing field `choices`");
  }
  const auto& choices = json["choices"];
  // No choices is a well-formed reply without an answer: the empty optional lets the caller report
  // NoDescription instead of a parse error.
  if (choices.empty()) return std::optional<std::string>();
  const auto& first = choices[0];
  // `first` is const, and nlohmann's const operator[] has undefined behaviour for a missing key,
  // so contains() must be tested before indexing.
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) {
    return std::unexpected("missing field `message`");
  }
  const auto& message = first["message"];
  if (!message.contains("content")) return std::unexpected("missing field `content`");
  if (!message["content"].is_string()) return std::unexpected("invalid type: expected a string");
  return std::optional<std::string>(message["content"].get<std::string>());
}

}  // namespace

std::string VlmError::display() const {
  switch (kind) {
    case Kind::Client: return "vlm client error: " + message;
    case Kind::Network: return "vlm network error: " + message;
    case Kind::ApiStatus: {
      std::string_view shown = cut_at_char_boundary(body, 200);
      std::string text = fmt::format("vlm api {}: {}", status, shown);
      // The mark appears only when something was cut; a body of exactly 200 bytes is shown whole
      // without it.
      if (shown.size() < body.size()) text += "…(truncated)";
      return text;
    }
    case Kind::NoDescription: return "vlm api returned no description";
  }
  return "vlm api returned no description";
}

std::string cache_key(std::string_view model, std::string_view data) {
  std::string input(model);
  // The zero byte keeps the two parts apart. Without it model "ab" with data "c" and model "a"
  // with data "bc" would share one key.
  input.push_back('\0');
  input.append(data);
  return support::crypto::sha256_hex(input);
}

// Moves the key to the most recently used end by a linear search. It appends the key even when the
// search finds nothing, so it is called only for keys that entries_ holds; otherwise the two
// containers would drift apart.
void VlmDescriptionCache::touch(const std::string& key) {
  auto it = std::find(order_.begin(), order_.end(), key);
  if (it != order_.end()) order_.erase(it);
  order_.push_back(key);
}

std::optional<std::string> VlmDescriptionCache::get(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  touch(key);
  return it->second;
}

void VlmDescriptionCache::put(std::string key, std::string description) {
  // An existing key is replaced before the capacity check, so overwriting an entry in a full cache
  // evicts nothing.
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = std::move(description);
    touch(key);
    return;
  }
  // With capacity 2 and a, then b, used last, putting c drops a. The map entry goes first because
  // front() is still needed as its key.
  if (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // The key is copied here before the next line moves it away; the other order would queue a
  // moved-from string.
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(description));
}

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string request_body(std::string_view model, std::string_view data, std::string_view media_type) {
  // nlohmann's objects are sorted maps: every level comes out in key order.
  nlohmann::json text_part = {{"text", kInstruction}, {"type", "text"}};
  nlohmann::json image_part = {{"image_url", {{"url", fmt::format("data:{};base64,{}", media_type, data)}}},
                               {"type", "image_url"}};
  nlohmann::json body = {
      {"max_tokens", 256},
      {"messages", nlohmann::json::array({{{"content", nlohmann::json::array({text_part, image_part})},
                                           {"role", "user"}}})},
      {"model", model},
      {"temperature", 0.2},
  };
  // dump() throws on text that is not valid UTF-8, so the model, data and media type must be
  // valid.
  return body.dump();
}

std::expected<std::string, VlmError> describe_image_via_vlm(std::string_view base_url, std::string_view key,
                                                            std::string_view model, std::string_view data,
                                                            std::string_view media_type) {
  const std::string cache = cache_key(model, data);
  {
    std::lock_guard lock(cache_mutex());
    if (auto hit = process_cache().get(cache)) return *hit;
  }
  auto client = support::http::HttpClient::create({});
  if (!client) return std::unexpected(VlmError{VlmError::Kind::Client, client.error().message, 0, {}});

  support::http::Request request;
  request.method = "POST";
  request.url = chat_completions_url(base_url);
  // The key goes in this header only; it is never logged.
  request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = request_body(model, data, media_type);
  support::AbortSignal deadline;
  request.abort = deadline;

  // One time limit over connecting, sending, waiting and reading: a timer
  // thread fires the request's abort when it runs out.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool timed_out = false;
  // The timer uses this function's locals by reference, and destroying a joinable std::thread ends
  // the process. Each return after this point therefore has to be preceded by finish().
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so false means the time ran out with the request
    // still going. A `done` set before the wait begins ends it at once.
    if (!done_cv.wait_for(lock, kRequestTimeout, [&] { return done; })) {
      timed_out = true;
      deadline.abort();
    }
  });
  auto finish = [&] {
    {
      // Setting `done` under the mutex keeps the notification from falling between the timer's
      // check and its sleep, which would make join() wait out the rest of the limit.
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
    timer.join();
  };
  // Call it only after finish(): the join makes reading timed_out without the lock sound. The
  // "30s" is written out and has to change together with kRequestTimeout.
  auto failed = [&](const support::http::HttpError& error) {
    return network(timed_out ? "request timed out after 30s" : error.message);
  };

  auto response = client->send(std::move(request));
  if (!response) {
    finish();
    return std::unexpected(failed(response.error()));
  }
  // The body is read before finish() so that the time limit covers it too.
  auto body = response->read_to_string();
  const std::uint16_t status = response->status();
  finish();
  // The status goes first, so an HTTP error whose body could not be read is still reported as
  // ApiStatus, with an empty body.
  if (status < 200 || status > 299) {
    return std::unexpected(
        VlmError{VlmError::Kind::ApiStatus, {}, status, body ? support::text::to_utf8_lossy(*body) : std::string()});
  }
  // A limit that runs out while the body is being read gives "json parse: request timed out after
  // 30s".
  if (!body) return std::unexpected(network("json parse: " + failed(body.error()).message));
  auto content = read_content(*body);
  if (!content) return std::unexpected(network("json parse: " + content.error()));
  if (!*content || support::text::trim_unicode_ws(**content).empty()) {
    return std::unexpected(VlmError{VlmError::Kind::NoDescription, {}, 0, {}});
  }
  {
    std::lock_guard lock(cache_mutex());
    process_cache().put(cache, **content);
  }
  return **content;
}

}  // namespace velq::vlm_describe
