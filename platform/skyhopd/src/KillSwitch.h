#pragma once

#include "Firewall.h"
#include "KillSwitchPolicy.h"

#include <QString>

// The kill switch's firewall: one nftables table of its own (`inet skyhop`) that holds the policy,
// replaced as a whole in one transaction on every change and deleted when the switch is released.
// Nothing else in the firewall is read or changed. Synchronous: a netlink round trip of a few
// milliseconds.
class KillSwitch : public Firewall {
public:
  explicit KillSwitch(QString table = QStringLiteral("skyhop"));
  ~KillSwitch() override;
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // Puts the policy in place (the table is created or replaced atomically).
  bool apply(const KillSwitchPolicy& policy, QString* why) override;
  // Deletes the table if it exists.
  bool release(QString* why) override;
  // Whether the table exists in this network namespace (a previous run may have left it).
  bool isInPlace() override;

  // The nftables script apply() runs; the addresses in the policy must already be validated.
  static QString script(const KillSwitchPolicy& policy, const QString& table);

private:
  bool run(const QString& commands, QString* why, QString* output = nullptr);
  QString table_;
  struct nft_ctx* ctx_ = nullptr;
};
