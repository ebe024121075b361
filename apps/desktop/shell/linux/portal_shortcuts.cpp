#include "shell/linux/portal_shortcuts.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <utility>

namespace tavelo::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may show the user a dialog for the combinations.
constexpr auto kRequestLimit = std::chrono::minutes(3);
// A portal that runs answers a property at once; a hung one must not hold start-up long.
constexpr int kVersionLimitMs = 5000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("tavelo{}", ++counter);
}

// The path of the Request object the portal makes for a call with this handle token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  return fmt::format("{}/request/{}/{}", kPath, sender, token);
}

// Calls a portal method that answers through a Request, and waits for its Response on a main
// context of its own, so the caller's context runs nothing meanwhile.
Result<VariantPtr> request(GDBusConnection* bus, const char* method, GVariant* parameters,
                           const std::string& token) {
  struct Answer {
    bool done = false;
    guint32 response = 2;
    VariantPtr results;
  } answer;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const std::string path = request_path(bus, token);
  // From the portal's name alone: GDBus follows its owner, so another connection on the bus
  // cannot answer in the desktop's place.
  const guint watch = g_dbus_connection_signal_subscribe(
      bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &a->response, &results);
        a->results.reset(results);
        a->done = true;
      },
      &answer, nullptr);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, kPortal, kPath, kInterface, method, parameters,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                               nullptr, &raw));
  const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
  while (reply && !answer.done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
  }
  g_dbus_connection_signal_unsubscribe(bus, watch);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!reply) {
    ErrorPtr error(raw);
    return std::unexpected(std::string(error ? error->message : "the portal did not answer"));
  }
  if (!answer.done) {
    return std::unexpected(fmt::format("the portal's {} got no answer within {} s", method,
                                       std::chrono::seconds(kRequestLimit).count()));
  }
  if (answer.response == 1) return std::unexpected(fmt::format("{} was cancelled", method));
  if (answer.response != 0) return std::unexpected(fmt::format("{} failed", method));
  return std::move(answer.results);
}

}  // namespace

std::optional<std::string> portal_trigger(std::string_view code) {
  static const std::map<std::string_view, std::string_view> named{
      {"Enter", "Return"},   {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"ArrowUp", "Up"},
      {"ArrowDown", "Down"}, {"Space", "space"},    {"Tab", "Tab"},          {"Escape", "Escape"}};
  if (auto it = named.find(code); it != named.end()) return fmt::format("CTRL+{}", it->second);
  if (code.size() == 4 && code.starts_with("Key") &&
      std::isupper(static_cast<unsigned char>(code[3]))) {
    return fmt::format("CTRL+{}",
                       static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  }
  if (code.size() == 6 && code.starts_with("Digit") &&
      std::isdigit(static_cast<unsigned char>(code[5]))) {
    return fmt::format("CTRL+{}", code[5]);
  }
  return std::nullopt;
}

struct PortalShortcuts::Impl {
  GDBusConnection* bus = nullptr;
  std::string session;
  std::map<std::string, Handler, std::less<>> handlers;  // by shortcut id (the key's code)
  std::set<std::string, std::less<>> held;               // pressed and not yet released
  guint activated = 0;
  guint deactivated = 0;

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
    if (self->session != session) return;
    auto it = self->handlers.find(std::string_view(id));
    if (it == self->handlers.end()) return;
    // One press however long held, and a release only after a press.
    if (std::string_view(member) == "Activated") {
      if (!self->held.insert(id).second) return;
      it->second(KeyState::Pressed);
    } else {
      if (self->held.erase(id) == 0) return;
      it->second(KeyState::Released);
    }
  }

  ~Impl() {
    if (bus == nullptr) return;
    if (activated != 0) g_dbus_connection_signal_unsubscribe(bus, activated);
    if (deactivated != 0) g_dbus_connection_signal_unsubscribe(bus, deactivated);
    if (!session.empty()) {
      g_dbus_connection_call(bus, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                             nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(bus);
  }
};

std::optional<std::uint32_t> PortalShortcuts::version() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (bus == nullptr) {
    ErrorPtr error(raw);
    return std::nullopt;
  }
  // Only a portal that already runs is asked: one started from here would keep the session's
  // portal name for the rest of the session, also where it cannot bind shortcuts.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kVersionLimitMs, nullptr, &raw));
  g_object_unref(bus);
  if (!reply) {
    ErrorPtr error(raw);
    return std::nullopt;
  }
  VariantPtr value(g_variant_get_child_value(reply.get(), 0));
  VariantPtr inner(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(inner.get());
}

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::bind(
    std::vector<Shortcut> shortcuts, std::vector<Result<void>>& outcomes) {
  outcomes.clear();
  auto impl = std::make_unique<Impl>();
  GError* raw = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (impl->bus == nullptr) {
    ErrorPtr error(raw);
    return std::unexpected(std::string(error ? error->message : "no session bus"));
  }

  // On the caller's main context, as the X grabs deliver theirs; only the portal's own presses,
  // or any program on the bus could press the combinations for the user. Subscribed before the
  // session is asked for: the bus adds the match and GDBus learns the portal's owner
  // asynchronously, and only the calls below, which the bus takes after them, make sure both are
  // in place before the first press can come.
  for (const char* member : {"Activated", "Deactivated"}) {
    const guint id = g_dbus_connection_signal_subscribe(impl->bus, kPortal, kInterface, member,
                                                        kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        Impl::on_signal, impl.get(), nullptr);
    (std::string_view(member) == "Activated" ? impl->activated : impl->deactivated) = id;
  }

  // Every known combination in one request; codes this layer cannot name fail on their own.
  std::vector<std::optional<std::string>> unknown(shortcuts.size());
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    const auto trigger = portal_trigger(shortcuts[i].code);
    if (!trigger || impl->handlers.contains(shortcuts[i].code)) {
      unknown[i] =
          trigger ? fmt::format("the combination of {} is already registered", shortcuts[i].code)
                  : fmt::format("unknown key code \"{}\"", shortcuts[i].code);
      continue;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(shortcuts[i].description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(trigger->c_str()));
    g_variant_builder_add(&list, "(sa{sv})", shortcuts[i].code.c_str(), &properties);
    impl->handlers.emplace(shortcuts[i].code, shortcuts[i].handler);
  }
  // Sent twice: KDE Plasma 5.27's backend takes them from CreateSession's options alone and
  // answers BindShortcuts with what it registered there.
  VariantPtr requested(g_variant_ref_sink(g_variant_builder_end(&list)));

  const std::string create_token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(create_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(next_token().c_str()));
  g_variant_builder_add(&options, "{sv}", "shortcuts", requested.get());
  auto created =
      request(impl->bus, "CreateSession", g_variant_new("(a{sv})", &options), create_token);
  if (!created) return std::unexpected(created.error());
  const gchar* session = nullptr;
  if (!g_variant_lookup(created->get(), "session_handle", "&s", &session) &&
      !g_variant_lookup(created->get(), "session_handle", "&o", &session)) {
    return std::unexpected(std::string("the portal made a session without a handle"));
  }
  impl->session = session;

  const std::string bind_token = next_token();
  GVariantBuilder bind_options;
  g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&bind_options, "{sv}", "handle_token",
                        g_variant_new_string(bind_token.c_str()));
  auto bound = request(impl->bus, "BindShortcuts",
                       g_variant_new("(o@a(sa{sv})sa{sv})", impl->session.c_str(), requested.get(),
                                     "", &bind_options),
                       bind_token);
  if (!bound) return std::unexpected(bound.error());

  // What the desktop bound: the others are reported and get no presses.
  std::set<std::string, std::less<>> granted;
  if (VariantPtr given{
          g_variant_lookup_value(bound->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))}) {
    GVariantIter iter;
    g_variant_iter_init(&iter, given.get());
    const gchar* id = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, nullptr)) granted.insert(id);
  }
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    // Built in place: GCC 12 warns falsely about moving an expected<void, string> into the vector.
    if (unknown[i]) {
      outcomes.emplace_back(std::unexpect, *unknown[i]);
    } else if (!granted.contains(shortcuts[i].code)) {
      outcomes.emplace_back(std::unexpect, "the desktop did not bind the combination");
      impl->handlers.erase(shortcuts[i].code);
    } else {
      outcomes.emplace_back();
    }
  }

  return std::unique_ptr<PortalShortcuts>(new PortalShortcuts(std::move(impl)));
}

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalShortcuts::~PortalShortcuts() = default;

namespace {

class PortalBoundShortcuts final : public BoundShortcuts {
 public:
  explicit PortalBoundShortcuts(std::vector<ShortcutDescription> shortcuts)
      : shortcuts_(std::move(shortcuts)) {}

  Result<void> bind() override {
    if (portal_) return std::unexpected(std::string("the combinations are bound already"));
    std::vector<PortalShortcuts::Shortcut> list;
    for (const auto& s : shortcuts_) {
      list.push_back({s.code, s.description, [this, code = s.code](KeyState state) {
                        // A copy: the handler may attach others and so move the map's nodes.
                        auto it = handlers_.find(code);
                        if (it == handlers_.end()) return;
                        GlobalShortcuts::Handler handler = it->second;
                        handler(state);
                      }});
    }
    std::vector<Result<void>> outcomes;
    auto bound = PortalShortcuts::bind(std::move(list), outcomes);
    if (!bound) return std::unexpected(bound.error());
    portal_ = std::move(*bound);
    for (std::size_t i = 0; i < shortcuts_.size() && i < outcomes.size(); ++i) {
      outcomes_.emplace(shortcuts_[i].code, outcomes[i]);
    }
    return {};
  }

  bool holds(std::string_view code) const override {
    return std::any_of(shortcuts_.begin(), shortcuts_.end(),
                       [&](const ShortcutDescription& s) { return s.code == code; });
  }

  bool bound(std::string_view code) const override {
    auto outcome = outcomes_.find(code);
    return outcome != outcomes_.end() && outcome->second.has_value();
  }

  bool bound_any() const override {
    return std::any_of(outcomes_.begin(), outcomes_.end(),
                       [](const auto& outcome) { return outcome.second.has_value(); });
  }

  Result<void> attach(std::string_view code, GlobalShortcuts::Handler handler) override {
    if (!handler) return std::unexpected(std::string("no handler was given"));
    if (!portal_) return std::unexpected(std::string("the portal has not bound the combinations"));
    auto outcome = outcomes_.find(code);
    if (outcome == outcomes_.end()) {
      return std::unexpected(
          fmt::format("{} is not among the combinations bound through the portal", code));
    }
    if (!outcome->second) return outcome->second;
    if (handlers_.contains(code)) {
      return std::unexpected(fmt::format("Control+{} is already registered", code));
    }
    handlers_.emplace(std::string(code), std::move(handler));
    return {};
  }

 private:
  std::vector<ShortcutDescription> shortcuts_;
  std::map<std::string, Result<void>, std::less<>> outcomes_;
  std::map<std::string, GlobalShortcuts::Handler, std::less<>> handlers_;
  // Declared last, so it goes first: its signals stop before the handlers do.
  std::unique_ptr<PortalShortcuts> portal_;
};

}  // namespace

std::unique_ptr<BoundShortcuts> portal_bound_shortcuts(std::vector<ShortcutDescription> shortcuts) {
  return std::make_unique<PortalBoundShortcuts>(std::move(shortcuts));
}

}  // namespace tavelo::shell
