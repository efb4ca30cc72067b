/*
 * Carries the desktop's light or dark choice into GTK's dark-theme setting. The follow function
 * starts a chain of asynchronous callbacks: the session bus arrives first, then the portal's
 * answer, then a subscription to the portal's later changes. With no bus, or when the connection
 * or the read fails, the chain turns to GNOME's settings instead. Both routes convert their value
 * to a ColorScheme and end in apply_color_scheme.
 */
#include "platform/shell/desktop_appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quendrel::shell {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr int kPortalTimeoutMs = 3000;

// The portal wraps the value in one or two variants, by version.
std::optional<std::uint32_t> portal_value(GVariant* value) {
  // The reference taken here leaves the caller's own untouched. Each turn of the loop fetches the
  // inner value, which comes with a new reference, before it drops the outer one, so one reference
  // is left to release at the end.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> out;
  // A value of another type gives nothing, and the callers then leave GTK's setting as it is.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return out;
}

void apply_gnome_choice(GSettings* settings) {
  gchar* value = g_settings_get_string(settings, kColorScheme);
  apply_color_scheme(color_scheme_from_gnome(value != nullptr ? value : ""));
  g_free(value);
}

void follow_gnome_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  // g_settings_new ends the process when the schema is not installed, and so does reading a key
  // the schema lacks; both are therefore looked up first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE);
  if (schema == nullptr) return;
  bool has_key = g_settings_schema_has_key(schema, kColorScheme);
  g_settings_schema_unref(schema);
  if (!has_key) return;
  // Kept for the life of the process, so that its changes keep arriving.
  GSettings* settings = g_settings_new(kGnomeInterface);
  apply_gnome_choice(settings);
  g_signal_connect(settings, "changed::color-scheme",
                   G_CALLBACK(+[](GSettings* from, gchar*, gpointer) { apply_gnome_choice(from); }), nullptr);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // g_variant_get needs a value that matches its format string, so a signal of another shape is
  // dropped before it is unpacked.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  // With "&s" the two texts are borrowed from the parameters and must not be freed; the "v" comes
  // with a reference, released below.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    if (auto scheme = portal_value(value)) apply_color_scheme(color_scheme_from_portal(*scheme));
  }
  g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer) {
  auto* connection = G_DBUS_CONNECTION(source);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(connection, result, &error);
  if (reply == nullptr) {
    g_error_free(error);
    // This reference came from g_bus_get_finish in on_bus and was carried through the call.
    // Without a subscription nothing needs the connection any more.
    g_object_unref(connection);
    follow_gnome_settings();
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (auto scheme = portal_value(value)) apply_color_scheme(color_scheme_from_portal(*scheme));
  g_variant_unref(value);
  g_variant_unref(reply);
  // Matching on the first argument keeps signals of other namespaces away, but the other keys of
  // this one still arrive, so the handler checks the key itself.
  g_dbus_connection_signal_subscribe(connection, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                     kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
  // The connection stays, for the signal.
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (connection == nullptr) {
    g_error_free(error);
    follow_gnome_settings();
    return;
  }
  // The reply type given here lets on_portal_read unpack "(v)" without a check: another type is
  // reported as an error. So is a portal that has not answered after 3000 ms, which leads to
  // GNOME's settings.
  g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, on_portal_read, nullptr);
}

// Only a bus that exists: without one GLib would try to start one.
bool session_bus_exists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code error;
  // The error_code overload does not throw; a lookup that fails counts as no bus.
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

}  // namespace

ColorScheme color_scheme_from_portal(std::uint32_t value) {
  if (value == 1) return ColorScheme::dark;
  if (value == 2) return ColorScheme::light;
  return ColorScheme::no_preference;
}

ColorScheme color_scheme_from_gnome(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::dark;
  if (value == "prefer-light") return ColorScheme::light;
  return ColorScheme::no_preference;
}

void apply_color_scheme(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  // GTK has no default settings object without a display.
  if (settings == nullptr) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == ColorScheme::dark ? TRUE : FALSE, nullptr);
}

void follow_desktop_color_scheme() {
  const char* theme = std::getenv("GTK_THEME");
  if (theme != nullptr && *theme != '\0') return;
  if (session_bus_exists()) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
  } else {
    follow_gnome_settings();
  }
}

}  // namespace quendrel::shell
