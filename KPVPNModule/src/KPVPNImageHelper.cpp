/*
 * Turns an image name and a folder key into the path of an existing file, or into an empty string
 * when there is none. The named lookups only fix the folder and the fallback; imageWithName builds
 * the path, tests it and then tries the fallback. Flags come from the system's flag folder, other
 * images from Qt resources.
 */
#include "KPVPNModule/KPVPNImageHelper.h"

#include <QFile>

namespace {
// The flag of code "xx" is /usr/share/iso-flags-svg/country-4x3/xx.svg (round: country-squared).
const char kFlagRoot[] = "/usr/share/iso-flags-svg/";

QString existing(const QString& path) { return QFile::exists(path) ? path : QString(); }
} // namespace

QString KPVPNImageHelper::imageWithName(const QString& name, const QString& directory, const QString& placeHolder)
{
  const QString lower = name.toLower();
  QString found;
  // The name becomes part of a path, so one with a slash or ".." counts as not found, as does an
  // empty one.
  if (!lower.isEmpty() && !lower.contains(QLatin1Char('/')) && !lower.contains(QLatin1String(".."))) {
    if (directory == QLatin1String("country"))
      found = existing(QString::fromLatin1(kFlagRoot) + QStringLiteral("country-4x3/%1.svg").arg(lower));
    else if (directory == QLatin1String("country_round"))
      found = existing(QString::fromLatin1(kFlagRoot) + QStringLiteral("country-squared/%1.svg").arg(lower));
    else if (directory.isEmpty())
      found = existing(QStringLiteral(":/KPVPNModule/%1.svg").arg(lower));
    else
      found = existing(QStringLiteral(":/KPVPNModule/%1/%2@2x.png").arg(directory, lower));
  }
  // The placeholder keeps its case, unlike the name, and has to exist too.
  if (found.isEmpty() && !placeHolder.isEmpty())
    found = existing(QStringLiteral(":/KPVPNModule/%1.svg").arg(placeHolder));
  return found;
}

QString KPVPNImageHelper::countryImageWithName(const QString& name)
{
  return imageWithName(name, QStringLiteral("country"), QStringLiteral("placeholder"));
}

QString KPVPNImageHelper::countryRoundImageWithName(const QString& name)
{
  return imageWithName(name, QStringLiteral("country_round"), QStringLiteral("placeholder"));
}

QString KPVPNImageHelper::mediaImageWithName(const QString& name)
{
  return imageWithName(name, QStringLiteral("media"), QString());
}

QString KPVPNImageHelper::mediaRoundImageWithName(const QString& name)
{
  return imageWithName(name, QStringLiteral("media_round"), QString());
}
