// The one error type of the provider layer: every provider client, the
// event-stream framer, the HTTP transport and provider resolution report
// failures as an ApiError. Callers read it back through a few queries
// (retryability, Retry-After, request id, failure class) and its message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace api::error {

// Why reading a credential environment variable failed.
struct EnvVarError {
  enum class Kind { NotPresent, NotUnicode };
  Kind kind = Kind::NotPresent;
  std::string value;  // the raw bytes of the variable, for NotUnicode
  std::string message() const;
};

// A failure of the HTTP client, classed the way retryability needs it.
struct HttpError {
  enum class Kind {
    Builder,   // the client or request could not be built (bad proxy URL, ...)
    Connect,   // no connection could be made
    Timeout,   // a deadline passed
    Request,   // the request failed while being sent
    Redirect,  // a redirect policy failure
    Body,      // reading or writing a body failed
    Decode,    // the body could not be decoded
    Status,    // a status the client itself treats as failure
  };
  Kind kind = Kind::Request;
  std::string message;
};

// An operating-system I/O failure, already rendered to text.
struct IoError {
  std::string message;
};

// The JSON reader's failure as a text: its message followed by
// " at line L column C" when it read from text.
struct JsonSourceError {
  std::string message;
};

class ApiError;

struct MissingCredentials {
  std::string_view provider;
  std::vector<std::string_view> env_vars;
  std::optional<std::string> hint;
};
struct ContextWindowExceeded {
  std::string model;
  std::uint32_t estimated_input_tokens = 0;
  std::uint32_t requested_output_tokens = 0;
  std::uint32_t estimated_total_tokens = 0;
  std::uint32_t context_window_tokens = 0;
};
struct ExpiredOAuthToken {};
struct Auth {
  std::string message;
};
struct InvalidApiKeyEnv {
  EnvVarError error;
};
struct Http {
  HttpError error;
};
struct Io {
  IoError error;
};
struct Json {
  std::string provider;
  std::string model;
  std::string body_snippet;
  JsonSourceError source;
};
struct Api {
  std::uint16_t status = 0;
  std::optional<std::string> error_type;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  std::string body;
  bool retryable = false;
  std::optional<std::string> suggested_action;
  std::optional<std::uint32_t> retry_after;  // whole seconds; never 0
};
// Owns its inner error; copies deep.
struct RetriesExhausted {
  std::uint32_t attempts = 0;
  std::unique_ptr<ApiError> last_error;

  RetriesExhausted(std::uint32_t attempts, ApiError last);
  RetriesExhausted(const RetriesExhausted& other);
  RetriesExhausted& operator=(const RetriesExhausted& other);
  RetriesExhausted(RetriesExhausted&&) noexcept = default;
  RetriesExhausted& operator=(RetriesExhausted&&) noexcept = default;
  ~RetriesExhausted();
};
struct InvalidSseFrame {
  std::string_view reason;
};
struct BackoffOverflow {
  std::uint32_t attempt = 0;
  std::chrono::nanoseconds base_delay{0};
};
struct RequestBodySizeExceeded {
  std::size_t estimated_bytes = 0;
  std::size_t max_bytes = 0;
  std::string_view provider;
};
struct Configuration {
  std::string message;
};

class ApiError {
 public:
  using Variant =
      std::variant<MissingCredentials, ContextWindowExceeded, ExpiredOAuthToken, Auth,
                   InvalidApiKeyEnv, Http, Io, Json, Api, RetriesExhausted, InvalidSseFrame,
                   BackoffOverflow, RequestBodySizeExceeded, Configuration>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  ApiError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The user-visible message.
  std::string message() const;
  // The structural debug form: variant name, then the fields by name.
  std::string debug() const;

  bool is_retryable() const;
  std::optional<std::string> request_id() const;
  std::optional<std::chrono::seconds> retry_after() const;
  bool is_generic_fatal_wrapper() const;
  bool is_context_window_failure() const;
  // One of: provider_auth, context_window, runtime_io, provider_transport,
  // request_size, provider_rate_limit, provider_internal, provider_error,
  // provider_retry_exhausted.
  std::string_view safe_failure_class() const;

  // The innermost error, looking through RetriesExhausted chains.
  const ApiError& innermost() const;

  // A Json error for a body that did not read: the snippet keeps the first
  // 200 characters of the body.
  static ApiError json_deserialize(std::string_view provider, std::string_view model,
                                   std::string_view body, JsonSourceError source);
  // A Json error with no context at hand: provider and model "unknown".
  static ApiError from_json_error(JsonSourceError source);

 private:
  Variant v_;
};

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view status_reason(std::uint16_t status);
// "429 Too Many Requests".
std::string status_text(std::uint16_t status);
// A duration in its debug form: 1s, 1.5s, 250ms, 3µs, 7ns.
std::string duration_debug(std::chrono::nanoseconds d);

// At most `limit` Unicode scalar values of `text`, followed by "…" when cut.
// An invalid UTF-8 subpart counts as one character and is never split.
std::string truncate_body_snippet(std::string_view text, std::size_t limit);
bool looks_like_context_window_error(std::string_view text);
bool looks_like_generic_fatal_wrapper(std::string_view text);

}  // namespace api::error
