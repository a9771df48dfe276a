#include <gio/gio.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/polkit_consent.hpp"
#include "platform/thread.hpp"

namespace korvenhale::platform {

namespace polkit {

namespace {

constexpr const char* kBusName = "org.freedesktop.PolicyKit1";
constexpr const char* kObjectPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kErrorPrefix = "org.freedesktop.PolicyKit1.Error.";
constexpr guint32 kAllowUserInteraction = 1;
// A bus that takes the connection but never answers must not hold a check for ever.
constexpr guint kConnectTimeoutSeconds = 25;

// GDBus delivers replies to the main context of the thread that made the call. The
// program's own threads either run GTK's loop or asio's, so polkit gets a GLib loop of
// its own on a thread that lives as long as the process.
class GlibThread {
 public:
  static GlibThread& instance() {
    static GlibThread* thread = new GlibThread();  // never destroyed: replies may come late
    return *thread;
  }

  // The task list has a lock of its own, besides GLib's, so that tools that watch
  // threads (ThreadSanitizer) see the hand-over.
  void invoke(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &GlibThread::run_tasks, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  GlibThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      set_current_thread_name("consent-glib");
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  static gboolean run_tasks(gpointer data) {
    auto* self = static_cast<GlibThread*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(self->mutex_);
      tasks.swap(self->tasks_);
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  GMainContext* context_;
};

struct Authorization {
  bool authorized = false;
  bool challenge = false;
};

using Outcome = std::expected<Authorization, std::string>;

// One CheckAuthorization on a private connection of its own: the subject is this
// connection's unique name, which polkit resolves to our process and user itself, so
// nothing we send can name someone else. The connection lives until the answer is in.
class Check {
 public:
  static void start(const Settings& settings, bool interactive, std::function<void(Outcome)> done) {
    auto* check = new Check(settings, interactive, std::move(done));
    GlibThread::instance().invoke([check] { check->connect(); });
  }

 private:
  Check(Settings settings, bool interactive, std::function<void(Outcome)> done)
      : settings_(std::move(settings)), interactive_(interactive), done_(std::move(done)) {}

  ~Check() {
    if (connect_timer_) {
      g_source_destroy(connect_timer_);
      g_source_unref(connect_timer_);
    }
    if (cancellable_) g_object_unref(cancellable_);
    if (connection_) {
      g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  void connect() {
    cancellable_ = g_cancellable_new();
    connect_timer_ = g_timeout_source_new_seconds(kConnectTimeoutSeconds);
    g_source_set_callback(
        connect_timer_,
        [](gpointer cancellable) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(connect_timer_, g_main_context_get_thread_default());
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(settings_.bus_address.c_str(), flags, nullptr, cancellable_, &Check::connected,
                                      this);
  }

  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* check = static_cast<Check*>(data);
    g_source_destroy(check->connect_timer_);
    GError* error = nullptr;
    check->connection_ = g_dbus_connection_new_for_address_finish(result, &error);
    if (!check->connection_) return check->finish(std::unexpected(take_error_text(error)));
    check->call();
  }

  void call() {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(connection_)));
    // No details: polkit refuses them from an unprivileged caller (see the header).
    GVariant* parameters = g_variant_new("((sa{sv})s@a{ss}us)", "system-bus-name", &subject, settings_.action_id.c_str(),
                                         g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
                                         interactive_ ? kAllowUserInteraction : 0u, "");
    // A verification waits for the person as long as the dialog is open; the plain check
    // keeps D-Bus's default limit.
    int timeout = interactive_ ? G_MAXINT : -1;
    g_dbus_connection_call(connection_, kBusName, kObjectPath, kInterface, "CheckAuthorization", parameters,
                           G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &Check::answered,
                           this);
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* check = static_cast<Check*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) return check->finish(std::unexpected(take_error_text(error)));
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
    g_variant_unref(reply);
    check->finish(Authorization{authorized != FALSE, challenge != FALSE});
  }

  void finish(Outcome outcome) {
    auto done = std::move(done_);
    delete this;
    done(std::move(outcome));
  }

  static std::string take_error_text(GError* error) {
    std::string text = error_text(error);
    g_error_free(error);
    return text;
  }

  Settings settings_;
  bool interactive_;
  std::function<void(Outcome)> done_;
  GCancellable* cancellable_ = nullptr;
  GSource* connect_timer_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

class PolkitVerifier final : public ConsentVerifier {
 public:
  explicit PolkitVerifier(Settings settings) : settings_(std::move(settings)) {}

  void check_availability(std::function<void(Result<bool>)> done) override {
    Check::start(settings_, false, [done = std::move(done)](Outcome outcome) {
      if (!outcome) return done(std::unexpected(outcome.error()));
      done(outcome->authorized || outcome->challenge);
    });
  }

  // The message stays unused: polkit shows the action's own (see the header).
  void request_verification(std::string, std::function<void(Result<bool>)> done) override {
    // Not authorized covers the user dismissing the dialog and no agent being there.
    Check::start(settings_, true, [done = std::move(done)](Outcome outcome) {
      if (!outcome) return done(std::unexpected(outcome.error()));
      done(outcome->authorized);
    });
  }

 private:
  Settings settings_;
};

std::uint32_t polkit_error_number(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"Failed", "Cancelled", "NotSupported", "NotAuthorized",
                                                             "CancellationIdNotUnique"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<std::uint32_t>(i);
  }
  return 0xFFFF;
}

}  // namespace

std::shared_ptr<ConsentVerifier> make_verifier(Settings settings) {
  return std::make_shared<PolkitVerifier>(std::move(settings));
}

std::uint32_t error_code(const GError* error) {
  std::uint32_t facility = 0x7FF;
  std::uint32_t number = static_cast<std::uint32_t>(error->code);
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string_view remote(name);
    if (remote.starts_with(kErrorPrefix)) {
      facility = 3;
      number = polkit_error_number(remote.substr(std::strlen(kErrorPrefix)));
    }
    g_free(name);
  }
  if (facility == 0x7FF) {
    if (error->domain == G_IO_ERROR) facility = 1;
    else if (error->domain == G_DBUS_ERROR) facility = 2;
  }
  return 0x80000000u | (facility << 16) | (number & 0xFFFFu);
}

std::string error_text(const GError* error) {
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string description = copy->message ? copy->message : "";
  g_error_free(copy);
  return consent_error_text(description, error_code(error));
}

}  // namespace polkit

std::shared_ptr<ConsentVerifier> make_desktop_consent_verifier() { return polkit::make_verifier(); }

}  // namespace korvenhale::platform
