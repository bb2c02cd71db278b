/*
 * Runs HTTP requests through a libcurl resolved at run time and hands each body to the caller
 * through a bounded channel. HttpClient::send() takes a handle pair from the shared idle pool,
 * configures a Transfer on it, starts run() on a pool worker and blocks until the head or an error
 * is published under mu_. From then on libcurl's write callback pushes chunks on the worker and
 * Response::next_chunk() pops them on the caller's thread. Once started, the worker owns the
 * handles and returns them to the pool itself. A Transfer may only go away after its worker is
 * joined and its abort callback is unregistered.
 */
#include "support/http_client.h"

// Must come before curl.h. It turns off the header's checking macros around curl_easy_setopt and
// curl_easy_getinfo, which the calls through function pointers here do not use.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/channel.h"
#include "support/crypto.h"
#include "support/text.h"
#include "support/url.h"
#include "support/worker_pool.h"

namespace support::http {

using namespace support::text;
// Named, not file-local: Transfer and HttpClient::Shared hold them as members.
namespace detail {

// The entry points of libcurl we use, resolved once from libcurl.so.4.
struct CurlApi {
  // True only after every symbol was found and curl_global_init succeeded. While it is false some
  // pointers below may be null, so test it before calling through them.
  bool ok = false;
  std::string error;

  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  // Variadic, so the compiler converts nothing: each argument must already have the type the
  // option expects (long, curl_off_t or a pointer).
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*) = nullptr;
  // The multi call that libcurl allows from another thread while the handle is in use; cancel()
  // depends on that.
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  const char* (*multi_strerror)(CURLMcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// An easy handle with the multi handle that drives it; the multi handle keeps
// the connection cache, so reusing the pair reuses connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

}  // namespace detail

namespace {

using detail::CurlApi;
using detail::Slot;

// F is deduced from the member passed in, so the cast takes that member's exact signature. The
// error text keeps the first missing name; later failures leave it alone.
template <typename F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (error.empty()) error = fmt::format("libcurl lacks {}", name);
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

// The function-local static runs the loader once, and threads that arrive meanwhile wait for it. A
// failure is kept as well: later calls get the same error and do not try to load again.
const CurlApi& curl_api() {
  static const CurlApi api = [] {
    CurlApi a;
    // RTLD_NOW binds everything at load time, so an unresolvable dependency shows up here and not
    // in the middle of a request.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      a.error = fmt::format("could not load libcurl.so.4: {}", why != nullptr ? why : "unknown error");
      return a;
    }
    bool ok = true;
    // The &= does not short-circuit: the remaining lookups still run after one has failed.
    ok &= resolve(lib, "curl_global_init", a.global_init, a.error);
    ok &= resolve(lib, "curl_easy_init", a.easy_init, a.error);
    ok &= resolve(lib, "curl_easy_cleanup", a.easy_cleanup, a.error);
    ok &= resolve(lib, "curl_easy_reset", a.easy_reset, a.error);
    ok &= resolve(lib, "curl_easy_setopt", a.easy_setopt, a.error);
    ok &= resolve(lib, "curl_easy_getinfo", a.easy_getinfo, a.error);
    ok &= resolve(lib, "curl_easy_strerror", a.easy_strerror, a.error);
    ok &= resolve(lib, "curl_multi_init", a.multi_init, a.error);
    ok &= resolve(lib, "curl_multi_cleanup", a.multi_cleanup, a.error);
    ok &= resolve(lib, "curl_multi_add_handle", a.multi_add_handle, a.error);
    ok &= resolve(lib, "curl_multi_remove_handle", a.multi_remove_handle, a.error);
    ok &= resolve(lib, "curl_multi_perform", a.multi_perform, a.error);
    ok &= resolve(lib, "curl_multi_poll", a.multi_poll, a.error);
    ok &= resolve(lib, "curl_multi_wakeup", a.multi_wakeup, a.error);
    ok &= resolve(lib, "curl_multi_info_read", a.multi_info_read, a.error);
    ok &= resolve(lib, "curl_multi_strerror", a.multi_strerror, a.error);
    ok &= resolve(lib, "curl_slist_append", a.slist_append, a.error);
    ok &= resolve(lib, "curl_slist_free_all", a.slist_free_all, a.error);
    if (!ok) return a;  // the library stays loaded; it is never unloaded anyway
    // libcurl initialises OpenSSL; ours must come first (support/crypto.h).
    support::crypto::init_library();
    // Running inside the static's initialiser keeps two threads from entering curl_global_init
    // through this function at once.
    if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      a.error = fmt::format("could not initialise libcurl: {}", a.easy_strerror(rc));
      return a;
    }
    a.ok = true;
    return a;
  }();
  return api;
}

}  // namespace

// The result is dropped because a failure stays stored in the static, where send() finds it.
void preload() { (void)curl_api(); }

namespace {

// Limits the idle pairs kept, not the requests in flight.
constexpr std::size_t kMaxIdleSlots = 4;

// Steady time, so a change of the wall clock can neither trigger nor postpone a time limit. A
// plain integer fits the atomic that callbacks and run() share.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_http_url(std::string_view url) {
  return starts_with_ignore_ascii_case(url, "http://") || starts_with_ignore_ascii_case(url, "https://");
}

// "host:port" of a URL, as libcurl's name cache keys it.
std::optional<std::string> pin_target(const std::string& url) {
  auto parsed = support::url::parse(url);
  // Without a host or a port there is nothing to pin, and configure() then refuses the request
  // instead of letting the name be resolved normally.
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const auto port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return fmt::format("{}:{}", parsed->host, *port);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF because libcurl passes header lines with their line ending. A
  // bare "\r\n" thus becomes empty, which is how on_header() recognises the end of a head.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::unavailable: return "unavailable";
    case HttpErrorKind::invalid_request: return "invalid_request";
    case HttpErrorKind::connect: return "connect";
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::send: return "send";
    case HttpErrorKind::body: return "body";
    case HttpErrorKind::aborted: return "aborted";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn about a kind that is not listed.
  return "send";
}

// State common to all copies of a client. Each Transfer also holds a reference, so the pool
// outlives the last client while a worker still has a slot to return. The options are filled in
// before the object is shared and not changed afterwards, so they are read without the lock; mu
// guards idle.
struct HttpClient::Shared {
  ClientOptions options;
  std::mutex mu;
  std::vector<Slot> idle;

  ~Shared() {
    // Leaving early keeps a client that never sent anything from loading libcurl just to be
    // destroyed. A non-empty pool proves that loading succeeded.
    if (idle.empty()) return;
    const CurlApi& api = curl_api();
    for (Slot& s : idle) {
      api.easy_cleanup(s.easy);
      api.multi_cleanup(s.multi);
    }
  }

  // Hands out the slot returned last, whose connections are the most likely to be still open. New
  // handles are created outside the lock, and the result is empty when either of the two could not
  // be made.
  std::optional<Slot> acquire(const CurlApi& api) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        // Clears the options of the previous request, which still point into a Transfer that may
        // be gone. Open connections survive a reset.
        api.easy_reset(s.easy);
        return s;
      }
    }
    Slot s{api.multi_init(), api.easy_init()};
    if (s.multi == nullptr || s.easy == nullptr) {
      if (s.easy != nullptr) api.easy_cleanup(s.easy);
      if (s.multi != nullptr) api.multi_cleanup(s.multi);
      return std::nullopt;
    }
    return s;
  }

  // The easy handle must already be detached from its multi handle, since another thread may take
  // the pair as soon as the lock is dropped.
  void release(const CurlApi& api, Slot s) {
    {
      std::lock_guard lock(mu);
      // When five requests finish together, the first four pairs are kept and the fifth is
      // destroyed along with its cached connections.
      if (idle.size() < kMaxIdleSlots) {
        idle.push_back(s);
        return;
      }
    }
    api.easy_cleanup(s.easy);
    api.multi_cleanup(s.multi);
  }
};

using BodyItem = std::expected<std::string, HttpError>;

// One request in flight. Owned by the thread that started it (send(), then
// the Response), which always joins the worker before letting go of it.
class Transfer {
 public:
  Transfer(const CurlApi& api, std::shared_ptr<HttpClient::Shared> owner, Slot slot, std::size_t capacity,
           std::chrono::milliseconds stall, std::optional<std::chrono::milliseconds> total)
      : channel(capacity), api_(api), owner_(std::move(owner)), slot_(slot),
        stall_ns_(std::chrono::nanoseconds(stall).count()) {
    // An empty buffer tells classify() that libcurl left no detailed message, so that it falls
    // back to easy_strerror.
    errbuf_[0] = '\0';
    touch();
    if (total) {
      // A negative limit counts as zero: the deadline is then the moment of construction.
      total_ms_ = std::max<std::int64_t>(0, total->count());
      // A limit of 1500 ms becomes a deadline 1,500,000,000 ns after the touch() above. The clock
      // starts here, before the worker is scheduled, so time spent waiting for a thread counts
      // too.
      deadline_ns_ = last_activity_ns_.load() + total_ms_ * 1'000'000;
    }
  }

  // Needed for a Transfer whose configure() failed: run() frees both lists itself and sets them to
  // null.
  ~Transfer() {
    if (header_list_ != nullptr) api_.slist_free_all(header_list_);
    if (resolve_list_ != nullptr) api_.slist_free_all(resolve_list_);
  }

  std::expected<void, HttpError> configure(Request& request, const ClientOptions& options);

  void start() {
    // The worker gets a bare this, which stays valid only because the owner joins before dropping
    // its last reference.
    worker_ = WorkerPool::shared().run([this] { run(); });
  }

  // Stops the transfer from any thread; safe to call more than once.
  void cancel(bool by_abort) {
    // Stored before stop_, so a worker that sees stop_ also sees the reason and reports the abort
    // and not a plain cancel.
    if (by_abort) aborted.store(true);
    stop_.store(true);
    {
      // run() clears can_wake_ under this lock before it gives the slot back, so the wake-up
      // cannot reach a multi handle that already serves another request.
      std::lock_guard lock(wake_mu_);
      if (can_wake_) api_.multi_wakeup(slot_.multi);
    }
    // Releases a worker blocked on a full channel and a reader blocked on an empty one.
    channel.close();
  }

  void join() { worker_.join(); }

  // Waits for the response head or the failure that came before it.
  std::expected<void, HttpError> wait_head() {
    // Has no time limit of its own: it relies on run() to publish either a head or an error on
    // every way out.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_done_ || head_error_.has_value(); });
    if (head_done_) return {};
    return std::unexpected(*head_error_);
  }

  // Read without the lock, so call it only after wait_head() succeeded; the status and headers no
  // longer change then.
  std::uint16_t status() const { return status_; }
  // Moves the headers out, so a second call would find none.
  std::vector<Header> take_headers() { return std::move(headers_); }

  AbortRegistration abort_registration;
  std::atomic<bool> aborted{false};
  // Capacity counts chunks, not bytes. libcurl passes at most 16 KiB per write callback by
  // default, so 64 chunks hold about 1 MiB.
  BoundedChannel<BodyItem> channel;

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

  // Restarts the stall clock that run() checks.
  void touch() { last_activity_ns_.store(steady_ns()); }
  void publish_head_locked();
  void run();
  HttpError classify(CURLcode code, bool after_head) const;
  // The system's errno of a failed connect (ECONNREFUSED, ...), 0 if none.
  long connect_errno() const;

  const CurlApi& api_;
  std::shared_ptr<HttpClient::Shared> owner_;
  Slot slot_;
  std::int64_t stall_ns_;
  // The request's whole time limit, when it has one.
  std::optional<std::int64_t> deadline_ns_;
  std::int64_t total_ms_ = 0;
  bool overtime_ = false;  // worker only
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string url_;
  // libcurl keeps only a pointer to POST data, so the bytes must stay here unchanged until the
  // transfer is over.
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // sent instead of body_ when set
  char errbuf_[CURL_ERROR_SIZE];

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> last_activity_ns_{0};
  // The byte counts on_progress() saw last, compared there to tell real movement from a routine
  // call. Used on the worker only.
  curl_off_t last_up_ = 0;
  curl_off_t last_down_ = 0;

  std::mutex wake_mu_;
  // Guarded by wake_mu_; true only while run() is driving the multi handle.
  bool can_wake_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool head_done_ = false;
  std::optional<HttpError> head_error_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  // Headers of the head being parsed. They move to headers_ when the head is published, so those
  // of an interim response never reach the caller.
  std::vector<Header> collecting_;  // worker only

  WorkerPool::Handle worker_;
};

// Consumes the request's URL and bodies and must run before start(). A rejected option only clears
// ok and is reported at the end, while a failed list allocation returns at once; either way the
// caller still owns the slot.
std::expected<void, HttpError> Transfer::configure(Request& request, const ClientOptions& options) {
  CURL* e = slot_.easy;
  url_ = std::move(request.url);
  body_ = std::move(request.body);
  shared_body_ = std::move(request.shared_body);
  const std::string& body = shared_body_ ? *shared_body_ : body_;
  bool ok = true;
  // Passes each value on with exactly the type it was given. That is why the calls below write 1L
  // or cast: a plain int would be misread by the variadic function.
  auto set = [&](CURLoption opt, auto value) { ok &= api_.easy_setopt(e, opt, value) == CURLE_OK; };

  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);

  // An empty proxy and no-proxy list stop libcurl from reading the
  // environment: proxies come from the options alone.
  const bool https = starts_with_ignore_ascii_case(url_, "https://");
  const std::optional<std::string>& proxy = https ? options.https_proxy : options.http_proxy;
  set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  set(CURLOPT_NOPROXY, options.no_proxy ? options.no_proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const std::string& method = request.method;
  // GET and HEAD ignore any body that was set. Other methods use libcurl's POST path with an
  // explicit size, so a body containing zero bytes is sent whole.
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Changes only the verb. A PUT with a 10-byte body is set up as a POST of 10 bytes whose
    // request line says PUT.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const Header& h : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // On failure slist_append returns null and leaves the old list intact. Assigning header_list_
    // only on success keeps that list reachable for the destructor.
    curl_slist* next = api_.slist_append(header_list_, line.c_str());
    if (next == nullptr) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "out of memory"});
    header_list_ = next;
  }
  // "Name:" is libcurl's spelling of a header it must not send.
  for (const std::string& name : request.omitted_headers) {
    const std::string line = name + ":";
    curl_slist* next = api_.slist_append(header_list_, line.c_str());
    if (next == nullptr) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "out of memory"});
    header_list_ = next;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (curl_slist* next = api_.slist_append(header_list_, "Expect:")) header_list_ = next;
  set(CURLOPT_HTTPHEADER, header_list_);

  if (!request.pinned_addresses.empty()) {
    // "+HOST:PORT:ADDRESS,...": the entry replaces what the handle's name
    // cache held for the name and ages out of it like a looked-up one.
    std::string entry = "+";
    if (auto at = pin_target(url_)) entry += *at;
    else return std::unexpected(HttpError{HttpErrorKind::invalid_request, "no host to pin in " + url_});
    const char* sep = ":";
    for (const std::string& address : request.pinned_addresses) {
      entry += sep;
      // Addresses A and B give "+HOST:PORT:A,B". An IPv6 address needs the brackets because its
      // own colons would otherwise read as field separators.
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
      sep = ",";
    }
    curl_slist* next = api_.slist_append(resolve_list_, entry.c_str());
    if (next == nullptr) return std::unexpected(HttpError{HttpErrorKind::invalid_request, "out of memory"});
    resolve_list_ = next;
    set(CURLOPT_RESOLVE, resolve_list_);
  }

  // One flag covers all the options, so the message cannot say which was refused. A libcurl that
  // does not know CURLOPT_PROTOCOLS_STR, for instance, fails every request here.
  if (!ok) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, "libcurl rejected a request option"});
  }
  return {};
}

// libcurl calls this once per complete header line, including the status line and the blank line
// that ends a head. Returning anything but n would make it fail the transfer, so lines of no
// interest also return n.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  {
    std::lock_guard lock(t->mu_);
    if (t->head_done_) return n;  // trailers after the body
  }
  // A status line begins a new head, so whatever an earlier one left behind is dropped.
  if (line.starts_with("HTTP/")) {
    t->collecting_.clear();
    return n;
  }
  line = trim_blanks(line);
  if (line.empty()) {
    long code = 0;
    t->api_.easy_getinfo(t->slot_.easy, CURLINFO_RESPONSE_CODE, &code);
    // With a 103 followed by a 200, the blank line after the 103 only clears the list, and the one
    // after the 200 publishes the head.
    if (code >= 100 && code < 200) {
      t->collecting_.clear();  // an interim response; the real one follows
      return n;
    }
    std::lock_guard lock(t->mu_);
    t->publish_head_locked();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Splits at the first colon only: "X-Time: 10:30" is stored as "x-time" with the value "10:30".
  t->collecting_.push_back(
      Header{to_ascii_lower(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  return n;
}

// The caller must hold mu_. on_header(), on_write() and run() all call this, and the first call
// wins, so a published head is never replaced.
void Transfer::publish_head_locked() {
  if (head_done_) return;
  long code = 0;
  api_.easy_getinfo(slot_.easy, CURLINFO_RESPONSE_CODE, &code);
  // libcurl reports 0 when it has seen no status; the clamp keeps the narrowing to 16 bits from
  // wrapping.
  status_ = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
  headers_ = std::move(collecting_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  collecting_.clear();
  head_done_ = true;
  cv_.notify_all();
}

// Returning less than n makes libcurl end the transfer with a write error. run() looks at the stop
// and time-limit flags first, so the caller hears the real cause.
size_t Transfer::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->touch();
  {
    // Usually the blank line has already published the head and this does nothing; it makes sure
    // that no chunk is queued before wait_head() can return.
    std::lock_guard lock(t->mu_);
    t->publish_head_locked();
  }
  // Zero equals n here, so libcurl takes it as success, and no empty chunk enters the channel.
  if (n == 0) return 0;
  // Blocks while the reader is behind, up to the request's time limit;
  // cancel() closes the channel, which fails the send and so ends the
  // transfer.
  BodyItem item(std::string(data, n));
  if (t->deadline_ns_) {
    // With a deadline at 5000 ms, a chunk arriving at 4200 ms waits at most 800 ms for room. Once
    // nothing is left it counts as full without waiting.
    const std::int64_t left = *t->deadline_ns_ - steady_ns();
    const TrySendResult sent =
        left > 0 ? t->channel.send_for(std::move(item), std::chrono::nanoseconds(left)) : TrySendResult::full;
    // Full means that the time ran out. A send that failed otherwise, as after cancel(), ends the
    // transfer without being marked as overtime.
    if (sent == TrySendResult::full) t->overtime_ = true;
    if (sent != TrySendResult::sent) return 0;
  } else if (!t->channel.send(std::move(item))) {
    return 0;
  }
  // The send may have blocked for long on a slow reader. Without this second touch that wait would
  // look like a silent server and trip the stall limit.
  t->touch();
  return n;
}

// A non-zero return makes libcurl abort the transfer, which lets stop_ take effect even during a
// long multi_perform.
int Transfer::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop_.load()) return 1;
  // libcurl also calls this when nothing moves, so an unconditional touch would keep the stall
  // limit from ever firing. Counting sent bytes keeps a long upload alive while no response data
  // arrives.
  if (ulnow != t->last_up_ || dlnow != t->last_down_) {
    t->last_up_ = ulnow;
    t->last_down_ = dlnow;
    t->touch();
  }
  return 0;
}

long Transfer::connect_errno() const {
  long os_errno = 0;
  if (api_.easy_getinfo(slot_.easy, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) return 0;
  return os_errno;
}

// Queries the easy handle, so it must run before the slot is released. after_head decides the kind
// for codes not listed below: a receive error is body after the head and send before it.
HttpError Transfer::classify(CURLcode code, bool after_head) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(api_.easy_strerror(code));
  const long os_errno = code == CURLE_COULDNT_CONNECT ? connect_errno() : 0;
  if (os_errno != 0) {
    // libcurl's text names the address but not always the cause.
    const std::string cause = std::strerror(static_cast<int>(os_errno));
    // A refused connection gets " (Connection refused)" appended unless libcurl's own text already
    // contains it.
    if (detail.find(cause) == std::string::npos) detail += fmt::format(" ({})", cause);
  }
  HttpErrorKind kind = after_head ? HttpErrorKind::body : HttpErrorKind::send;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION: kind = HttpErrorKind::invalid_request; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      // Returns directly because only these two codes can set the unresolved and refused flags.
      return HttpError{HttpErrorKind::connect, std::move(detail), code == CURLE_COULDNT_RESOLVE_HOST,
                       os_errno == ECONNREFUSED};
    // A proxy name that does not resolve leaves unresolved false, since that flag speaks of the
    // request's own host.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_PROXY:
      kind = HttpErrorKind::connect;
      break;
    // The connect limit is the only time limit given to libcurl; run() enforces the stall and
    // total limits itself.
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::timeout;
      break;
    default:
      break;
  }
  return HttpError{kind, std::move(detail)};
}

// The worker's whole job: drive the transfer until it finishes, fails, stalls, overruns or is
// stopped, then report and clean up. On every path out of the loop it must publish a head or an
// error and close the channel, or the caller would block for good.
void Transfer::run() {
  const CurlApi& api = api_;
  api.multi_add_handle(slot_.multi, slot_.easy);
  {
    // No cancel is lost around this point. One that came earlier set stop_ before looking at
    // can_wake_, so the loop test sees it; a later one wakes multi_poll, even if the wake-up
    // arrives just before the poll begins.
    std::lock_guard lock(wake_mu_);
    can_wake_ = true;
  }
  bool done = false;
  bool stalled = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> multi_error;
  while (!stop_.load()) {
    int running = 0;
    // The callbacks run inside this call on this thread, so it can block for as long as on_write()
    // waits for the reader.
    if (CURLMcode mc = api.multi_perform(slot_.multi, &running); mc != CURLM_OK) {
      multi_error = HttpError{HttpErrorKind::send, api.multi_strerror(mc)};
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(slot_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_.easy) {
        done = true;
        // The result is copied at once because libcurl may invalidate the message at the next call
        // on the handles.
        result = msg->data.result;
      }
    }
    // Tested before the limits, so a transfer that has just finished is not turned into a
    // time-out.
    if (done) break;
    const std::int64_t now = steady_ns();
    if (deadline_ns_ && now >= *deadline_ns_) {
      overtime_ = true;
      break;
    }
    const std::int64_t idle = now - last_activity_ns_.load();
    if (idle >= stall_ns_) {
      stalled = true;
      break;
    }
    // With a stall limit of 5000 ms, 4300 ms idle and a deadline 200 ms away, the wait is the
    // smaller of 700 and 200 ms.
    std::int64_t left_ns = stall_ns_ - idle;
    if (deadline_ns_) left_ns = std::min(left_ns, *deadline_ns_ - now);
    // Rounding up, 200 ms to 201, avoids waking just short of the limit and spinning through
    // zero-length waits. The clamp below also caps each wait at one second.
    const std::int64_t left_ms = left_ns / 1'000'000 + 1;
    api.multi_poll(slot_.multi, nullptr, 0, static_cast<int>(std::clamp<std::int64_t>(left_ms, 1, 1000)), nullptr);
  }
  {
    // Waits for a cancel() that is inside multi_wakeup; after this none can touch the multi
    // handle.
    std::lock_guard lock(wake_mu_);
    can_wake_ = false;
  }
  // The detached easy handle keeps its response code and errno, so publishing and classify() can
  // still read them.
  api.multi_remove_handle(slot_.multi, slot_.easy);

  bool head_done = false;
  {
    std::lock_guard lock(mu_);
    if (done && result == CURLE_OK) publish_head_locked();  // a response without a body
    head_done = head_done_;
  }
  std::optional<HttpError> error;
  // The order is the priority of causes. A stop or an overrun also surfaces as a libcurl callback
  // or write error, so the flags must be asked before result.
  if (aborted.load()) {
    error = HttpError{HttpErrorKind::aborted, "request aborted"};
  } else if (stop_.load()) {
    error = HttpError{HttpErrorKind::aborted, "request cancelled"};
  } else if (overtime_) {
    error = HttpError{HttpErrorKind::timeout, fmt::format("the request took longer than {} ms", total_ms_)};
  } else if (stalled) {
    error = HttpError{HttpErrorKind::timeout,
                      fmt::format("no data received for {} ms", stall_ns_ / 1'000'000)};
  } else if (multi_error) {
    error = multi_error;
  } else if (result != CURLE_OK) {
    error = classify(result, head_done);
  }

  // Before the head, the error goes to wait_head(). After it, the error travels as the last item
  // in the channel, so the reader still gets the chunks queued ahead of it.
  if (!head_done) {
    std::lock_guard lock(mu_);
    head_error_ = error.value_or(HttpError{HttpErrorKind::send, "connection closed before a response arrived"});
    cv_.notify_all();
  } else if (error) {
    // May wait for the reader to make room; cancel() closes the channel and so ends that wait.
    channel.send(BodyItem(std::unexpected(*error)));
  }
  channel.close();
  // libcurl uses these lists without copying them, so they are freed only now that the handle is
  // detached.
  if (header_list_ != nullptr) {
    api.slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  if (resolve_list_ != nullptr) {
    api.slist_free_all(resolve_list_);
    resolve_list_ = nullptr;
  }
  // The last use of the handles: another request may take them immediately, so slot_ is emptied
  // right after.
  owner_->release(api, slot_);
  slot_ = Slot{};
}

// ---- proxy URLs ---------------------------------------------------------

std::expected<void, HttpError> validate_proxy_url(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, fmt::format("invalid proxy URL: {}", why)});
  };
  std::string_view rest = url;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = to_ascii_lower(rest.substr(0, sep));
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
      return fail("unsupported scheme");
    }
    rest.remove_prefix(sep + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    // Only slashes may follow the host: "proxy:80/" passes and "proxy:80/x" does not.
    if (rest.find_first_not_of('/', slash) != std::string_view::npos) return fail("unexpected path");
    rest = rest.substr(0, slash);
  }
  // Searching from the right keeps an @ inside the user info from being taken for the separator:
  // "a@b@proxy" leaves "proxy".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    port = host.substr(close + 1);
    // Drops both brackets: in "[ab]" close is 3, so two characters are taken from index 1.
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return fail("bad port");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("missing host");
  for (char c : host) {
    // Where char is signed, bytes from 128 up would be negative and fail the test for 32 and
    // below; as unsigned values they pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return fail("bad host");
    }
  }
  // A colon with nothing after it, as in "proxy:", is accepted like a missing port.
  if (!port.empty()) {
    // At most five digits reach std::stoul, so it can neither throw nor overflow; 99999 gets that
    // far and is refused by the range test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return fail("bad port");
    if (std::stoul(std::string(port)) > 65535) return fail("bad port");
  }
  return {};
}

// ---- client ---------------------------------------------------------------

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}

// Checks both proxies up front, so a bad one fails here and not at the first request. The loop
// goes over pointers to avoid copying the optionals.
std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
  for (const auto* proxy : {&options.http_proxy, &options.https_proxy}) {
    if (*proxy) {
      if (auto ok = validate_proxy_url(**proxy); !ok) return std::unexpected(ok.error());
    }
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  return HttpClient(std::move(shared));
}

// The reference stays valid while a copy of this client or one of its running transfers exists.
const ClientOptions& HttpClient::options() const { return shared_->options; }

// The scheme and abort checks come first, so a request that cannot run does not load libcurl. The
// slot belongs to this function until start(); after that run() returns it.
std::expected<Response, HttpError> HttpClient::send(Request request) const {
  if (!is_http_url(request.url)) {
    return std::unexpected(HttpError{HttpErrorKind::invalid_request, "URL scheme is not http or https"});
  }
  if (request.abort && request.abort->is_aborted()) {
    return std::unexpected(HttpError{HttpErrorKind::aborted, "request aborted"});
  }
  const CurlApi& api = curl_api();
  if (!api.ok) return std::unexpected(HttpError{HttpErrorKind::unavailable, api.error});
  std::optional<Slot> slot = shared_->acquire(api);
  if (!slot) return std::unexpected(HttpError{HttpErrorKind::unavailable, "could not create a libcurl handle"});

  const ClientOptions& options = shared_->options;
  auto transfer =
      std::make_shared<Transfer>(api, shared_, *slot, options.body_buffer_chunks,
                                 request.stall_timeout.value_or(options.stall_timeout), request.total_timeout);
  // run() will never start for this Transfer, so the slot has to be given back by hand.
  if (auto ok = transfer->configure(request, options); !ok) {
    shared_->release(api, *slot);
    return std::unexpected(ok.error());
  }
  if (request.abort) {
    // A shared_ptr in the callback would form a cycle, as the Transfer owns the registration. The
    // raw pointer requires that the registration is reset before the Transfer is destroyed.
    Transfer* raw = transfer.get();
    // Registered before start(): an abort in between only sets the flags, and run() then skips its
    // loop and reports the abort.
    transfer->abort_registration = request.abort->on_abort([raw] { raw->cancel(true); });
  }
  transfer->start();
  auto head = transfer->wait_head();
  if (!head) {
    // The worker publishes the error before it has closed the channel and released the slot, and
    // it still uses the Transfer for that.
    transfer->join();
    transfer->abort_registration.reset();
    return std::unexpected(head.error());
  }
  const std::uint16_t status = transfer->status();
  std::vector<Header> headers = transfer->take_headers();
  return Response(std::move(transfer), status, std::move(headers));
}

// ---- response -------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, std::vector<Header> headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

// The source is left with a null transfer_, so its destructor does nothing and its next_chunk()
// reports the end of the body.
Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)), status_(other.status_), headers_(std::move(other.headers_)) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The old transfer must be stopped and joined first; overwriting the pointer could destroy a
    // Transfer whose worker is still running.
    close();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() { close(); }

// Can be called repeatedly. The registration goes first so that no abort callback can reach the
// Transfer later; cancel() must precede join(), or a worker blocked on a full channel would never
// finish.
void Response::close() {
  if (!transfer_) return;
  transfer_->abort_registration.reset();
  transfer_->cancel(false);
  transfer_->join();
  transfer_.reset();
}

// The view points into headers_, so it is valid only until this Response is destroyed, moved from
// or assigned to.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers_) {
    if (eq_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, HttpError> Response::next_chunk() {
  if (!transfer_) return std::optional<std::string>();
  const HttpError aborted{HttpErrorKind::aborted, "request aborted"};
  // After an abort, chunks still waiting in the channel are not delivered.
  if (transfer_->aborted.load()) return std::unexpected(aborted);
  std::optional<BodyItem> item = transfer_->channel.recv();
  // Checked again because an abort closes the channel, and the empty result of recv() would
  // otherwise pass for a normal end of the body.
  if (transfer_->aborted.load()) return std::unexpected(aborted);
  if (!item) return std::optional<std::string>();
  if (!*item) return std::unexpected(item->error());
  return std::optional<std::string>(std::move(**item));
}

// An error discards what was gathered so far. The text grows with the body, without a size limit
// here.
std::expected<std::string, HttpError> Response::read_to_string() {
  std::string out;
  while (true) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return out;
    out += **chunk;
  }
}

}  // namespace support::http
