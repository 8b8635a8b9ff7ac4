#pragma once

#include <QList>
#include <QSslCertificate>

namespace skyhop::pinning {

// The server trust of production API nodes: `chain` (the certificates the server sent, its own
// first) must verify with `anchor` as the only trust anchor, whatever the anchor is in the chain
// (the server's own certificate, an intermediate or the root; it need not be self-signed), under
// the basic X.509 rules (validity, signatures, CA constraints; the host name is not compared), and
// the verified chain must hold the anchor. `why` says what failed.
bool chainIsPinned(const QList<QSslCertificate>& chain, const QSslCertificate& anchor, QString* why = nullptr);

} // namespace skyhop::pinning
