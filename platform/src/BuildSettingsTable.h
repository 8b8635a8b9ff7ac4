#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace skyhop::detail {
// The values compiled in at configure time, in declaration order.
std::vector<std::pair<QString, QString>> compiledBuildSettings();
} // namespace skyhop::detail
