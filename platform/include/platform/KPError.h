#pragma once

#include <QDebug>
#include <QString>

// The error value of every failure callback: a domain, an integer code and a readable description.
struct KPError {
  QString domain;
  int code = 0;
  QString description;

  bool operator==(const KPError&) const = default;
};

inline QDebug operator<<(QDebug d, const KPError& e)
{
  QDebugStateSaver saver(d);
  d.nospace() << "KPError(" << e.domain << ", " << e.code << ", " << e.description << ")";
  return d;
}
