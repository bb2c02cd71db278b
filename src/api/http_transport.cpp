/*
 * Sends provider requests over HTTP with retries and turns failed replies into ApiErrors.
 * send_with_retry() drives it: each attempt sends the body, and a failure becomes an ApiError
 * whose retryable flag, Retry-After hint and the policy's attempt and time limits decide whether
 * to wait and go round again. The other functions build the client from proxy settings, read
 * request ids and error bodies, and mask headers and secrets for logs. When a tracer is set, an
 * attempt's start, its request record and its outcome are recorded in that order.
 */
#include "api/http_transport.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/crypto.h"
#include "support/diagnostic_line.h"
#include "support/text.h"
#include "support/url.h"
#include "support/uuid.h"
#include "support/worker_pool.h"
#include "telemetry/events.h"
#include "telemetry/log_sink.h"

namespace api::http_transport {
namespace {

using error::ApiError;
using support::http::Header;

// getenv needs a terminated string, which a string_view does not promise, hence the copy of the
// name. The value is copied too, since a later change to the environment may invalidate the
// pointer.
std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Returns the first match, ignoring case. The pointer refers into `headers` and is valid only
// while that vector is unchanged.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (support::text::eq_ignore_ascii_case(h.name, name)) return &h;
  }
  return nullptr;
}

// True means the whole delay passed, false that the abort signal cut it short. A replacement
// sleeper must keep this meaning, since send_with_retry() reports false as an abort.
bool default_sleep(std::chrono::nanoseconds delay, const std::optional<support::AbortSignal>& abort) {
  if (abort) return !abort->wait_for(delay);
  std::this_thread::sleep_for(delay);
  return true;
}

// Through the process's route, so a REPL can keep the line off its spinner.
void write_stderr(std::string_view line) { support::write_diagnostic_line(line); }

}  // namespace

ProxyConfig ProxyConfig::from_env() { return from_env_with(process_env); }

ProxyConfig ProxyConfig::from_env_with(const EnvLookup& env) {
  auto first = [&](std::string_view upper, std::string_view lower) -> std::optional<std::string> {
    // The upper-case name wins, but an empty or non-UTF-8 value counts as unset: an empty
    // HTTP_PROXY does not hide a usable http_proxy.
    for (std::string_view name : {upper, lower}) {
      if (auto v = env(name); v && !v->empty() && support::text::is_valid_utf8(*v)) return v;
    }
    return std::nullopt;
  };
  ProxyConfig c;
  c.http_proxy = first("HTTP_PROXY", "http_proxy");
  c.https_proxy = first("HTTPS_PROXY", "https_proxy");
  c.no_proxy = first("NO_PROXY", "no_proxy");
  return c;
}

std::expected<support::http::HttpClient, ApiError> build_http_client_with(const ProxyConfig& config) {
  support::http::ClientOptions options;
  // A single proxy_url overrides both per-scheme proxies. from_env_with() leaves it unset, so with
  // settings from the environment the per-scheme values apply.
  options.https_proxy = config.proxy_url ? config.proxy_url : config.https_proxy;
  options.http_proxy = config.proxy_url ? config.proxy_url : config.http_proxy;
  // The exception list means something only beside a proxy, so it is passed on only when one is
  // set.
  if (options.https_proxy || options.http_proxy) options.no_proxy = config.no_proxy;
  auto client = support::http::HttpClient::create(std::move(options));
  // Builder is not a retryable kind, so a bad proxy setting surfaces at once.
  if (!client) return std::unexpected(ApiError(error::Http{{error::HttpError::Kind::Builder, client.error().message}}));
  return std::move(*client);
}

// A failed build falls back to a default client and its error is dropped; a caller that must
// report bad proxy settings has to use build_http_client_with().
support::http::HttpClient build_http_client_or_default() {
  auto client = build_http_client_with(ProxyConfig::from_env());
  if (client) return std::move(*client);
  return support::http::HttpClient();
}

std::string new_request_id() { return "req_" + support::uuid::uuid_v4(); }

// The names are tried in order and the first one present decides. If its value holds unprintable
// characters the answer is none, without looking at the later names.
std::optional<std::string> request_id_from_headers(const std::vector<Header>& headers) {
  for (std::string_view name : {"request-id", "x-request-id", "x-oneapi-request-id"}) {
    if (const Header* h = find_header(headers, name)) {
      if (!visible_ascii_or_tab(h->value)) return std::nullopt;
      return h->value;
    }
  }
  return std::nullopt;
}

// Any name containing "auth" is hidden, which covers WWW-Authenticate as well as Authorization.
// Entries are keyed by the name as received, so of two headers spelled alike only the last is
// kept.
nlohmann::json mask_response_headers(const std::vector<Header>& headers) {
  nlohmann::json out = nlohmann::json::object();
  for (const Header& h : headers) {
    const std::string lower = support::text::to_ascii_lower(h.name);
    const bool sensitive = lower == "set-cookie" || lower.find("auth") != std::string::npos;
    if (sensitive) {
      out[h.name] = "... (hidden)";
    } else {
      // Unprintable values are logged as empty text. nlohmann's dump() throws by default on a
      // string that is not UTF-8.
      out[h.name] = visible_ascii_or_tab(h.value) ? h.value : std::string();
    }
  }
  return out;
}

// The search starts after the scheme, so its two slashes are not taken for the path. The query
// stays: a URL whose host is followed by /v1/messages?a=1 gives "/v1/messages?a=1". Without a
// known scheme, or without a slash after the host, the whole text comes back.
std::string extract_path(std::string_view url) {
  std::size_t prefix = 0;
  if (url.starts_with("https://")) {
    prefix = 8;
  } else if (url.starts_with("http://")) {
    prefix = 7;
  } else {
    return std::string(url);
  }
  const auto slash = url.find('/', prefix);
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash));
}

std::uint64_t current_timestamp_ms() { return telemetry::current_timestamp_ms(); }

// The chosen kind settles retrying through ApiError::is_retryable(): connect, timeout and send
// failures may be tried again, while an unavailable client, an invalid request or a body failure
// is final.
ApiError from_http_error(const support::http::HttpError& e) {
  using K = error::HttpError::Kind;
  K kind = K::Request;
  switch (e.kind) {
    case support::http::HttpErrorKind::unavailable:
    case support::http::HttpErrorKind::invalid_request: kind = K::Builder; break;
    case support::http::HttpErrorKind::connect: kind = K::Connect; break;
    case support::http::HttpErrorKind::timeout: kind = K::Timeout; break;
    case support::http::HttpErrorKind::send: kind = K::Request; break;
    case support::http::HttpErrorKind::body: kind = K::Body; break;
    // An aborted request is not retried: the loops check the signal first.
    case support::http::HttpErrorKind::aborted: kind = K::Request; break;
  }
  return ApiError(error::Http{{kind, e.message}});
}

// Works byte by byte, so a space gives "%20" and the two UTF-8 bytes of "é" give "%C3%A9". A slash
// is encoded as well, so pass a single component, not a whole URL.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without this cast, bytes above 127 would be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kHidden = "... (hidden)";
  for (const std::string& secret : secrets) {
    // An empty secret would match at each position, and since every replacement lengthens the text
    // the loop would never end.
    if (secret.empty()) continue;
    // The search goes on behind the inserted mask, so a secret that also occurs in the mask text,
    // such as "hidden", is not replaced again and again.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
  return text;
}

std::optional<std::string> suggested_action_for_status(std::uint16_t status) {
  switch (status) {
    case 401: return "Check API key is set correctly and has not expired";
    case 403: return "Verify API key has required permissions for this operation";
    case 413: return "Reduce prompt size or context window before retrying";
    case 429: return "Wait a moment before retrying; consider reducing request rate";
    case 500: return "Provider server error - retry after a brief wait";
    case 502:
    case 503:
    case 504: return "Provider gateway error - retry after a brief wait";
    default: return std::nullopt;
  }
}

// The default list, used when a request brings no retryable_status of its own.
bool is_retryable_status(std::uint16_t status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529: return true;
    default: return false;
  }
}

// The caller decides `retryable`; it is not derived from the status here. A type or message that
// is missing or not a string stays unset, and message() then falls back to the raw body. The body
// is moved into the error only after it was parsed.
ApiError api_error_from_reply(std::uint16_t status, const std::vector<Header>& headers, std::string body,
                              bool retryable) {
  error::Api api;
  api.status = status;
  api.request_id = request_id_from_headers(headers);
  api.retry_after = parse_retry_after(headers);
  if (auto value = json::parse(body); value && value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_object()) {
      if (auto t = it->find("type"); t != it->end() && t->is_string()) api.error_type = t->get<std::string>();
      if (auto m = it->find("message"); m != it->end() && m->is_string()) api.message = m->get<std::string>();
    }
  }
  api.body = std::move(body);
  api.retryable = retryable;
  api.suggested_action = suggested_action_for_status(status);
  return ApiError(std::move(api));
}

// Narrower than is_retryable_status(): 408, 409 and 504 are final here.
bool is_retryable_reply_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

// True ends the retries although the Connect kind is otherwise retryable. A name that does not
// resolve counts for any host. A refused connection counts only on the local machine, where it
// means nothing is listening; a remote server may be back after a short wait.
bool is_lasting_connect_failure(const support::http::HttpError& error, std::string_view url) {
  if (error.kind != support::http::HttpErrorKind::connect) return false;
  if (error.unresolved) return true;
  if (!error.refused) return false;
  auto parsed = support::url::parse(url);
  if (!parsed) return false;
  std::string_view host = parsed->host;
  // An IPv6 host may keep its URL brackets: "[::1]" becomes "::1" before the comparison.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

// Reads the body again for a format that keeps the error type under another key. The old fields
// are cleared first, so a body that is not a JSON error object leaves them unset. The request id
// and suggested action are dropped for good; status, body, retryable and retry_after stay as they
// were.
void read_error_object(error::Api& api, std::string_view type_key) {
  api.error_type.reset();
  api.message.reset();
  api.request_id.reset();
  api.suggested_action.reset();
  auto value = json::parse(api.body);
  if (!value || !value->is_object()) return;
  auto e = value->find("error");
  if (e == value->end() || !e->is_object()) return;
  if (auto t = e->find(type_key); t != e->end() && t->is_string()) api.error_type = t->get<std::string>();
  if (auto m = e->find("message"); m != e->end() && m->is_string()) api.message = m->get<std::string>();
}

// Stops at the end of the reply or once the cap is reached. The last chunk may overshoot the cap,
// hence the resize. A read failure gives an empty body, not the part already received.
std::string read_error_body(support::http::Response& response) {
  std::string body;
  while (body.size() < kMaxErrorBodyBytes) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::string();
    if (!*chunk) break;
    body.append(**chunk);
  }
  if (body.size() > kMaxErrorBodyBytes) body.resize(kMaxErrorBodyBytes);
  return body;
}

// Does nothing without a tracer. `start_ms` is the start of this attempt, not of the whole call.
void HttpTransport::record_failure(std::string_view request_id, std::uint32_t attempt, std::string_view path,
                                   const ApiError& error, std::uint64_t start_ms) const {
  if (!tracer) return;
  tracer->record_http_request_failed(request_id, attempt, "POST", path, error.message(), error.is_retryable(),
                                     start_ms, nlohmann::json::object());
}

void HttpTransport::record_analytics(telemetry::AnalyticsEvent event) const {
  if (tracer) tracer->record_analytics(std::move(event));
}

// Read from the environment on each call, so a changed level applies from the next request record
// on.
bool debug_log_level() {
  const char* level = std::getenv("VELQ_LOG_LEVEL");
  return level != nullptr && support::text::eq_ignore_ascii_case(level, "debug");
}

// At the debug level the body is logged as JSON, or as a plain string when it does not parse.
// Otherwise only its size and digest are kept, enough to tell whether two requests were the same.
nlohmann::json request_log_body(std::string_view body, bool debug_level) {
  if (debug_level) {
    auto parsed = json::parse(body);
    if (parsed) return std::move(*parsed);
    return nlohmann::json(std::string(body));
  }
  return nlohmann::json{{"bytes", body.size()}, {"sha256", support::crypto::sha256_hex(body)}};
}

std::expected<HttpRequestResult, ApiError> HttpTransport::send_with_retry(const RetryingRequest& request) const {
  // Records and diagnostics get shown_url when there is one; the client still connects to
  // request.url.
  const std::string& shown_url = request.shown_url ? *request.shown_url : request.url;
  const std::string path = extract_path(shown_url);
  // One id is used for all attempts, so the retries of a call can be tied together.
  const std::string request_id = request.caller_request_id.value_or(new_request_id());
  // Each conditional yields a temporary, which the reference keeps alive until the function
  // returns.
  const Sleeper& sleep = sleeper ? sleeper : Sleeper(default_sleep);
  const LineWriter& write_line = diagnostics ? diagnostics : LineWriter(write_stderr);
  auto aborted = [&] { return request.abort && request.abort->is_aborted(); };
  // Its kind would count as retryable, so an abort is returned directly and never passed through
  // the retry decision below.
  const ApiError abort_error(error::Http{{error::HttpError::Kind::Request, "request aborted"}});

  const std::string& body = request.shared_body ? *request.shared_body : request.body;
  // The time spent so far: the attempts as they took, plus the waits as
  // planned. The waits are counted rather than timed, so the budget holds
  // the same for a sleeper that only pretends to wait.
  std::chrono::nanoseconds spent{0};

  // Attempts count from 1 and the loop is left only by a return. With max_retries 2 there are at
  // most three sends.
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (aborted()) return std::unexpected(abort_error);
    const std::uint64_t start = current_timestamp_ms();
    // `start` is the timestamp for the records; the time budget uses the steady clock, which does
    // not jump when the system time is set.
    const auto attempt_start = std::chrono::steady_clock::now();
    // The request record digests the body (or, at the debug level, carries
    // it whole): it is written on a worker while the request is under way,
    // and is complete before anything else is recorded (the wait right after
    // the send), so the records keep their order.
    support::WorkerPool::Handle request_record;
    if (tracer) {
      tracer->record_http_request_started(request_id, attempt, "POST", path, nlohmann::json::object());
      auto logged = request.headers;
      logged.emplace_back("X-Request-ID", request_id);
      nlohmann::json masked = telemetry::mask_sensitive_headers(logged);
      for (const auto& [name, value] : logged) {
        for (const std::string& secret_name : request.masked_headers) {
          if (!support::text::eq_ignore_ascii_case(name, secret_name)) continue;
          // Masked by the one rule the authorization header follows.
          masked[name] = telemetry::mask_sensitive_headers({{"authorization", value}})["authorization"];
        }
      }
      // The task holds references to this function's locals and to the request, so it must be
      // joined before they go away. Only the masked headers are moved in, as the task hands them
      // on to the tracer.
      request_record = support::WorkerPool::shared().run(
          [this, &request, &request_id, &shown_url, &body, masked = std::move(masked)]() mutable {
            const bool debug = debug_log_level();
            tracer->record_http_request_debug(
                request_id, shown_url, "POST", std::move(masked),
                request.logged_body && !debug ? request.logged_body() : request_log_body(body, debug));
          });
    }
    support::http::Request http;
    http.method = "POST";
    http.url = request.url;
    for (const auto& [k, v] : request.headers) http.headers.push_back({k, v});
    http.headers.push_back({"X-Request-ID", request_id});
    // The shared body is handed over by reference count, while an owned body is copied for each
    // attempt, because send() takes the request for itself.
    if (request.shared_body) {
      http.shared_body = request.shared_body;
    } else {
      http.body = request.body;
    }
    http.abort = request.abort;
    http.omitted_headers = request.omitted_headers;
    http.stall_timeout = request.idle_timeout;
    if (request.caller_request_id) write_line("[TRACE-ID] Sending request with X-Request-ID: " + request_id + "\n");

    std::optional<ApiError> failure;
    auto sent = client.send(std::move(http));
    request_record.join();
    if (!sent) {
      support::http::HttpError e = sent.error();
      // Done before the error is converted, because its message goes on to the tracer, the retry
      // line and the caller.
      if (!request.secrets.empty()) e.message = redact(std::move(e.message), request.secrets);
      failure = from_http_error(e);
      // Returned as it is, not wrapped in RetriesExhausted, since no retry was spent on it.
      if (is_lasting_connect_failure(e, request.url)) {
        record_failure(request_id, attempt, path, *failure, start);
        return std::unexpected(std::move(*failure));
      }
    } else if (sent->status() >= 200 && sent->status() <= 299) {
      if (tracer) {
        // The body has not been read at this point. The record holds a note for an event stream
        // and null otherwise, and success means only that a 2xx status arrived.
        const bool event_stream =
            sent->header("content-type").value_or("").find("text/event-stream") != std::string_view::npos;
        nlohmann::json body = event_stream ? nlohmann::json{{"note", "Response body consumed via SSE events"},
                                                            {"streaming", true}}
                                           : nlohmann::json(nullptr);
        tracer->record_http_response_debug(request_id, sent->status(), mask_response_headers(sent->headers()),
                                           std::move(body));
        tracer->record_http_request_succeeded(request_id, attempt, "POST", path, sent->status(), start,
                                              request_id_from_headers(sent->headers()), nlohmann::json::object());
      }
      return HttpRequestResult{std::move(*sent), request_id};
    } else {
      const std::uint16_t status = sent->status();
      const bool retryable = request.retryable_status ? request.retryable_status(status) : is_retryable_status(status);
      failure = api_error_from_reply(status, sent->headers(), read_error_body(*sent), retryable);
      if (request.read_error_fields) {
        // get_if() gives a const pointer, so the hook edits a copy that then replaces the failure.
        // What it changes, the retryable flag included, counts in the decisions below.
        error::Api api = *failure->get_if<error::Api>();
        request.read_error_fields(api);
        failure = ApiError(std::move(api));
      }
    }

    spent += std::chrono::steady_clock::now() - attempt_start;
    // Recorded before the abort check, so an attempt cut short by an abort still has its outcome
    // in the trace.
    record_failure(request_id, attempt, path, *failure, start);
    if (aborted()) return std::unexpected(abort_error);
    if (!failure->is_retryable()) return std::unexpected(std::move(*failure));
    // With max_retries 2 the third failure has 3 > 2 and gives up, reporting 3 attempts. With 0
    // the first retryable failure is already wrapped, with a count of 1.
    if (attempt > retry_policy.max_retries) {
      return std::unexpected(ApiError(error::RetriesExhausted(attempt, std::move(*failure))));
    }
    // The server's Retry-After hint goes into the delay. If no delay can be computed, that error
    // is returned in place of the request's failure.
    auto delay = retry_policy.delay_for_attempt(attempt, failure->retry_after());
    if (!delay) return std::unexpected(std::move(delay.error()));
    // The coming wait is counted before it starts: with 50 s spent, a 20 s delay and a 60 s
    // budget, the call gives up at once instead of sleeping first. Landing exactly on the budget
    // is still allowed.
    if (spent + *delay > retry_policy.max_total_wait) {
      return std::unexpected(ApiError(error::RetriesExhausted(attempt, std::move(*failure))));
    }
    spent += *delay;
    write_line(retry_line(attempt, retry_policy.max_retries, *delay, *failure));
    if (!sleep(*delay, request.abort)) return std::unexpected(abort_error);
  }
}

}  // namespace api::http_transport
