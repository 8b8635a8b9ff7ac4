/*
 * Checks a server's certificate chain against one pinned certificate with OpenSSL. The Qt
 * certificates are converted through DER; the first is verified with the anchor alone in the trust
 * store and the others as untrusted helpers, and the resulting chain is then searched for the
 * anchor.
 */
#include "PinnedTrust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace skyhop::pinning {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr toX509(const QSslCertificate& c)
{
  const QByteArray der = c.toDer();
  // d2i_X509 advances the pointer it is given, hence the separate variable; it yields null for
  // data it cannot parse.
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  return X509Ptr(d2i_X509(nullptr, &p, der.size()));
}

} // namespace

bool chainIsPinned(const QList<QSslCertificate>& chain, const QSslCertificate& anchor, QString* why)
{
  const auto fail = [why](const QString& reason) {
    if (why)
      *why = reason;
    return false;
  };
  if (chain.isEmpty())
    return fail(QStringLiteral("the server sent no certificate"));
  X509Ptr trusted = toX509(anchor);
  X509Ptr leaf = toX509(chain.first());
  if (!trusted || !leaf)
    return fail(QStringLiteral("a certificate cannot be read"));
  std::vector<X509Ptr> rest;
  // The stack holds bare pointers while `rest` owns the certificates. It is therefore released
  // with sk_X509_free, which leaves its elements alone; freeing them too would free each twice.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Starts at 1 because the server's own certificate is passed to the verification separately.
  for (qsizetype i = 1; i < chain.size(); ++i)
    if (X509Ptr c = toX509(chain[i])) {
      sk_X509_push(untrusted, c.get());
      rest.push_back(std::move(c));
    }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, trusted.get());
  // The anchor is trusted as it is: a server certificate or an intermediate ends the chain there.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted) == 1 && X509_verify_cert(ctx) == 1;
  QString reason;
  if (!ok) {
    reason = QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  } else {
    bool holdsAnchor = false;
    // Borrowed from ctx, so the search must end before ctx is freed.
    STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; i < sk_X509_num(verified); ++i)
      holdsAnchor = holdsAnchor || X509_cmp(sk_X509_value(verified, i), trusted.get()) == 0;
    ok = holdsAnchor;
    if (!ok)
      reason = QStringLiteral("the verified chain does not hold the pinned certificate");
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_free(untrusted);
  return ok ? true : fail(reason);
}

} // namespace skyhop::pinning
