/*
 * Provides a small window of debug actions: resetting the settings, clearing the keychain, storing
 * another device identifier and restarting. The buttons hand the work to SkyhopForMacUtil and
 * KeyChain, and all but the restart report in one result line. Keychain work answers through a
 * callback, which may come after the window has gone.
 */
#include "SkyhopPanel/DebugViewWindowController.h"

#include "KPCommonModule/DeviceInfo.h"
#include "KPCommonModule/KeyChain.h"
#include "KPVPNModule/KPVPNManager.h"
#include "platform/Log.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcDebugWindow, "skyhop.panel.debug")

using namespace skyhop;

DebugViewWindowController::DebugViewWindowController()
    : udidTextfield_(new QLineEdit(this)), resultLabel_(new QLabel(this))
{
  setWindowTitle(tr("Skyhop debug"));
  setAccessibleName(windowTitle());
  udidTextfield_->setPlaceholderText(tr("device identifier"));
  udidTextfield_->setAccessibleName(tr("Device identifier"));
  // The identifier is readable only while it is being typed and masked otherwise.
  udidTextfield_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  resultLabel_->setAccessibleName(tr("Result"));
  // The line appears with the first result; showResult makes it visible.
  resultLabel_->hide();
  auto* layout = new QGridLayout(this);
  // Creates a button, connects it to the given member function and places it in the grid.
  const auto button = [this, layout](const QString& title, int row, int column, void (DebugViewWindowController::*action)()) {
    auto* b = new QPushButton(title, this);
    b->setAccessibleName(title);
    QObject::connect(b, &QPushButton::clicked, this, action);
    layout->addWidget(b, row, column);
  };
  button(tr("Reset settings"), 0, 0, &DebugViewWindowController::resetSandboxClicked);
  button(tr("Reset keychain"), 0, 1, &DebugViewWindowController::resetKeychainClicked);
  layout->addWidget(udidTextfield_, 1, 0);
  button(tr("Set device identifier"), 1, 1, &DebugViewWindowController::setUdidClicked);
  button(tr("Restart"), 2, 0, &DebugViewWindowController::restartClicked);
  layout->addWidget(resultLabel_, 3, 0, 1, 2);
  setMinimumWidth(420);
}

void DebugViewWindowController::showResult(const QString& text)
{
  resultLabel_->setText(text);
  resultLabel_->show();
}

void DebugViewWindowController::resetSandboxClicked()
{
  SkyhopForMacUtil::resetSandboxData();
  showResult(tr("The settings were reset."));
}

void DebugViewWindowController::resetKeychainClicked()
{
  // The callback holds a QPointer instead of this, so an answer that outlives the window is
  // dropped.
  QPointer<DebugViewWindowController> self(this);
  SkyhopForMacUtil::resetKeychainData([self] {
    if (self)
      self->showResult(tr("The keychain was cleared."));
  });
}

void DebugViewWindowController::setUdidClicked()
{
  const QString udid = udidTextfield_->text();
  // Stopping here keeps an empty entry from replacing the stored identifier.
  if (udid.isEmpty()) {
    showResult(tr("The device identifier was not set."));
    return;
  }
  QPointer<DebugViewWindowController> self(this);
  KeyChain::saveData(QJsonValue(udid), DeviceInfo::deviceIdKey(), 0, [self, udid](bool ok) {
    // A failure is logged even if the window is gone, and the identifier goes through maskSecret
    // before it reaches the log.
    if (!ok)
      qCWarning(lcDebugWindow).noquote() << QStringLiteral("failed to save UDID '%1'").arg(maskSecret(udid));
    if (self)
      self->showResult(ok ? tr("The device identifier was set.") : tr("The device identifier was not set."));
  });
}

void DebugViewWindowController::restartClicked() { SkyhopForMacUtil::restartApp(); }
