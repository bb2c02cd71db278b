/*
 * Pins down what an ApiError tells its callers: the message text, whether a retry makes sense, and
 * the failure class. The tests build errors directly, without a network, and compare exact
 * strings, so a change of wording fails here. A RetriesExhausted error wraps another error, and
 * the queries look through it to the innermost one, with one exception in the class names. The
 * last tests cover the helpers behind the messages, which shorten a body and print a duration, and
 * the copying of a wrapped error.
 */
#include "api/error.h"

#include <gtest/gtest.h>

#include <string>

namespace api::error {
namespace {

// Sets just the status and body; the type, message, request id and retry fields keep their
// defaults until a test fills them in.
Api api_error(std::uint16_t status, std::string body) {
  Api a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TEST(ApiErrorMessage, ApiErrorShowsTypeTraceAndMessage) {
  // The body is set so that the test would notice it in the text: with a type and a message
  // present, it must not appear.
  Api a = api_error(503, "{\"raw\":true}");
  a.error_type = "overloaded_error";
  a.message = "Overloaded";
  a.request_id = "req_1";
  EXPECT_EQ(ApiError(a).message(),
            "api returned 503 Service Unavailable (overloaded_error) [trace req_1]: Overloaded");
}

TEST(ApiErrorMessage, MessageWithoutTypeShowsBody) {
  Api a = api_error(429, "raw body");
  // A message without a type is not shown; the raw body takes its place.
  a.message = "hidden";
  EXPECT_EQ(ApiError(a).message(), "api returned 429 Too Many Requests: raw body");
  // 599 has no standard reason phrase, so a fixed placeholder follows the number.
  EXPECT_EQ(ApiError(api_error(599, "x")).message(), "api returned 599 <unknown status code>: x");
}

TEST(ApiErrorMessage, FixedTexts) {
  struct Case {
    ApiError error;
    std::string message;
  };
  // The credential hint and its dash appear when the hint is not empty. An environment value that
  // is not Unicode is printed with escapes, so the byte 0xff reads as \xFF and the quote gets a
  // backslash. Nested retry errors each add their own prefix, outermost first. from_json_error
  // knows neither provider nor model, so both read "unknown" and the body part is empty.
  const Case cases[] = {
      {MissingCredentials{"Anthropic", {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}, {}},
       "missing Anthropic credentials; export ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY before "
       "calling the Anthropic API"},
      {MissingCredentials{"xAI", {"XAI_API_KEY"}, "run login"},
       "missing xAI credentials; export XAI_API_KEY before calling the xAI API \u2014 hint: run "
       "login"},
      {ContextWindowExceeded{"m", 10, 20, 30, 25},
       "context_window_blocked for m: estimated input 10 + requested output 20 = 30 tokens "
       "exceeds the 25-token context window; compact the session or reduce request size before "
       "retrying"},
      {ExpiredOAuthToken{}, "saved OAuth token is expired and no refresh token is available"},
      {InvalidApiKeyEnv{{EnvVarError::Kind::NotPresent, ""}},
       "failed to read credential environment variable: environment variable not found"},
      {InvalidApiKeyEnv{{EnvVarError::Kind::NotUnicode, "a\xff\"b"}},
       "failed to read credential environment variable: environment variable was not valid "
       "unicode: \"a\\xFF\\\"b\""},
      {Http{{HttpError::Kind::Connect, "connection refused"}}, "http error: connection refused"},
      {Io{{"broken pipe"}}, "io error: broken pipe"},
      {InvalidSseFrame{"missing data"}, "invalid sse frame: missing data"},
      {BackoffOverflow{3, std::chrono::milliseconds(1500)},
       "retry backoff overflowed on attempt 3 with base delay 1.5s"},
      {BackoffOverflow{1, std::chrono::milliseconds(250)},
       "retry backoff overflowed on attempt 1 with base delay 250ms"},
      {BackoffOverflow{2, std::chrono::seconds(1)},
       "retry backoff overflowed on attempt 2 with base delay 1s"},
      {RequestBodySizeExceeded{100, 50, "OpenAI"},
       "request body size (100 bytes) exceeds OpenAI limit (50 bytes); reduce prompt length or "
       "context before retrying"},
      {Configuration{"no provider"}, "provider configuration error: no provider"},
      {Auth{"denied"}, "auth error: denied"},
      {RetriesExhausted(2, RetriesExhausted(3, Auth{"x"})),
       "api failed after 2 attempts: api failed after 3 attempts: auth error: x"},
      {ApiError::from_json_error({"EOF while parsing a value at line 1 column 0"}),
       "failed to parse unknown response for model unknown: EOF while parsing a value at line 1 "
       "column 0; first 200 chars of body: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ApiErrorQueries, RetriesExhaustedLooksThroughToInnerError) {
  // Wrapped twice below, so the queries must go down more than one level.
  Api inner = api_error(429, "slow down");
  inner.retryable = true;
  // A plain number of seconds here, returned by retry_after() as a chrono duration.
  inner.retry_after = 7;
  inner.request_id = "req_9";
  ApiError e = RetriesExhausted(9, RetriesExhausted(1, inner));
  EXPECT_TRUE(e.is_retryable());
  EXPECT_EQ(e.retry_after(), std::chrono::seconds(7));
  EXPECT_EQ(e.request_id(), "req_9");
  EXPECT_EQ(e.safe_failure_class(), "provider_rate_limit");

  // The status is still 429, so the answer comes from the flag and not from the status.
  inner.retryable = false;
  EXPECT_FALSE(ApiError(RetriesExhausted(9, inner)).is_retryable());
}

TEST(ApiErrorQueries, Retryability) {
  EXPECT_TRUE(ApiError(Http{{HttpError::Kind::Connect, ""}}).is_retryable());
  EXPECT_TRUE(ApiError(Http{{HttpError::Kind::Timeout, ""}}).is_retryable());
  EXPECT_TRUE(ApiError(Http{{HttpError::Kind::Request, ""}}).is_retryable());
  // A client that could not be built, or a body that could not be decoded, is not retried, unlike
  // a failure to connect, a timeout or a failed request.
  EXPECT_FALSE(ApiError(Http{{HttpError::Kind::Builder, "bad proxy url"}}).is_retryable());
  EXPECT_FALSE(ApiError(Http{{HttpError::Kind::Decode, ""}}).is_retryable());
  EXPECT_FALSE(ApiError(Io{{"x"}}).is_retryable());
  EXPECT_FALSE(ApiError(Auth{"x"}).is_retryable());
  EXPECT_FALSE(ApiError(Auth{"x"}).request_id().has_value());
}

TEST(ApiErrorQueries, FailureClasses) {
  auto with_message = [](std::uint16_t status, std::string message) {
    Api a = api_error(status, "body");
    a.message = std::move(message);
    return a;
  };
  struct Case {
    ApiError error;
    std::string_view cls;
  };
  // Order matters where two classes could fit. A 401 saying "prompt is too long" is provider_auth,
  // because the status goes first, and a 500 that mentions the context window is provider_error.
  // Phrases match in either case. The generic "something went wrong" 500 is provider_internal
  // alone but provider_retry_exhausted when wrapped; the other wrapped errors keep the class of
  // the inner one.
  const Case cases[] = {
      {MissingCredentials{"A", {}, {}}, "provider_auth"},
      {ExpiredOAuthToken{}, "provider_auth"},
      {Configuration{"x"}, "provider_auth"},
      {ContextWindowExceeded{}, "context_window"},
      {Io{{"x"}}, "runtime_io"},
      {ApiError::from_json_error({"x"}), "runtime_io"},
      {InvalidApiKeyEnv{}, "runtime_io"},
      {Http{}, "provider_transport"},
      {InvalidSseFrame{"x"}, "provider_transport"},
      {BackoffOverflow{}, "provider_transport"},
      {RequestBodySizeExceeded{}, "request_size"},
      {api_error(500, "the context window is full"), "provider_error"},
      {api_error(401, "prompt is too long"), "provider_auth"},
      {api_error(403, "x"), "provider_auth"},
      {with_message(413, "REQUEST IS TOO LARGE"), "context_window"},
      {api_error(400, "prompt is too long: 300000 tokens"), "context_window"},
      {api_error(429, "x"), "provider_rate_limit"},
      {api_error(500, "Something Went Wrong While Processing Your Request"), "provider_internal"},
      {RetriesExhausted(3, api_error(500, "something went wrong while processing your request")),
       "provider_retry_exhausted"},
      {RetriesExhausted(3, api_error(502, "bad gateway")), "provider_error"},
      {RetriesExhausted(3, Http{{HttpError::Kind::Timeout, ""}}), "provider_transport"},
      {RetriesExhausted(2, RetriesExhausted(2, api_error(422, "too many tokens"))),
       "context_window"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.safe_failure_class(), c.cls) << c.error.debug();
}

TEST(ApiErrorQueries, ContextWindowNeedsClientStatus) {
  // The wording alone is not enough: the same kind of text counts with a 422 but not with a 500.
  EXPECT_FALSE(ApiError(api_error(500, "context window")).is_context_window_failure());
  EXPECT_TRUE(ApiError(api_error(422, "Context Length exceeded")).is_context_window_failure());
  // The message, when present, is what gets tested, not the body.
  Api a = api_error(400, "prompt is too long");
  a.message = "bad request";
  EXPECT_FALSE(ApiError(a).is_context_window_failure());
}

TEST(BodySnippet, CutsOnCharacters) {
  // Exactly at the limit of 200 nothing is cut and no ellipsis is added; one more character, in
  // the next check, brings it in.
  std::string exact(200, 'a');
  EXPECT_EQ(ApiError::json_deserialize("p", "m", exact, {"e"}).get_if<Json>()->body_snippet,
            exact);
  EXPECT_EQ(ApiError::json_deserialize("p", "m", exact + "b", {"e"}).get_if<Json>()->body_snippet,
            exact + "\u2026");
  // 199 ASCII bytes then a 2-byte character: the 200th character is kept whole.
  std::string multi = std::string(199, 'a') + "\u00e9\u00e9";
  // The input has 201 characters in 203 bytes. Counting bytes would cut through the first two-byte
  // character.
  EXPECT_EQ(truncate_body_snippet(multi, 200), std::string(199, 'a') + "\u00e9\u2026");
  // A limit of 0 leaves just the ellipsis, but an empty body stays empty because nothing was cut.
  EXPECT_EQ(truncate_body_snippet("abc", 0), "\u2026");
  EXPECT_EQ(truncate_body_snippet("", 0), "");
}

TEST(DurationDebug, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(duration_debug(seconds(2)), "2s");
  // The unit is the largest one that gives at least 1, and the fraction keeps its digits down to
  // the nanosecond without trailing zeros: 1500 microseconds become 1.5ms.
  EXPECT_EQ(duration_debug(nanoseconds(1'000'000'001)), "1.000000001s");
  EXPECT_EQ(duration_debug(microseconds(1500)), "1.5ms");
  EXPECT_EQ(duration_debug(nanoseconds(2500)), "2.5\u00b5s");
  EXPECT_EQ(duration_debug(nanoseconds(0)), "0ns");
}

TEST(ApiErrorCopy, RetriesExhaustedCopiesDeep) {
  ApiError a = RetriesExhausted(2, Auth{"inner"});
  ApiError b = a;
  // The original is overwritten before the copy is read, so a copy that still depended on a would
  // not show the inner error.
  a = Auth{"replaced"};
  EXPECT_EQ(b.message(), "api failed after 2 attempts: auth error: inner");
}

}  // namespace
}  // namespace api::error
