/*
 * Wraps GObject references and GLib allocations in owners that release each one once. GRef holds a
 * GObject reference: copies add a reference, moves take it over and destruction drops it, while
 * the private raw constructor makes callers choose adopt or retain. The unique_ptr aliases free
 * GError, GBytes, GUri and g_malloc memory with their GLib release functions.
 */
#pragma once
// Ownership of GObject references and GLib allocations.

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace tavelo::shell {

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GRef adopt(T* object) { return GRef(object); }
  // Adds a reference of its own.
  static GRef retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GRef(object);
  }
  GRef(const GRef& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Taking the argument by value makes this one operator serve copy and move assignment; the old
  // reference leaves with `other` and is dropped by its destructor.
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Swaps with an empty temporary, whose destructor drops the old reference.
  void reset() { GRef().swap_with(*this); }

 private:
  explicit GRef(T* object) : object_(object) {}
  void swap_with(GRef& other) { std::swap(object_, other.object_); }
  T* object_ = nullptr;
};

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

inline std::string error_text(const GError* error, std::string_view fallback = "unknown error") {
  return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                       : std::string(fallback);
}

}  // namespace tavelo::shell
