#pragma once

#include "KPVPNModule/KPVPNServersCountryGroup.h"

#include <QByteArray>
#include <optional>

// The compact binary form the catalogue's sorted groups are cached in between runs. Each server is
// stored once per packed list of groups (areas and the fastest area refer to it by index), and each
// text once (countries and cities repeat across thousands of servers), so restoring ten thousand
// servers is a pass over a flat buffer. Restored areas share their server objects as modelled ones
// do. Unpacking checks every count and index: a damaged cache gives none, never a crash.
namespace catalogue {

QByteArray packGroups(const QList<KPVPNServersCountryGroupPtr>& groups);
std::optional<QList<KPVPNServersCountryGroupPtr>> unpackGroups(const QByteArray& packed);

// Whether `bytes` start like a packed list (older caches hold archived JSON instead).
bool isPacked(const QByteArray& bytes);

} // namespace catalogue
