// The desktop's light or dark preference. The window's web view answers the
// page's "prefers-color-scheme" from GTK's dark-theme setting, which a desktop
// that keeps its choice elsewhere (the desktop portal, GNOME's settings) does
// not set for us: we read the choice there and follow its changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quendrel::shell {

enum class ColorScheme { no_preference, dark, light };

// The portal's "org.freedesktop.appearance" "color-scheme": 1 dark, 2 light,
// anything else no preference.
ColorScheme color_scheme_from_portal(std::uint32_t value);
// GNOME's "org.gnome.desktop.interface" "color-scheme" ("prefer-dark",
// "prefer-light", "default").
ColorScheme color_scheme_from_gnome(std::string_view value);

// Sets GTK's dark-theme preference, which the web view passes to the page.
// Main thread.
void apply_color_scheme(ColorScheme scheme);

// Reads the desktop's choice (the portal over the session bus, else GNOME's
// settings when their schema is installed) and follows it from then on.
// Nothing happens without either, or when GTK_THEME chooses the theme.
// Main thread, once; it never blocks.
void follow_desktop_color_scheme();

}  // namespace quendrel::shell
