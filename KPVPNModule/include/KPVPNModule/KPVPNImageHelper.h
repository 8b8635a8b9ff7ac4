#pragma once

#include <QString>

// Where the catalogue's images live: country flags from Debian's iso-flags-svg, media images and the
// quality icons as resources of this module. Returns file or resource paths; the user interface
// loads them. An image that exists nowhere gives the empty text.
class KPVPNImageHelper {
public:
  // `directory` is one of "country", "country_round", "media", "media_round" or "" (icons).
  static QString imageWithName(const QString& name, const QString& directory, const QString& placeHolder);
  static QString countryImageWithName(const QString& name);
  static QString countryRoundImageWithName(const QString& name);
  static QString mediaImageWithName(const QString& name);
  static QString mediaRoundImageWithName(const QString& name);
};
