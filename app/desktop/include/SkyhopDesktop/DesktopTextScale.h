#pragma once

#include <QByteArray>
#include <optional>

// The desktop's text size, for the panel. The panel's text and layout grow together through Qt's
// own scaling: on X11, Qt follows the font resolution the desktop publishes (Xft.dpi: GNOME's
// "Large Text" and its scale, KDE's "Force font DPI"), and anyone may set QT_SCALE_FACTOR or
// QT_FONT_DPI. On Wayland Qt hears of no text size, so GNOME's text scaling factor is read here
// (through GSettings) and handed to Qt as its scale factor, before the application object exists.
namespace desktop {

// GNOME's text scaling factor, when its settings are installed (1.0 is the normal size).
std::optional<double> gnomeTextScalingFactor();
// What QT_SCALE_FACTOR should be for the session at hand, or none to leave Qt as it is: given the Qt
// platform the app will use ("wayland", "xcb", ... or empty: chosen from the session type) and the
// session type (XDG_SESSION_TYPE).
std::optional<QByteArray> textScaleFactorFor(const QByteArray& qtPlatform, const QByteArray& sessionType,
                                             std::optional<double> textScalingFactor);
// Sets QT_SCALE_FACTOR from the desktop's text size unless the user set a scale of their own. Call
// before the application object is made; true when it set the variable.
bool followDesktopTextScale();
// The scale factor that makes a window `height` points high (with `margin` for a title bar) fit a
// screen `available` points high, from the factor in use (`current`, 1 when none is set); none when
// it fits already. Never below half of `current`.
std::optional<QByteArray> fittingScaleFactor(double current, int available, int height, int margin = 40);

} // namespace desktop
