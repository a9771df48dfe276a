#pragma once
// Owning handles for GLib and GObject values: one reference, released on destruction.
#include <memory>
#include <string>
#include <utility>

#include <gio/gio.h>
#include <glib-object.h>

namespace korvenhale::shell::gtk {

// One strong reference to a GObject. `adopt` takes a reference the caller already owns
// (a constructor's result, a "transfer full" return); `retain` adds one of its own.
template <class T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* object) { return Ref(object); }
  static Ref retain(T* object) {
    if (object) g_object_ref(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) g_object_unref(object_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference away (to a "transfer full" argument).
  T* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Receives a GError from a call (`&out.slot`), then owns it.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's text; a D-Bus error loses its remote error name first.
  std::string message() const {
    if (!error_ || !error_->message) return "unknown error";
    g_dbus_error_strip_remote_error(error_);
    return error_->message;
  }
  bool matches(GQuark domain, int code) const { return error_ && g_error_matches(error_, domain, code); }

 private:
  GError* error_ = nullptr;
};

}  // namespace korvenhale::shell::gtk
