#include "net/transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include "net/redact.hpp"
#include "net/url.hpp"

namespace tavelo::net::detail {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// curl_global_init must run once before the first handle, and not concurrently with itself.
CURLcode global_init() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// Header values may hold visible characters, spaces and tabs, never line breaks or NUL.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// type "/" subtype, then optional parameters, e.g. "audio/wav" or "text/plain; charset=utf-8".
bool is_media_type(std::string_view s) {
  if (!is_field_value(s)) return false;
  auto semi = s.find(';');
  auto essence = s.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  return is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return equals_ignore_case(h.name, name); });
}

HttpError request_error(const Request& request, std::string_view what) {
  return {HttpError::Kind::Request, fmt::format("error building request for url ({}): {}",
                                                url_for_display(request.url), what)};
}

struct TransferState {
  TransferHooks* hooks;
  CURL* easy;
  bool status_reported = false;
  std::optional<std::string> stop_reason;
};

size_t header_block(TransferState& state, char* data, size_t length);
size_t body_piece(TransferState& state, char* data, size_t length);

// Exceptions must not unwind through libcurl's C code: a failing hook stops the transfer.
template <typename F>
size_t guarded(TransferState& state, F callback) {
  try {
    return callback();
  } catch (const std::exception& e) {
    state.stop_reason = e.what();
  } catch (...) {
    state.stop_reason = "the transfer's reader failed";
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  return guarded(state, [&]() -> size_t { return header_block(state, data, size * count); });
}

size_t header_block(TransferState& state, char* data, size_t length) {
  std::string_view line(data, length);
  if (state.status_reported || (line != "\r\n" && line != "\n")) return length;
  // The end of a header block. Interim replies (100 Continue and the like) come before the final
  // one; only the final block carries the status that the caller sees.
  long code = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200 && code != 101) return length;
  state.status_reported = true;
  if (state.hooks->on_status) state.hooks->on_status(static_cast<int>(code));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  return guarded(state, [&]() -> size_t { return body_piece(state, data, size * count); });
}

size_t body_piece(TransferState& state, char* data, size_t length) {
  if (length == 0) return 0;
  if (!state.status_reported) {
    // A body without a header block cannot happen with HTTP/1.1 or later; report what curl has.
    long code = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
    state.status_reported = true;
    if (state.hooks->on_status) state.hooks->on_status(static_cast<int>(code));
  }
  if (state.hooks->on_chunk) {
    if (auto reason = state.hooks->on_chunk(std::string_view(data, length))) {
      state.stop_reason = std::move(reason);
      return 0;  // makes curl stop with a write error
    }
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<TransferState*>(user);
  return (state.hooks->abandoned && state.hooks->abandoned()) ? 1 : 0;
}

std::string header_line(const Header& h) {
  // "Name:" would remove the header; "Name;" is curl's way to send it with an empty value.
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

}  // namespace

std::optional<HttpError> validate(const Request& request) {
  if (!is_token(request.method)) return request_error(request, "invalid HTTP method");
  for (const auto& h : request.headers) {
    // Neither names nor values are quoted: a value may be a credential.
    if (!is_token(h.name)) return request_error(request, "invalid header name");
    if (!is_field_value(h.value)) {
      return request_error(request, fmt::format("invalid value for header `{}`", h.name));
    }
  }
  if (request.body && request.form) {
    return request_error(request, "a request has either a body or a multipart form");
  }
  if (request.body && !is_media_type(request.body->content_type)) {
    return request_error(request,
                         fmt::format("invalid content type \"{}\"", request.body->content_type));
  }
  if (request.form) {
    for (const auto& part : *request.form) {
      if (part.content_type && !is_media_type(*part.content_type)) {
        return request_error(request,
                             fmt::format("invalid content type \"{}\"", *part.content_type));
      }
      if (!is_field_value(part.name) || (part.file_name && !is_field_value(*part.file_name))) {
        return request_error(request, "invalid name or file name of a form part");
      }
    }
  }
  return std::nullopt;
}

EasyHandle::EasyHandle() = default;
EasyHandle::~EasyHandle() {
  if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
}
EasyHandle::EasyHandle(EasyHandle&& other) noexcept : curl(std::exchange(other.curl, nullptr)) {}
EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (curl != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl));
    curl = std::exchange(other.curl, nullptr);
  }
  return *this;
}

namespace {
std::mutex handle_failure_mutex;
std::optional<std::string> handle_failure;
}  // namespace

void set_handle_failure_for_testing(std::optional<std::string> reason) {
  std::lock_guard lock(handle_failure_mutex);
  handle_failure = std::move(reason);
}

std::expected<EasyHandle, HttpError> make_handle() {
  {
    std::lock_guard lock(handle_failure_mutex);
    if (handle_failure) return std::unexpected(HttpError{HttpError::Kind::Client, *handle_failure});
  }
  if (CURLcode init = global_init(); init != CURLE_OK) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client,
                  fmt::format("error building HTTP client: {}", curl_easy_strerror(init))});
  }
  EasyHandle handle;
  handle.curl = curl_easy_init();
  if (handle.curl == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Client,
                                     "error building HTTP client: could not create a handle"});
  }
  return handle;
}

std::expected<void, HttpError> perform(const Request& request, TransferHooks& hooks,
                                       EasyHandle handle) {
  if (auto invalid = validate(request)) return std::unexpected(*invalid);
  if (handle.curl == nullptr) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client, "error building HTTP client: no handle"});
  }
  Easy easy(static_cast<CURL*>(std::exchange(handle.curl, nullptr)));
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferState state{&hooks, h};

  // Options that a user's environment must not change: checked TLS, no redirects, HTTP only.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The proxy tunnel's own reply must not be taken for the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout) {
    // 0 would mean "no time-out" to curl.
    long ms = static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(request.timeout->count(), 1, LONG_MAX));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  HeaderList headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool ok = true;
  for (const auto& header : request.headers) ok = ok && append(header_line(header));
  // No "Expect: 100-continue" round trip before larger bodies.
  ok = ok && append("Expect:");

  Mime mime;
  const std::string& method = request.method;
  if (request.form) {
    mime.reset(curl_mime_init(h));
    ok = ok && mime != nullptr;
    for (const auto& part : *request.form) {
      if (!ok) break;
      curl_mimepart* p = curl_mime_addpart(mime.get());
      ok = p != nullptr && curl_mime_name(p, part.name.c_str()) == CURLE_OK &&
           curl_mime_data(p, part.data.data(), part.data.size()) == CURLE_OK &&
           (!part.file_name || curl_mime_filename(p, part.file_name->c_str()) == CURLE_OK) &&
           (!part.content_type || curl_mime_type(p, part.content_type->c_str()) == CURLE_OK);
    }
    if (ok) curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    if (!has_header(request, "Content-Type")) {
      ok = ok && append("Content-Type: " + request.body->content_type);
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->bytes.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->bytes.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // An empty POST; curl would otherwise label it as a url-encoded form.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (!has_header(request, "Content-Type")) ok = ok && append("Content-Type:");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client, "error building HTTP client: out of memory"});
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);

  if (code == CURLE_OK) {
    if (!state.status_reported) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      state.status_reported = true;
      if (hooks.on_status) hooks.on_status(static_cast<int>(status));
    }
    return {};
  }

  std::string cause;
  if (code == CURLE_WRITE_ERROR && state.stop_reason) {
    cause = *state.stop_reason;
  } else if (code == CURLE_OPERATION_TIMEDOUT && request.timeout) {
    cause = fmt::format("operation timed out after {} ms", request.timeout->count());
  } else if (error_buffer[0] != '\0') {
    cause = error_buffer;
  } else {
    cause = curl_easy_strerror(code);
  }
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  for (const auto& header : request.headers) {
    if (!equals_ignore_case(header.name, "Authorization")) continue;
    // The credential is what follows the scheme ("Bearer <token>"); the whole value contains it.
    auto space = header.value.find(' ');
    redact(cause, space == std::string::npos ? std::string_view(header.value)
                                             : std::string_view(header.value).substr(space + 1));
  }

  if (state.status_reported) {
    return std::unexpected(
        HttpError{HttpError::Kind::Read, fmt::format("error reading response body: {}", cause)});
  }
  return std::unexpected(HttpError{
      HttpError::Kind::Send,
      fmt::format("error sending request for url ({}): {}", url_for_display(request.url), cause)});
}

}  // namespace tavelo::net::detail
