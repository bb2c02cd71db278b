/*
 * Turns provider failures into text and answers what callers ask of them: whether to retry, how
 * long to wait, which request failed and which class the failure belongs to. message(), debug()
 * and safe_failure_class() visit the variant with one lambda per alternative, so a new alternative
 * does not compile until all three handle it. The queries first walk through innermost(), so an
 * error wrapped in RetriesExhausted answers as the failure that caused it. The context-window and
 * generic-wrapper checks work by searching the provider's text for known phrases. Nothing here
 * keeps state between calls.
 */
#include "api/error.h"

#include <fmt/format.h>

#include "support/overload.h"
#include "support/text.h"

#include <utility>

namespace api::error {
namespace {

using support::text::debug_quote;

// A present but empty string still gives a Some(...), so the debug form keeps it apart from an
// absent one.
std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}

// The switch has no default label, so a compiler can warn when a new kind is left out. The return
// after it covers a value outside the enumerators and gives the same name as HttpError's default
// kind.
const char* http_kind_name(HttpError::Kind k) {
  switch (k) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Connect: return "Connect";
    case HttpError::Kind::Timeout: return "Timeout";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Status: return "Status";
  }
  return "Request";
}

using support::text::join;

// The parsed message alone decides when there is one, even if it is empty; the raw body is
// searched only when no message was read from it.
bool api_text_matches(const Api& e, bool (*test)(std::string_view)) {
  return e.message ? test(*e.message) : test(e.body);
}

}  // namespace

// Only NotUnicode shows the value; for NotPresent the field carries nothing and is ignored.
std::string EnvVarError::message() const {
  if (kind == Kind::NotPresent) return "environment variable not found";
  return "environment variable was not valid unicode: " + debug_quote(value);
}

// The inner error lives on the heap because ApiError's variant itself contains RetriesExhausted;
// held by value, the two types would contain each other. These members are defined here, where
// ApiError is complete, as the header only has it forward-declared at that point.
RetriesExhausted::RetriesExhausted(std::uint32_t n, ApiError last)
    : attempts(n), last_error(std::make_unique<ApiError>(std::move(last))) {}
// Copying the inner ApiError comes back to this constructor when that one is a RetriesExhausted
// too, so a nested chain is cloned down to its end. A source without an inner error, such as a
// moved-from one, gives a copy without one.
RetriesExhausted::RetriesExhausted(const RetriesExhausted& other)
    : attempts(other.attempts),
      last_error(other.last_error ? std::make_unique<ApiError>(*other.last_error) : nullptr) {}
// The new clone is built before the old inner error is released, so assigning from an error nested
// inside this one's own chain works too. The self check only spares a needless clone.
RetriesExhausted& RetriesExhausted::operator=(const RetriesExhausted& other) {
  if (this != &other) {
    attempts = other.attempts;
    last_error = other.last_error ? std::make_unique<ApiError>(*other.last_error) : nullptr;
  }
  return *this;
}
// Destroying the unique_ptr needs the complete ApiError, so this cannot be defaulted inside the
// struct in the header.
RetriesExhausted::~RetriesExhausted() = default;

// The views point at string literals and so never dangle. A code not listed falls to the
// placeholder: 529, which the HTTP transport retries, reads "<unknown status code>".
std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The number is padded to three digits, so an Api whose status was left at 0 prints "000 <unknown
// status code>".
std::string status_text(std::uint16_t status) {
  return fmt::format("{:03} {}", status, status_reason(status));
}

// Picks the largest unit whose whole part is not zero and prints the rest as a fraction. For
// 1'500'000'000 ns, secs is 1 and nanos 500'000'000; the first digit is 500'000'000 / 100'000'000
// = 5, nothing remains, and the result is "1.5s". A negative duration counts as zero.
std::string duration_debug(std::chrono::nanoseconds d) {
  auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t secs = total / 1'000'000'000;
  std::uint64_t nanos = total % 1'000'000'000;
  // Integer part, then the fraction with trailing zeros dropped.
  auto decimal = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor,
                    std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
      out += '.';
      // The divisor is the place value of the next digit, so zeros right after the point are kept.
      // 1'050'000 ns has whole 1 and frac 50'000: 50'000 / 100'000 gives 0, then 50'000 / 10'000
      // gives 5, for "1.05ms". The loop stops as soon as nothing remains.
      while (frac != 0 && divisor != 0) {
        out += static_cast<char>('0' + frac / divisor);
        frac %= divisor;
        divisor /= 10;
      }
    }
    out += unit;
    return out;
  };
  // Each divisor must match its unit: the fraction of a second has nine digits in nanoseconds,
  // that of a millisecond six and that of a microsecond three. A wrong one would shift the digits:
  // 2'500 ns needs 100 to give 500 / 100 = 5 and "2.5µs".
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  // Whole nanoseconds have no fraction; a zero duration ends here as "0ns".
  return decimal(nanos, 0, 1, "ns");
}

std::string truncate_body_snippet(std::string_view text, std::size_t limit) {
  std::size_t i = support::text::byte_offset_of_char(text, limit);
  // A text of exactly `limit` characters ends where the cut would fall and comes back whole, so
  // the ellipsis appears only when something was dropped.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

bool looks_like_context_window_error(std::string_view text) {
  // Phrases must be written in lower case, since only the searched text is lowered. They match
  // anywhere as plain substrings, and some, such as "completion tokens", are broad;
  // is_context_window_failure() therefore asks for a fitting status as well.
  static constexpr std::string_view kPhrases[] = {
      "maximum context length", "context window",      "context length",
      "too many tokens",        "prompt is too long",  "input is too long",
      "input tokens exceed",    "configured limit",    "messages resulted in",
      "completion tokens",      "prompt tokens",       "request is too large",
  };
  std::string lower = support::text::to_ascii_lower(text);
  for (auto p : kPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Either sentence is enough. Both literals must stay in lower case to match the lowered text.
bool looks_like_generic_fatal_wrapper(std::string_view text) {
  std::string lower = support::text::to_ascii_lower(text);
  return lower.find("something went wrong while processing your request") != std::string::npos ||
         lower.find("please try again, or use /new to start a fresh session") != std::string::npos;
}

// The reference points into this error's own chain, so it is valid only while this error lives and
// is not assigned to. A RetriesExhausted with no inner error ends the walk and is itself the
// answer.
const ApiError& ApiError::innermost() const {
  const ApiError* e = this;
  while (auto* r = e->get_if<RetriesExhausted>()) {
    if (!r->last_error) break;
    e = r->last_error.get();
  }
  return *e;
}

std::string ApiError::message() const {
  return std::visit(
      support::Overload{
          [](const MissingCredentials& e) {
            // Several variables are offered as alternatives: with A and B the text reads "export A
            // or B before calling".
            std::string out =
                fmt::format("missing {} credentials; export {} before calling the {} API",
                            e.provider, join(e.env_vars, " or "), e.provider);
            if (e.hint) out += fmt::format(" \u2014 hint: {}", *e.hint);
            return out;
          },
          [](const ContextWindowExceeded& e) {
            // The total is printed from its own field and not added up here, so whoever builds the
            // error must keep it equal to the sum of the two estimates.
            return fmt::format(
                "context_window_blocked for {}: estimated input {} + requested output {} = {} "
                "tokens exceeds the {}-token context window; compact the session or reduce "
                "request size before retrying",
                e.model, e.estimated_input_tokens, e.requested_output_tokens,
                e.estimated_total_tokens, e.context_window_tokens);
          },
          [](const ExpiredOAuthToken&) {
            return std::string("saved OAuth token is expired and no refresh token is available");
          },
          [](const Auth& e) { return "auth error: " + e.message; },
          [](const InvalidApiKeyEnv& e) {
            return "failed to read credential environment variable: " + e.error.message();
          },
          [](const Http& e) { return "http error: " + e.error.message; },
          [](const Io& e) { return "io error: " + e.error.message; },
          [](const Json& e) {
            // The "200 chars" in this text is fixed; it must agree with the limit
            // json_deserialize() passes when it cuts the snippet.
            return fmt::format("failed to parse {} response for model {}: {}; first 200 chars of body: {}",
                               e.provider, e.model, e.source.message, e.body_snippet);
          },
          [](const Api& e) {
            // Type and message are used only together. If either is missing the raw body is
            // printed, so a partly understood reply still shows what the server sent. With both, a
            // 429 might read "api returned 429 Too Many Requests (rate_limit_error) [trace abc]:
            // slow down".
            bool typed = e.error_type && e.message;
            std::string out = typed ? fmt::format("api returned {} ({})", status_text(e.status),
                                                  *e.error_type)
                                    : fmt::format("api returned {}", status_text(e.status));
            if (e.request_id) out += fmt::format(" [trace {}]", *e.request_id);
            out += ": ";
            out += typed ? *e.message : e.body;
            return out;
          },
          [](const RetriesExhausted& e) {
            // The inner message follows the count, so nested chains read from the outside in.
            // Without an inner error the text ends after the colon.
            return fmt::format("api failed after {} attempt{}: {}", e.attempts, e.attempts == 1 ? "" : "s",
                               e.last_error ? e.last_error->message() : std::string());
          },
          [](const InvalidSseFrame& e) { return fmt::format("invalid sse frame: {}", e.reason); },
          [](const BackoffOverflow& e) {
            return fmt::format("retry backoff overflowed on attempt {} with base delay {}",
                               e.attempt, duration_debug(e.base_delay));
          },
          [](const RequestBodySizeExceeded& e) {
            return fmt::format(
                "request body size ({} bytes) exceeds {} limit ({} bytes); reduce prompt length or "
                "context before retrying",
                e.estimated_bytes, e.provider, e.max_bytes);
          },
          [](const Configuration& e) { return "provider configuration error: " + e.message; },
      },
      v_);
}

// Doubled braces are fmt's escape for literal ones. Text fields go through debug_quote, while
// numbers, flags and durations are printed bare.
std::string ApiError::debug() const {
  return std::visit(
      support::Overload{
          [](const MissingCredentials& e) {
            // The names are joined by hand because each has to be quoted first.
            std::string vars;
            for (std::size_t i = 0; i < e.env_vars.size(); ++i) {
              if (i) vars += ", ";
              vars += debug_quote(e.env_vars[i]);
            }
            return fmt::format("MissingCredentials {{ provider: {}, env_vars: [{}], hint: {} }}",
                               debug_quote(e.provider), vars, debug_opt(e.hint));
          },
          [](const ContextWindowExceeded& e) {
            return fmt::format(
                "ContextWindowExceeded {{ model: {}, estimated_input_tokens: {}, "
                "requested_output_tokens: {}, estimated_total_tokens: {}, "
                "context_window_tokens: {} }}",
                debug_quote(e.model), e.estimated_input_tokens, e.requested_output_tokens,
                e.estimated_total_tokens, e.context_window_tokens);
          },
          [](const ExpiredOAuthToken&) { return std::string("ExpiredOAuthToken"); },
          [](const Auth& e) { return fmt::format("Auth({})", debug_quote(e.message)); },
          [](const InvalidApiKeyEnv& e) {
            return e.error.kind == EnvVarError::Kind::NotPresent
                       ? std::string("InvalidApiKeyEnv(NotPresent)")
                       : fmt::format("InvalidApiKeyEnv(NotUnicode({}))", debug_quote(e.error.value));
          },
          [](const Http& e) {
            return fmt::format("Http({}({}))", http_kind_name(e.error.kind),
                               debug_quote(e.error.message));
          },
          [](const Io& e) { return fmt::format("Io({})", debug_quote(e.error.message)); },
          [](const Json& e) {
            return fmt::format("Json {{ provider: {}, model: {}, body_snippet: {}, source: {} }}",
                               debug_quote(e.provider), debug_quote(e.model),
                               debug_quote(e.body_snippet), debug_quote(e.source.message));
          },
          [](const Api& e) {
            return fmt::format(
                "Api {{ status: {}, error_type: {}, message: {}, request_id: {}, body: {}, "
                "retryable: {}, suggested_action: {}, retry_after: {} }}",
                e.status, debug_opt(e.error_type), debug_opt(e.message), debug_opt(e.request_id),
                debug_quote(e.body), e.retryable, debug_opt(e.suggested_action),
                e.retry_after ? fmt::format("Some({})", *e.retry_after) : std::string("None"));
          },
          [](const RetriesExhausted& e) {
            // The inner error is printed in its own debug form without a Some(...) around it,
            // unlike the optional fields of the other alternatives.
            return fmt::format("RetriesExhausted {{ attempts: {}, last_error: {} }}", e.attempts,
                               e.last_error ? e.last_error->debug() : std::string("None"));
          },
          [](const InvalidSseFrame& e) {
            return fmt::format("InvalidSseFrame({})", debug_quote(e.reason));
          },
          [](const BackoffOverflow& e) {
            return fmt::format("BackoffOverflow {{ attempt: {}, base_delay: {} }}", e.attempt,
                               duration_debug(e.base_delay));
          },
          [](const RequestBodySizeExceeded& e) {
            return fmt::format(
                "RequestBodySizeExceeded {{ estimated_bytes: {}, max_bytes: {}, provider: {} }}",
                e.estimated_bytes, e.max_bytes, debug_quote(e.provider));
          },
          [](const Configuration& e) {
            return fmt::format("Configuration({})", debug_quote(e.message));
          },
      },
      v_);
}

// Looks at the innermost failure, so a RetriesExhausted around a retryable 503 still answers true:
// this tells whether the failure is of a passing kind, not whether attempts are left. For an Api
// error the stored flag decides, not the status, which lets the code that builds the error apply
// its own list of statuses.
bool ApiError::is_retryable() const {
  const ApiError& e = innermost();
  if (auto* a = e.get_if<Api>()) return a->retryable;
  if (auto* h = e.get_if<Http>()) {
    auto k = h->error.kind;
    // The other kinds are final; a client that could not be built (Builder), for one, would fail
    // the same way again.
    return k == HttpError::Kind::Connect || k == HttpError::Kind::Timeout ||
           k == HttpError::Kind::Request;
  }
  return false;
}

std::optional<std::string> ApiError::request_id() const {
  // Only an Api error carries an id. For other failures the answer is none, with no fallback to
  // the id that was sent.
  if (auto* a = innermost().get_if<Api>()) return a->request_id;
  return std::nullopt;
}

std::optional<std::chrono::seconds> ApiError::retry_after() const {
  // A stored 0 is treated as no hint, so the caller's own backoff applies instead of an immediate
  // retry.
  if (auto* a = innermost().get_if<Api>(); a && a->retry_after && *a->retry_after != 0) {
    return std::chrono::seconds(*a->retry_after);
  }
  return std::nullopt;
}

bool ApiError::is_generic_fatal_wrapper() const {
  auto* a = innermost().get_if<Api>();
  return a && api_text_matches(*a, looks_like_generic_fatal_wrapper);
}

// A local ContextWindowExceeded counts at once; a provider reply needs both a fitting status and a
// known phrase. A 400 saying "prompt is too long" qualifies, while a 429 saying "too many tokens"
// does not and stays a rate limit.
bool ApiError::is_context_window_failure() const {
  const ApiError& e = innermost();
  if (e.get_if<ContextWindowExceeded>()) return true;
  if (auto* a = e.get_if<Api>()) {
    return (a->status == 400 || a->status == 413 || a->status == 422) &&
           api_text_matches(*a, looks_like_context_window_error);
  }
  return false;
}

// The names are string literals, so the returned view outlives the error.
std::string_view ApiError::safe_failure_class() const {
  return std::visit(
      support::Overload{
          [](const MissingCredentials&) { return std::string_view("provider_auth"); },
          [](const ExpiredOAuthToken&) { return std::string_view("provider_auth"); },
          [](const Auth&) { return std::string_view("provider_auth"); },
          [](const Configuration&) { return std::string_view("provider_auth"); },
          [](const ContextWindowExceeded&) { return std::string_view("context_window"); },
          [](const InvalidApiKeyEnv&) { return std::string_view("runtime_io"); },
          [](const Io&) { return std::string_view("runtime_io"); },
          [](const Json&) { return std::string_view("runtime_io"); },
          [](const Http&) { return std::string_view("provider_transport"); },
          [](const InvalidSseFrame&) { return std::string_view("provider_transport"); },
          [](const BackoffOverflow&) { return std::string_view("provider_transport"); },
          [](const RequestBodySizeExceeded&) { return std::string_view("request_size"); },
          [this](const Api& a) {
            // Order matters: a 401 or 403 is an auth failure whatever its text says, and a 429
            // carrying the generic wrapper text is still a rate limit. The queries called on
            // `this` look at this same Api error, since innermost() stops at once here.
            if (a.status == 401 || a.status == 403) return std::string_view("provider_auth");
            if (is_context_window_failure()) return std::string_view("context_window");
            if (a.status == 429) return std::string_view("provider_rate_limit");
            if (is_generic_fatal_wrapper()) return std::string_view("provider_internal");
            return std::string_view("provider_error");
          },
          [this](const RetriesExhausted& r) {
            // The two text checks see through to the innermost error and come before its own
            // class. Generic wrapper text therefore gives provider_retry_exhausted here, where the
            // bare Api error would give provider_internal. Otherwise the inner class passes
            // through: exhausted plain 429s remain provider_rate_limit.
            if (is_context_window_failure()) return std::string_view("context_window");
            if (is_generic_fatal_wrapper()) return std::string_view("provider_retry_exhausted");
            return r.last_error ? r.last_error->safe_failure_class()
                                : std::string_view("provider_error");
          },
      },
      v_);
}

// The views are copied into owned strings, so the error may outlive the body it describes.
ApiError ApiError::json_deserialize(std::string_view provider, std::string_view model,
                                    std::string_view body, JsonSourceError source) {
  return Json{std::string(provider), std::string(model), truncate_body_snippet(body, 200),
              std::move(source)};
}

ApiError ApiError::from_json_error(JsonSourceError source) {
  return Json{"unknown", "unknown", "", std::move(source)};
}

}  // namespace api::error
