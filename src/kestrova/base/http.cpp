#include "kestrova/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "kestrova/base/dynlib.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl drags in some thirty libraries (TLS, Kerberos, LDAP, IDN, ...) and
// loading them costs every process start far more than the rest of the
// program; most runs never make a request. So it is loaded on the first one.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  std::string unavailable;  // why the library cannot be used; empty when it can
};

static_assert(std::is_same_v<decltype(CurlApi::easy_setopt), CURLcode (*)(CURL*, CURLoption, ...)>);
static_assert(std::is_same_v<decltype(CurlApi::easy_getinfo), CURLcode (*)(CURL*, CURLINFO, ...)>);

CurlApi load_curl_from(const char* library) {
  dynlib::Library lib(library);
  CurlApi api;
  lib.resolve(api.global_init, "curl_global_init");
  lib.resolve(api.easy_init, "curl_easy_init");
  lib.resolve(api.easy_cleanup, "curl_easy_cleanup");
  lib.resolve(api.easy_setopt, "curl_easy_setopt");
  lib.resolve(api.easy_getinfo, "curl_easy_getinfo");
  lib.resolve(api.easy_strerror, "curl_easy_strerror");
  lib.resolve(api.slist_append, "curl_slist_append");
  lib.resolve(api.slist_free_all, "curl_slist_free_all");
  lib.resolve(api.url, "curl_url");
  lib.resolve(api.url_cleanup, "curl_url_cleanup");
  lib.resolve(api.url_set, "curl_url_set");
  lib.resolve(api.url_get, "curl_url_get");
  lib.resolve(api.free, "curl_free");
  lib.resolve(api.multi_init, "curl_multi_init");
  lib.resolve(api.multi_cleanup, "curl_multi_cleanup");
  lib.resolve(api.multi_add_handle, "curl_multi_add_handle");
  lib.resolve(api.multi_remove_handle, "curl_multi_remove_handle");
  lib.resolve(api.multi_perform, "curl_multi_perform");
  lib.resolve(api.multi_poll, "curl_multi_poll");
  lib.resolve(api.multi_info_read, "curl_multi_info_read");
  lib.resolve(api.multi_strerror, "curl_multi_strerror");
  if (!lib.error().empty()) {
    lib.close_if_unusable();
    CurlApi none;
    none.unavailable = "libcurl is not available: " + lib.error();
    return none;
  }
  // The library stays loaded for the life of the process: curl keeps global
  // state (TLS back end, resolver) that must not be unmapped under it.
  return api;
}

// The functions of the loaded library; usable once init_curl_once() returned.
CurlApi& curl() noexcept {
  static CurlApi api;
  return api;
}

// Loads the library on the first request (a failure is kept: every later
// request fails the same way) and initialises it once.
void init_curl_once() {
  static std::once_flag loaded;
  std::call_once(loaded, [] { curl() = load_curl_from("libcurl.so.4"); });
  const CurlApi& api = curl();
  if (!api.unavailable.empty()) throw TransportError(api.unavailable);
  static std::once_flag initialised;
  std::call_once(initialised, [&api] {
    CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw TransportError(std::string("curl: ") + api.easy_strerror(rc));
  });
}

bool holds_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header line would let a value end the header and start another (or the
// body), so anything that could break the line is refused before sending.
void check_headers(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || holds_line_break_or_nul(name) || name.find(':') != std::string::npos) {
      throw InvalidArgument("invalid HTTP header name " + text::repr(name) +
                            ": it must be non-empty, without ':', CR, LF or NUL");
    }
    if (holds_line_break_or_nul(value)) {
      throw InvalidArgument("invalid value for HTTP header " + text::repr(name) +
                            ": CR, LF and NUL are not allowed");
    }
  }
  if (request.method.empty() || holds_line_break_or_nul(request.method) ||
      request.method.find_first_of(" \t") != std::string::npos) {
    throw InvalidArgument("invalid HTTP method " + text::repr(request.method));
  }
}

// Credentials must never travel to wherever a redirect points, so a request
// that carries one does not follow redirects whatever it asked for.
bool carries_credential(const Request& request) {
  static constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization",
                                                            "Cookie", "X-Api-Key", "Api-Key"};
  for (const auto& header : request.headers) {
    for (std::string_view name : kCredentialHeaders) {
      if (equals_ignoring_case(header.first, name)) return true;
    }
  }
  // user:password@ in the address.
  std::size_t scheme = request.url.find("://");
  if (scheme == std::string::npos) return false;
  std::size_t authority_end = request.url.find_first_of("/?#", scheme + 3);
  std::string_view authority =
      std::string_view(request.url)
          .substr(scheme + 3, authority_end == std::string::npos ? std::string::npos
                                                                 : authority_end - scheme - 3);
  return authority.find('@') != std::string_view::npos;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// State shared with curl's callbacks during one transfer.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  std::chrono::milliseconds timeout{0};
  Clock::time_point last_activity = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();  // the whole request's
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool too_large = false;
  bool cut_body = false;
  bool stalled = false;
  bool connected = false;
  bool skip_error_body = false;
  bool error_body_skipped = false;
  long status_seen = 0;  // from the latest status line

  void touch() { last_activity = Clock::now(); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  if (t->skip_error_body && (t->status_seen < 200 || t->status_seen > 299)) {
    t->error_body_skipped = true;
    return 0;
  }
  if (t->response.body.size() + n > t->max_body) {
    if (t->cut_body) t->response.body.append(data, t->max_body - t->response.body.size());
    t->too_large = true;
    return 0;  // anything short of `n` makes curl stop with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue or a followed redirect) starts over.
    t->response.headers.clear();
    std::size_t blank = line.find(' ');
    t->status_seen = blank == std::string_view::npos
                         ? 0
                         : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation belongs to the previous header.
    if (!t->response.headers.empty()) {
      std::string_view more = trim_blanks(line);
      if (!more.empty()) {
        t->response.headers.back().second += ' ';
        t->response.headers.back().second.append(more);
      }
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line ending the headers
  t->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

// Bytes moving either way (the request body going out counts) end a wait.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->touch();
  }
  return 0;
}

// Called once the connection is up: the wait for the reply starts here, not
// at the beginning of the connect, which has its own time-out.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->touch();
  return CURL_PREREQFUNC_OK;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};

// Keeps the transfer's handle on the multi handle for one transfer.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    CURLMcode rc = curl().multi_add_handle(multi_, easy_);
    if (rc != CURLM_OK) throw TransportError(std::string("curl: ") + curl().multi_strerror(rc));
  }
  ~Attached() { curl().multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// The end of the current wait: the stall bound, or the whole request's bound
// when that comes first.
Clock::time_point wait_end(const Transfer& t) {
  return std::min(t.last_activity + t.timeout, t.deadline);
}

bool wait_ran_out(const Transfer& t) {
  return Clock::now() >= wait_end(t);
}

// Runs the transfer with a deadline for every wait: a stall is a wait of
// `timeout` without a byte moving either way. curl's own low-speed check works
// in whole seconds, and its progress function runs only about once a second
// while nothing moves (later still on a busy machine), so the deadline is kept
// here, around each poll. It is checked before curl takes in what arrived, so
// a reply that comes after the time-out is a time-out, however late this
// thread wakes up.
CURLcode run_transfer(CURL* h, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!multi) throw TransportError("curl: could not create a handle");
  Attached attached(multi.get(), h);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw TransportError(std::string("curl: ") + curl().multi_strerror(mc));
    if (running == 0) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_end(t) - Clock::now());
    if (left.count() <= 0) {
      t.stalled = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), kMaxTimeout.count()));
    mc = curl().multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw TransportError(std::string("curl: ") + curl().multi_strerror(mc));
    if (wait_ran_out(t)) {
      t.stalled = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
  }
  return CURLE_OK;
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl().easy_setopt(h, option, value);
  if (rc != CURLE_OK) throw TransportError(std::string("curl: ") + curl().easy_strerror(rc));
}

curl_slist* build_header_list(const Request& request) {
  std::unique_ptr<curl_slist, CurlDeleter> list;
  bool has_expect = false;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw TransportError("curl: out of memory");
    (void)list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    if (equals_ignoring_case(name, "Expect")) has_expect = true;
    // "Name:" alone would make curl drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip for large bodies: servers we talk to
  // answer directly, and the extra wait would count against the time-out.
  if (!has_expect && request.body) add("Expect:");
  return list.release();
}

void set_method_and_body(CURL* h, const Request& request) {
  if (request.body) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(h, CURLOPT_POSTFIELDS, "");
  } else {
    set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

[[noreturn]] void raise_failure(CURLcode rc, const Transfer& t, const char* error_buffer,
                                const Request& request) {
  if (t.too_large) {
    throw BodyTooLargeError("response body larger than " + std::to_string(request.max_body) +
                            " bytes");
  }
  // A connection that never came up is a transport failure, whatever the
  // reason; only a peer that stops answering once connected is a time-out.
  if (!t.connected && (t.stalled || rc == CURLE_OPERATION_TIMEDOUT)) {
    throw TransportError("connection timed out");
  }
  if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("timed out");
  // libcurl's own description names the cause, and the code's general text
  // ("Couldn't resolve host name" for "Could not resolve host: x") says it
  // again, sometimes inside the description itself: the cause once.
  const std::string general = curl().easy_strerror(rc);
  std::string message = error_buffer;
  if (message.ends_with(": " + general)) message.resize(message.size() - general.size() - 2);
  throw TransportError(message.empty() ? general : message);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

Response perform(const Request& request) {
  check_headers(request);
  init_curl_once();

  std::unique_ptr<CURL, CurlDeleter> handle(curl().easy_init());
  if (!handle) throw TransportError("curl: could not create a handle");
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, CurlDeleter> header_list(build_header_list(request));

  Transfer t;
  t.max_body = request.max_body;
  t.skip_error_body = request.skip_error_body;
  t.cut_body = request.cut_body;
  t.timeout = std::min(request.timeout, kMaxTimeout);
  char error_buffer[CURL_ERROR_SIZE] = {};

  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // A name lookup runs on curl's resolver thread, which cannot be stopped: by
  // default the clean-up after a time-out waits for it (the system
  // resolver's own 10-20 s); this leaves it to end on its own. Older curl
  // without the option keeps waiting.
  (void)curl().easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  if (request.follow_redirects && !carries_credential(request)) {
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, 10L);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  } else {
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.ignore_proxy) set(h, CURLOPT_NOPROXY, "*");
  if (header_list) set(h, CURLOPT_HTTPHEADER, header_list.get());
  set_method_and_body(h, request);

  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &t);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &t);
  set(h, CURLOPT_NOPROGRESS, 0L);
  set(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(h, CURLOPT_XFERINFODATA, &t);
  set(h, CURLOPT_PREREQFUNCTION, on_connected);
  set(h, CURLOPT_PREREQDATA, &t);

  t.touch();
  if (request.total_timeout) {
    t.deadline = Clock::now() + std::min(*request.total_timeout, kMaxTimeout);
  }
  CURLcode rc = run_transfer(h, t);
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // An error reply says what went wrong by its status; a large body must not
  // hide that, so it comes back cut at the cap instead of failing.
  bool error_status = t.response.status < 200 || t.response.status > 299;
  bool kept_status =
      (t.too_large || t.error_body_skipped) && error_status && t.response.status != 0;
  if (t.too_large && t.cut_body && !error_status) kept_status = true;
  if (rc != CURLE_OK && !kept_status) {
    raise_failure(rc, t, error_buffer, request);
  }
  return std::move(t.response);
}

std::chrono::milliseconds timeout_from_seconds(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (!(ms >= 1)) return std::chrono::milliseconds(1);  // NaN fails this test too
  if (ms >= static_cast<double>(kMaxTimeout.count())) return kMaxTimeout;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

Request service_request(std::string method, std::string url, double timeout_seconds,
                        std::size_t max_body) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout_from_seconds(timeout_seconds);
  request.max_body = max_body;
  request.follow_redirects = false;
  request.skip_error_body = true;
  return request;
}

UrlParts parse_url(const std::string& url) {
  init_curl_once();
  std::unique_ptr<CURLU, decltype(curl().url_cleanup)> handle(curl().url(), curl().url_cleanup);
  if (!handle) throw TransportError("curl: out of memory");
  CURLUcode rc = curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return UrlParts{};  // a scheme without a host is no address
  if (rc != CURLUE_OK) throw InvalidArgument("Invalid URL " + text::repr(url));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl().url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string copy(value);
    curl().free(value);
    return copy;
  };
  UrlParts parts;
  parts.scheme = part(CURLUPART_SCHEME).value_or("");
  parts.host = part(CURLUPART_HOST).value_or("");
  parts.user = part(CURLUPART_USER);
  parts.port = part(CURLUPART_PORT);
  parts.path = part(CURLUPART_PATH).value_or("");
  return parts;
}

namespace detail {

std::optional<std::string> curl_unavailable_reason(const char* library) {
  CurlApi api = load_curl_from(library);
  if (api.unavailable.empty()) return std::nullopt;
  return api.unavailable;
}

}  // namespace detail

}  // namespace kestrova::http
