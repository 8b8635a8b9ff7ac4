// Built without Qt's keywords: GIO's headers use "signals" as a name.
#include "SkyhopDesktop/DesktopTextScale.h"

#include <gio/gio.h>

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace desktop {

std::optional<double> gnomeTextScalingFactor()
{
  GSettingsSchemaSource* source = g_settings_schema_source_get_default(); // not ours to free
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (!schema)
    return std::nullopt;
  std::optional<double> factor;
  if (g_settings_schema_has_key(schema, "text-scaling-factor")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    factor = g_settings_get_double(settings, "text-scaling-factor");
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return factor;
}

std::optional<QByteArray> textScaleFactorFor(const QByteArray& qtPlatform, const QByteArray& sessionType,
                                             std::optional<double> textScalingFactor)
{
  // Qt picks Wayland in a Wayland session unless told otherwise; on X11 (XWayland included) the
  // desktop's font resolution already carries the text size.
  const bool wayland = qtPlatform.isEmpty() ? sessionType == "wayland" : qtPlatform.startsWith("wayland");
  if (!wayland || !textScalingFactor || !std::isfinite(*textScalingFactor))
    return std::nullopt;
  const double factor = std::clamp(*textScalingFactor, 0.5, 3.0);
  if (std::abs(factor - 1.0) < 0.01)
    return std::nullopt;
  return QByteArray::number(factor, 'g', 4);
}

bool followDesktopTextScale()
{
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
    return false; // the user's own
  const std::optional<QByteArray> factor =
      textScaleFactorFor(qgetenv("QT_QPA_PLATFORM"), qgetenv("XDG_SESSION_TYPE"), gnomeTextScalingFactor());
  if (factor)
    qputenv("QT_SCALE_FACTOR", *factor);
  return factor.has_value();
}

std::optional<QByteArray> fittingScaleFactor(double current, int available, int height, int margin)
{
  const int needed = height + margin;
  if (available <= 0 || available >= needed || !(current > 0))
    return std::nullopt;
  const double factor = std::max(current / 2, current * available / needed);
  return QByteArray::number(factor, 'g', 4);
}

} // namespace desktop
