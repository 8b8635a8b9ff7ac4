<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AboutViewController</name>
    <message>
        <source>About</source>
        <translation>Über Skyhop</translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation>Datenschutz</translation>
    </message>
    <message>
        <source>Terms of Use</source>
        <translation>Nutzungsbedingungen</translation>
    </message>
    <message>
        <source>Contact Us</source>
        <translation>Kontakt</translation>
    </message>
    <message>
        <source>Reset All Data</source>
        <translation>Alle Daten zurücksetzen</translation>
    </message>
    <message>
        <source>Debug</source>
        <translation>Debug</translation>
    </message>
    <message>
        <source>Share anonymous usage statistics</source>
        <translation>Anonyme Nutzungsstatistik senden</translation>
    </message>
    <message>
        <source>Reset all data?</source>
        <translation>Alle Daten zurücksetzen?</translation>
    </message>
    <message>
        <source>Your settings and this device&apos;s stored VPN configuration are removed and Skyhop restarts.</source>
        <translation>Ihre Einstellungen und die gespeicherte VPN-Konfiguration dieses Geräts werden entfernt, und Skyhop startet neu.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Zurücksetzen</translation>
    </message>
    <message>
        <source>version %1</source>
        <translation>Version %1</translation>
    </message>
</context>
<context>
    <name>AccountFormScreen</name>
    <message>
        <source>Email address</source>
        <translation>E-Mail-Adresse</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
</context>
<context>
    <name>AddGameTipsView</name>
    <message>
        <source>Add an app: a click starts it through the VPN, connecting first.</source>
        <translation>App hinzufügen: ein Klick startet sie über das VPN und verbindet vorher.</translation>
    </message>
</context>
<context>
    <name>AppCollectionView</name>
    <message>
        <source>Apps through the VPN</source>
        <translation>Apps über das VPN</translation>
    </message>
    <message>
        <source>Add an application</source>
        <translation>Anwendung hinzufügen</translation>
    </message>
</context>
<context>
    <name>AppCollectionViewItem</name>
    <message>
        <source>Remove %1</source>
        <translation>%1 entfernen</translation>
    </message>
</context>
<context>
    <name>AppLauncher</name>
    <message>
        <source>Apps that bypass the VPN</source>
        <translation>Apps am VPN vorbei</translation>
    </message>
    <message>
        <source>Apps through the VPN</source>
        <translation>Apps über das VPN</translation>
    </message>
    <message>
        <source>Add an app: a click starts it outside the VPN, connecting first.</source>
        <translation>App hinzufügen: ein Klick startet sie am VPN vorbei und verbindet vorher.</translation>
    </message>
    <message>
        <source>Add an app: a click starts it through the VPN, connecting first.</source>
        <translation>App hinzufügen: ein Klick startet sie über das VPN und verbindet vorher.</translation>
    </message>
    <message>
        <source>Move the running %1 around the VPN</source>
        <translation>Laufendes %1 am VPN vorbei leiten</translation>
    </message>
    <message>
        <source>Move the running %1 into the VPN</source>
        <translation>Laufendes %1 über das VPN leiten</translation>
    </message>
    <message>
        <source>%1 is not running. Start it from here instead.</source>
        <translation>%1 läuft nicht. Starten Sie es stattdessen von hier.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>%1 could not be moved: %2</source>
        <translation>%1 konnte nicht verschoben werden: %2</translation>
    </message>
    <message>
        <source>New connections of %1 now go around the VPN. The connections it already has stay in the VPN until it is restarted.</source>
        <translation>Neue Verbindungen von %1 laufen jetzt am VPN vorbei. Bestehende Verbindungen bleiben im VPN, bis es neu gestartet wird.</translation>
    </message>
    <message>
        <source>New connections of %1 now go through the VPN. The connections it already has stay outside it until it is restarted.</source>
        <translation>Neue Verbindungen von %1 laufen jetzt über das VPN. Bestehende Verbindungen bleiben außerhalb, bis es neu gestartet wird.</translation>
    </message>
</context>
<context>
    <name>ApplicationChooserView</name>
    <message>
        <source>Add</source>
        <translation>Hinzufügen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Choose an application</source>
        <translation>Anwendung wählen</translation>
    </message>
    <message>
        <source>Search applications</source>
        <translation>Anwendungen suchen</translation>
    </message>
    <message>
        <source>Applications</source>
        <translation>Anwendungen</translation>
    </message>
</context>
<context>
    <name>BaseAlertView</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>ConnectionNotices</name>
    <message>
        <source>Skyhop&apos;s system service (skyhopd) is not running.</source>
        <translation>Skyhops Systemdienst (skyhopd) läuft nicht.</translation>
    </message>
    <message>
        <source>Your user may not set up VPN connections (not in the “skyhop” group).</source>
        <translation>Ihr Benutzer darf keine VPN-Verbindungen einrichten (nicht in der Gruppe „skyhop“).</translation>
    </message>
    <message>
        <source>The VPN service could not start the connection: %1</source>
        <translation>Der VPN-Dienst konnte die Verbindung nicht starten: %1</translation>
    </message>
    <message>
        <source>Could not connect: %1</source>
        <translation>Keine Verbindung: %1</translation>
    </message>
    <message>
        <source>No server answered. Try again or choose another location.</source>
        <translation>Kein Server hat geantwortet. Versuchen Sie es erneut oder wählen Sie einen anderen Standort.</translation>
    </message>
    <message>
        <source>No server in %1 answered. Try again or choose another location.</source>
        <translation>Kein Server in %1 hat geantwortet. Versuchen Sie es erneut oder wählen Sie einen anderen Standort.</translation>
    </message>
    <message>
        <source>Cannot reach the Skyhop service, so there are no servers to connect to. Check the internet connection.</source>
        <translation>Der Skyhop-Dienst ist nicht erreichbar, daher gibt es keine Server. Prüfen Sie die Internetverbindung.</translation>
    </message>
    <message>
        <source>There are no servers for this location right now.</source>
        <translation>Für diesen Standort gibt es gerade keine Server.</translation>
    </message>
    <message>
        <source>The VPN server refused your account. Sign in again.</source>
        <translation>Der VPN-Server hat Ihr Konto abgelehnt. Melden Sie sich erneut an.</translation>
    </message>
    <message>
        <source>Traffic stays blocked by the kill switch until you connect or disconnect.</source>
        <translation>Der Kill Switch sperrt den Verkehr, bis Sie verbinden oder trennen.</translation>
    </message>
    <message>
        <source>Skyhop could not connect</source>
        <translation>Skyhop konnte nicht verbinden</translation>
    </message>
    <message>
        <source>Skyhop reconnected</source>
        <translation>Skyhop ist wieder verbunden</translation>
    </message>
    <message>
        <source>Skyhop connected</source>
        <translation>Skyhop ist verbunden</translation>
    </message>
    <message>
        <source>Your traffic goes through the VPN.</source>
        <translation>Ihr Verkehr läuft über das VPN.</translation>
    </message>
    <message>
        <source>Your traffic goes through %1.</source>
        <translation>Ihr Verkehr läuft über %1.</translation>
    </message>
    <message>
        <source>Skyhop lost the connection</source>
        <translation>Skyhop hat die Verbindung verloren</translation>
    </message>
    <message>
        <source>Reconnecting…</source>
        <translation>Verbinde neu …</translation>
    </message>
    <message>
        <source>Reconnecting to %1…</source>
        <translation>Verbinde neu mit %1 …</translation>
    </message>
    <message>
        <source>Skyhop disconnected</source>
        <translation>Skyhop ist getrennt</translation>
    </message>
    <message>
        <source>Your traffic no longer goes through the VPN.</source>
        <translation>Ihr Verkehr läuft nicht mehr über das VPN.</translation>
    </message>
    <message>
        <source>Your Wi-Fi protection rule ends the VPN on this network.</source>
        <translation>Ihre WLAN-Schutzregel beendet das VPN in diesem Netz.</translation>
    </message>
    <message>
        <source>The VPN is disconnected.</source>
        <translation>Das VPN ist getrennt.</translation>
    </message>
    <message>
        <source>Traffic is blocked</source>
        <translation>Verkehr gesperrt</translation>
    </message>
    <message>
        <source>The kill switch blocks all traffic until you connect or disconnect.</source>
        <translation>Der Kill Switch sperrt allen Verkehr, bis Sie verbinden oder trennen.</translation>
    </message>
    <message>
        <source>Sign in to this network</source>
        <translation>Bei diesem Netzwerk anmelden</translation>
    </message>
    <message>
        <source>This network wants you to sign in before the VPN can connect. Skyhop opens its sign-in page in a private window; everything else stays protected.</source>
        <translation>Dieses Netzwerk verlangt eine Anmeldung, bevor sich das VPN verbinden kann. Skyhop öffnet die Anmeldeseite in einem privaten Fenster; alles andere bleibt geschützt.</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
</context>
<context>
    <name>DebugViewWindowController</name>
    <message>
        <source>Skyhop debug</source>
        <translation>Skyhop-Debug</translation>
    </message>
    <message>
        <source>device identifier</source>
        <translation>Gerätekennung</translation>
    </message>
    <message>
        <source>Device identifier</source>
        <translation>Gerätekennung</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>Ergebnis</translation>
    </message>
    <message>
        <source>Reset settings</source>
        <translation>Einstellungen zurücksetzen</translation>
    </message>
    <message>
        <source>Reset keychain</source>
        <translation>Schlüsselbund leeren</translation>
    </message>
    <message>
        <source>Set device identifier</source>
        <translation>Gerätekennung setzen</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neu starten</translation>
    </message>
    <message>
        <source>The settings were reset.</source>
        <translation>Die Einstellungen wurden zurückgesetzt.</translation>
    </message>
    <message>
        <source>The keychain was cleared.</source>
        <translation>Der Schlüsselbund wurde geleert.</translation>
    </message>
    <message>
        <source>The device identifier was not set.</source>
        <translation>Die Gerätekennung wurde nicht gesetzt.</translation>
    </message>
    <message>
        <source>The device identifier was set.</source>
        <translation>Die Gerätekennung wurde gesetzt.</translation>
    </message>
</context>
<context>
    <name>GuideWindow</name>
    <message>
        <source>Got it, connect</source>
        <translation>Verstanden, verbinden</translation>
    </message>
    <message>
        <source>Skyhop: IKEv2 connections</source>
        <translation>Skyhop: IKEv2-Verbindungen</translation>
    </message>
    <message>
        <source>&lt;p style=&apos;font-size:16px; font-weight:600&apos;&gt;Your first IKEv2 connection&lt;/p&gt;&lt;p&gt;Skyhop&apos;s VPN service, &lt;b&gt;skyhopd&lt;/b&gt;, sets up IPSec connections for you with a strongSwan of its own. Your desktop will not ask for a password, and nothing is changed on this computer but the connection itself, which ends when you disconnect or quit.&lt;/p&gt;&lt;p&gt;Connections to other locations may use OpenVPN instead; you can pick a protocol in the menu.&lt;/p&gt;</source>
        <translation>&lt;p style=&apos;font-size:16px; font-weight:600&apos;&gt;Ihre erste IKEv2-Verbindung&lt;/p&gt;&lt;p&gt;Skyhops VPN-Dienst &lt;b&gt;skyhopd&lt;/b&gt; baut IPSec-Verbindungen mit einem eigenen strongSwan für Sie auf. Ihr Desktop fragt nach keinem Passwort, und auf diesem Computer ändert sich nichts außer der Verbindung selbst, die endet, wenn Sie trennen oder beenden.&lt;/p&gt;&lt;p&gt;Verbindungen zu anderen Standorten nutzen vielleicht OpenVPN; das Protokoll wählen Sie im Menü.&lt;/p&gt;</translation>
    </message>
</context>
<context>
    <name>KPLocalNotificationManager</name>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Connected to [%1]. Turn on VPN to prevent from data leak.</source>
        <translation>Verbunden mit [%1]. Schalten Sie das VPN ein, damit keine Daten abfließen.</translation>
    </message>
</context>
<context>
    <name>KPWifiTrustStrategy</name>
    <message>
        <source>Auto-connect</source>
        <translation>Automatisch verbinden</translation>
    </message>
    <message>
        <source>Ask</source>
        <translation>Fragen</translation>
    </message>
    <message>
        <source>Terminate connection</source>
        <translation>Verbindung trennen</translation>
    </message>
    <message>
        <source>Ignore</source>
        <translation>Ignorieren</translation>
    </message>
</context>
<context>
    <name>KillSwitchViewController</name>
    <message>
        <source>Kill Switch</source>
        <translation>Kill Switch</translation>
    </message>
    <message>
        <source>Keep the VPN up on every network</source>
        <translation>VPN in jedem Netz aufrechterhalten</translation>
    </message>
    <message>
        <source>Allow Local Network</source>
        <translation>Lokales Netz erlauben</translation>
    </message>
    <message>
        <source>Printers and shares nearby stay reachable</source>
        <translation>Drucker und Freigaben bleiben erreichbar</translation>
    </message>
    <message>
        <source>While the kill switch is on, nothing leaves this computer outside the VPN, and Skyhop&apos;s service brings the VPN back up whenever it drops, on any network. Changes apply from the next connection.</source>
        <translation>Solange der Kill Switch an ist, verlässt nichts diesen Computer am VPN vorbei, und Skyhops Dienst baut das VPN in jedem Netz wieder auf, wenn es abbricht. Änderungen gelten ab der nächsten Verbindung.</translation>
    </message>
    <message>
        <source>Kill Switch will be turned on</source>
        <translation>Der Kill Switch wird eingeschaltet</translation>
    </message>
    <message>
        <source>Your Internet will be disable if
 Skyhop fails to protect your data from leaks</source>
        <translation>Ihr Internet wird gesperrt, wenn
 Skyhop Ihre Daten nicht schützen kann</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Split tunnelling</source>
        <translation>Split-Tunneling</translation>
    </message>
    <message>
        <source>Every app uses the VPN</source>
        <translation>Alle Apps nutzen das VPN</translation>
    </message>
    <message>
        <source>Chosen apps bypass the VPN</source>
        <translation>Gewählte Apps am VPN vorbei</translation>
    </message>
    <message>
        <source>Only chosen apps use the VPN</source>
        <translation>Nur gewählte Apps über das VPN</translation>
    </message>
    <message>
        <source>Which apps go through the VPN</source>
        <translation>Welche Apps über das VPN laufen</translation>
    </message>
    <message>
        <source>Let Bypassing Apps Through</source>
        <translation>Apps am VPN vorbei durchlassen</translation>
    </message>
    <message>
        <source>Even while the kill switch holds</source>
        <translation>Auch während der Kill Switch sperrt</translation>
    </message>
    <message>
        <source>Split tunnelling is not available on this computer.</source>
        <translation>Split-Tunneling ist auf diesem Computer nicht verfügbar.</translation>
    </message>
    <message>
        <source>Every app&apos;s traffic goes through the VPN.</source>
        <translation>Der Verkehr aller Apps läuft über das VPN.</translation>
    </message>
    <message>
        <source>The change could not be made: %1</source>
        <translation>Die Änderung war nicht möglich: %1</translation>
    </message>
    <message>
        <source>Split tunnelling is not available: Skyhop&apos;s system service (skyhopd) is not running.</source>
        <translation>Split-Tunneling ist nicht verfügbar: Der Systemdienst von Skyhop (skyhopd) läuft nicht.</translation>
    </message>
    <message>
        <source>Split tunnelling is not available: it needs the system&apos;s control groups (cgroup v2) under /sys/fs/cgroup, which this computer does not have. An administrator can set them up.</source>
        <translation>Split-Tunneling ist nicht verfügbar: Es braucht die Kontrollgruppen des Systems (cgroup v2) unter /sys/fs/cgroup, die dieser Computer nicht hat. Ein Administrator kann sie einrichten.</translation>
    </message>
    <message>
        <source>Split tunnelling works with OpenVPN only, and Automatic may choose IKEv2, which carries every app: choose OpenVPN under Protocol. Choose the apps in the Applications panel.</source>
        <translation>Split-Tunneling funktioniert nur mit OpenVPN, und „Automatisch“ kann IKEv2 wählen, das alle Apps überträgt: Wählen Sie OpenVPN unter „Protokoll“. Die Apps wählen Sie in der Anwendungsleiste.</translation>
    </message>
    <message>
        <source>Split tunnelling works with OpenVPN only: with IPSec every app goes through the VPN. Choose OpenVPN under Protocol.</source>
        <translation>Split-Tunneling funktioniert nur mit OpenVPN: Mit IPSec läuft jede App über das VPN. Wählen Sie OpenVPN unter „Protokoll“.</translation>
    </message>
    <message>
        <source>Choose the apps in the Applications panel; they start from there. An app that already runs can be moved with a right click on it; the connections it already has stay as they are.</source>
        <translation>Wählen Sie die Apps in der Anwendungsleiste; von dort starten sie. Eine laufende App verschieben Sie per Rechtsklick; ihre bestehenden Verbindungen bleiben, wie sie sind.</translation>
    </message>
</context>
<context>
    <name>LoadingView</name>
    <message>
        <source>Loading</source>
        <translation>Wird geladen</translation>
    </message>
</context>
<context>
    <name>LoginViewController</name>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Sign in to keep your account on up to five devices.</source>
        <translation>Melden Sie sich an, um Ihr Konto auf bis zu fünf Geräten zu nutzen.</translation>
    </message>
    <message>
        <source>Forgot password?</source>
        <translation>Passwort vergessen?</translation>
    </message>
    <message>
        <source>Create an account</source>
        <translation>Konto erstellen</translation>
    </message>
    <message>
        <source>Incorrect username or password.</source>
        <translation>Falscher Benutzername oder falsches Passwort.</translation>
    </message>
    <message>
        <source>Incorrect password.</source>
        <translation>Falsches Passwort.</translation>
    </message>
    <message>
        <source>Sign in failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Maximum 5 devices.
Please unbind the old device via feedback</source>
        <translation>Höchstens 5 Geräte.
Bitte lösen Sie das alte Gerät über das Feedback</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>Unknown error, please try again.</source>
        <translation>Unbekannter Fehler, bitte erneut versuchen.</translation>
    </message>
</context>
<context>
    <name>MainViewController</name>
    <message>
        <source>Menu</source>
        <translation>Menü</translation>
    </message>
    <message>
        <source>Applications</source>
        <translation>Anwendungen</translation>
    </message>
    <message>
        <source>Tap to connect</source>
        <translation>Jetzt verbinden</translation>
    </message>
    <message>
        <source>Traffic is blocked by the kill switch until you connect or &lt;a href=&quot;disconnect&quot; style=&quot;color: #29C5A6;&quot;&gt;disconnect&lt;/a&gt;.</source>
        <translation>Der Kill Switch sperrt den Verkehr, bis Sie verbinden oder &lt;a href=&quot;disconnect&quot; style=&quot;color: #29C5A6;&quot;&gt;trennen&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>Traffic is blocked by the kill switch until you connect or disconnect</source>
        <translation>Der Kill Switch sperrt den Verkehr, bis Sie verbinden oder trennen</translation>
    </message>
    <message>
        <source>Choose a location</source>
        <translation>Standort wählen</translation>
    </message>
    <message>
        <source>Skyhop %1 is available</source>
        <translation>Skyhop %1 ist verfügbar</translation>
    </message>
    <message>
        <source>Open Skyhop to see what is new.</source>
        <translation>Öffnen Sie Skyhop, um zu sehen, was neu ist.</translation>
    </message>
    <message>
        <source>A new version is available</source>
        <translation>Eine neue Version ist verfügbar</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Später</translation>
    </message>
    <message>
        <source>You’re up to date</source>
        <translation>Alles auf dem neuesten Stand</translation>
    </message>
    <message>
        <source>Skyhop %1 is the newest version.</source>
        <translation>Skyhop %1 ist die neueste Version.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Updates come through your package manager</source>
        <translation>Updates kommen über die Paketverwaltung</translation>
    </message>
    <message>
        <source>Skyhop %1 is updated together with the rest of your system: install updates with Software Updates, or sudo apt upgrade.</source>
        <translation>Skyhop %1 wird mit dem übrigen System aktualisiert: Updates installieren Sie mit der Softwareaktualisierung oder sudo apt upgrade.</translation>
    </message>
    <message>
        <source>Cannot check for updates</source>
        <translation>Keine Prüfung auf Updates möglich</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Verbinde</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>Neu verbinden</translation>
    </message>
    <message>
        <source>Hide applications</source>
        <translation>Anwendungen ausblenden</translation>
    </message>
    <message>
        <source>Connected. Press to disconnect.</source>
        <translation>Verbunden. Drücken zum Trennen.</translation>
    </message>
    <message>
        <source>Connected to %1. Press to disconnect.</source>
        <translation>Verbunden mit %1. Drücken zum Trennen.</translation>
    </message>
    <message>
        <source>Connecting. Press to stop.</source>
        <translation>Verbinde. Drücken zum Abbrechen.</translation>
    </message>
    <message>
        <source>The connection was lost and is being made again. Press to disconnect.</source>
        <translation>Die Verbindung ging verloren und wird neu aufgebaut. Drücken zum Trennen.</translation>
    </message>
    <message>
        <source>Press to connect.</source>
        <translation>Drücken zum Verbinden.</translation>
    </message>
    <message>
        <source>Press to connect to %1.</source>
        <translation>Drücken zum Verbinden mit %1.</translation>
    </message>
    <message>
        <source>The VPN service is not running</source>
        <translation>Der VPN-Dienst läuft nicht</translation>
    </message>
    <message>
        <source>Skyhop connects through its system service, skyhopd. Start it with
sudo systemctl start skyhopd
and try again.</source>
        <translation>Skyhop verbindet über seinen Systemdienst skyhopd. Starten Sie ihn mit
sudo systemctl start skyhopd
und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>Not allowed to connect</source>
        <translation>Verbinden nicht erlaubt</translation>
    </message>
    <message>
        <source>Your user may not set up VPN connections. Ask an administrator to add you to the “skyhop” group (sudo usermod -aG skyhop USER), then log in again.</source>
        <translation>Ihr Benutzer darf keine VPN-Verbindungen einrichten. Bitten Sie einen Administrator, Sie in die Gruppe „skyhop“ aufzunehmen (sudo usermod -aG skyhop BENUTZER), und melden Sie sich neu an.</translation>
    </message>
    <message>
        <source>Sign in to this network</source>
        <translation>Bei diesem Netzwerk anmelden</translation>
    </message>
    <message>
        <source>This network wants you to sign in first. Opens its sign-in page in a private window.</source>
        <translation>Dieses Netzwerk verlangt zuerst eine Anmeldung. Öffnet die Anmeldeseite in einem privaten Fenster.</translation>
    </message>
    <message>
        <source>No web browser was found to sign in with.</source>
        <translation>Es wurde kein Webbrowser für die Anmeldung gefunden.</translation>
    </message>
    <message>
        <source>Signing in to this network…</source>
        <translation>Anmeldung bei diesem Netzwerk …</translation>
    </message>
    <message>
        <source>This network wants you to sign in before the VPN can connect.</source>
        <translation>Dieses Netzwerk verlangt eine Anmeldung, bevor sich das VPN verbinden kann.</translation>
    </message>
</context>
<context>
    <name>MenuViewController</name>
    <message>
        <source>Menu</source>
        <translation>Menü</translation>
    </message>
    <message>
        <source>Close menu</source>
        <translation>Menü schließen</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>Konto</translation>
    </message>
    <message>
        <source>Check for Updates</source>
        <translation>Nach Updates suchen</translation>
    </message>
    <message>
        <source>Kill Switch</source>
        <translation>Kill Switch</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über Skyhop</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Wi-Fi Protection</source>
        <translation>WLAN-Schutz</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Bei Anmeldung starten</translation>
    </message>
    <message>
        <source>Show notifications</source>
        <translation>Benachrichtigungen zeigen</translation>
    </message>
</context>
<context>
    <name>NetworkSpeedView</name>
    <message>
        <source>Download rate</source>
        <translation>Download-Rate</translation>
    </message>
    <message>
        <source>Upload rate</source>
        <translation>Upload-Rate</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/s</translation>
    </message>
</context>
<context>
    <name>PanelState</name>
    <message>
        <source>Optimal Locations</source>
        <translation>Optimaler Standort</translation>
    </message>
</context>
<context>
    <name>PanelTray</name>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Open Skyhop</source>
        <translation>Skyhop öffnen</translation>
    </message>
    <message>
        <source> Quit Skyhop</source>
        <translation> Skyhop beenden</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
</context>
<context>
    <name>PrivacyViewController</name>
    <message>
        <source>Agree and continue</source>
        <translation>Zustimmen und weiter</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Privacy policy</source>
        <translation>Datenschutzerklärung</translation>
    </message>
</context>
<context>
    <name>ProtocolViewController</name>
    <message>
        <source>Reminder</source>
        <translation>Hinweis</translation>
    </message>
    <message>
        <source>Please disconnect VPN connection before configuring this function.</source>
        <translation>Bitte trennen Sie die VPN-Verbindung, bevor Sie dies einstellen.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Automatisch</translation>
    </message>
    <message>
        <source>The most reliable protocol for each location</source>
        <translation>Das zuverlässigste Protokoll je Standort</translation>
    </message>
    <message>
        <source>OpenVPN (UDP)</source>
        <translation>OpenVPN (UDP)</translation>
    </message>
    <message>
        <source>Fast, works on most networks</source>
        <translation>Schnell, geht in den meisten Netzen</translation>
    </message>
    <message>
        <source>OpenVPN (TCP)</source>
        <translation>OpenVPN (TCP)</translation>
    </message>
    <message>
        <source>Slower, passes strict firewalls</source>
        <translation>Langsamer, kommt durch strenge Firewalls</translation>
    </message>
    <message>
        <source>IKEv2</source>
        <translation>IKEv2</translation>
    </message>
    <message>
        <source>IPSec</source>
        <translation>IPSec</translation>
    </message>
    <message>
        <source>IKEv1, run by skyhopd&apos;s own strongSwan</source>
        <translation>IKEv1, über skyhopds eigenes strongSwan</translation>
    </message>
    <message>
        <source>A new protocol is used from the next connection.</source>
        <translation>Ein neues Protokoll gilt ab der nächsten Verbindung.</translation>
    </message>
    <message>
        <source>Selecting Automatic usually provides the most reliable connection.</source>
        <translation>Mit „Automatisch“ ist die Verbindung meist am zuverlässigsten.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Change Anyway</source>
        <translation>Trotzdem ändern</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Invalid email address</source>
        <translation>Ungültige E-Mail-Adresse</translation>
    </message>
    <message>
        <source>Trusted</source>
        <translation>Vertraut</translation>
    </message>
    <message>
        <source>Trust</source>
        <translation>Vertrauen</translation>
    </message>
    <message>
        <source>Trust %1</source>
        <translation>%1 vertrauen</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>Zurück</translation>
    </message>
</context>
<context>
    <name>RegisterViewController</name>
    <message>
        <source>Create an account</source>
        <translation>Konto erstellen</translation>
    </message>
    <message>
        <source>One account for Skyhop on up to five devices.</source>
        <translation>Ein Skyhop-Konto für bis zu fünf Geräte.</translation>
    </message>
    <message>
        <source>Re-enter your password</source>
        <translation>Passwort wiederholen</translation>
    </message>
    <message>
        <source>Sign Up</source>
        <translation>Registrieren</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Minimum 8 characters</source>
        <translation>Mindestens 8 Zeichen</translation>
    </message>
    <message>
        <source>Password and confirmation password do not match</source>
        <translation>Passwort und Bestätigung stimmen nicht überein</translation>
    </message>
    <message>
        <source>Email already registered.</source>
        <translation>Diese E-Mail ist schon registriert.</translation>
    </message>
    <message>
        <source>Password no change.</source>
        <translation>Passwort nicht geändert.</translation>
    </message>
    <message>
        <source>Unknown error, please try again.</source>
        <translation>Unbekannter Fehler, bitte erneut versuchen.</translation>
    </message>
</context>
<context>
    <name>ServerListViewController</name>
    <message>
        <source>Slow connection</source>
        <translation>Langsame Verbindung</translation>
    </message>
    <message>
        <source>Good connection</source>
        <translation>Gute Verbindung</translation>
    </message>
    <message>
        <source>Fast connection</source>
        <translation>Schnelle Verbindung</translation>
    </message>
    <message>
        <source>Connection quality unknown</source>
        <translation>Verbindungsqualität unbekannt</translation>
    </message>
    <message>
        <source>Locations</source>
        <translation>Standorte</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>All locations</source>
        <translation>Alle Standorte</translation>
    </message>
    <message>
        <source>Streaming</source>
        <translation>Streaming</translation>
    </message>
    <message>
        <source>Optimal Locations</source>
        <translation>Optimaler Standort</translation>
    </message>
    <message>
        <source>Reminder</source>
        <translation>Hinweis</translation>
    </message>
    <message>
        <source>Please make sure that the streaming server is connected first and then open the streaming websites or apps.</source>
        <translation>Verbinden Sie sich bitte zuerst mit dem Streaming-Server und öffnen Sie dann die Streaming-Seiten oder -Apps.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Do not remind me again</source>
        <translation>Nicht mehr erinnern</translation>
    </message>
    <message>
        <source>The list was not refreshed</source>
        <translation>Liste nicht aktualisiert</translation>
    </message>
    <message>
        <source>Cannot reach the Skyhop service. Check the internet connection and try again; the locations shown are the ones loaded before.</source>
        <translation>Der Skyhop-Dienst ist nicht erreichbar. Prüfen Sie die Internetverbindung und versuchen Sie es erneut; angezeigt werden die zuvor geladenen Standorte.</translation>
    </message>
    <message>
        <source>Location lists</source>
        <translation>Standortlisten</translation>
    </message>
</context>
<context>
    <name>TrayIcon</name>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Connected to %1</source>
        <translation>Verbunden mit %1</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>Neu verbinden</translation>
    </message>
    <message>
        <source>Reconnecting to %1</source>
        <translation>Verbinde neu mit %1</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Verbinde</translation>
    </message>
    <message>
        <source>Connecting to %1</source>
        <translation>Verbinde mit %1</translation>
    </message>
    <message>
        <source>Not connected: traffic is blocked by the kill switch</source>
        <translation>Nicht verbunden: der Kill Switch sperrt den Verkehr</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Nicht verbunden</translation>
    </message>
    <message>
        <source>for less than a minute</source>
        <translation>seit weniger als einer Minute</translation>
    </message>
    <message>
        <source>for %1 min</source>
        <translation>seit %1 Min.</translation>
    </message>
    <message>
        <source>for %1 h %2 min</source>
        <translation>seit %1 Std. %2 Min.</translation>
    </message>
</context>
<context>
    <name>UpdateAlertView</name>
    <message>
        <source>Update now</source>
        <translation>Jetzt aktualisieren</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Später</translation>
    </message>
    <message>
        <source>What is new</source>
        <translation>Was ist neu</translation>
    </message>
</context>
<context>
    <name>Updater</name>
    <message>
        <source>No update feed is configured.</source>
        <translation>Es ist kein Update-Feed eingerichtet.</translation>
    </message>
    <message>
        <source>The update server cannot be reached. Try again later.</source>
        <translation>Der Update-Server ist nicht erreichbar. Versuchen Sie es später.</translation>
    </message>
    <message>
        <source>The update server sent an answer Skyhop does not understand.</source>
        <translation>Der Update-Server schickte eine Antwort, die Skyhop nicht versteht.</translation>
    </message>
</context>
<context>
    <name>UserInfoViewController</name>
    <message>
        <source>Account</source>
        <translation>Konto</translation>
    </message>
    <message>
        <source>Account picture</source>
        <translation>Kontobild</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>E-Mail</translation>
    </message>
    <message>
        <source>Log Out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Privacy Strategy Upgraded</source>
        <translation>Datenschutz verbessert</translation>
    </message>
    <message>
        <source>1. We canceled the social media account login (Facebook, Google).
2. When you logout, you can sign up via email instead and enjoy connecting 5 devices simultaneously.</source>
        <translation>1. Die Anmeldung mit sozialen Konten (Facebook, Google) gibt es nicht mehr.
2. Nach dem Abmelden können Sie sich mit E-Mail registrieren und 5 Geräte gleichzeitig verbinden.</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>VpnPlainTextField</name>
    <message>
        <source>Email address</source>
        <translation>E-Mail-Adresse</translation>
    </message>
</context>
<context>
    <name>WifiAutoProtectViewController</name>
    <message>
        <source>On encrypted networks</source>
        <translation>In verschlüsselten Netzen</translation>
    </message>
    <message>
        <source>On open networks</source>
        <translation>In offenen Netzen</translation>
    </message>
    <message>
        <source>Press Delete to stop trusting the selected network.</source>
        <translation>Entf drücken, um dem ausgewählten Netz nicht mehr zu vertrauen.</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Löschen</translation>
    </message>
    <message>
        <source>Wi-Fi Protection</source>
        <translation>WLAN-Schutz</translation>
    </message>
    <message>
        <source>When this computer joins a Wi-Fi network that is not trusted:</source>
        <translation>Wenn dieser Computer einem nicht vertrauenswürdigen WLAN beitritt:</translation>
    </message>
    <message>
        <source>Encrypted network</source>
        <translation>Verschlüsseltes Netz</translation>
    </message>
    <message>
        <source>Open network</source>
        <translation>Offenes Netz</translation>
    </message>
    <message>
        <source>Trusted networks</source>
        <translation>Vertrauenswürdige Netze</translation>
    </message>
    <message>
        <source>Nothing happens on these. A network is known by its name and security type only, which anyone nearby can imitate: trust only networks you know.</source>
        <translation>In diesen geschieht nichts. Ein Netz wird nur an Name und Sicherheitstyp erkannt, die jeder in der Nähe nachahmen kann: vertrauen Sie nur Netzen, die Sie kennen.</translation>
    </message>
    <message>
        <source>Delete the selected network</source>
        <translation>Ausgewähltes Netz löschen</translation>
    </message>
    <message>
        <source>NetworkManager is not running, so Skyhop cannot see which Wi-Fi network this computer is on. These rules act once it runs.</source>
        <translation>NetworkManager läuft nicht, daher sieht Skyhop nicht, in welchem WLAN dieser Computer ist. Die Regeln greifen, sobald er läuft.</translation>
    </message>
    <message>
        <source>This computer has no Wi-Fi adapter now. These rules act once one is connected.</source>
        <translation>Dieser Computer hat gerade keinen WLAN-Adapter. Die Regeln greifen, sobald einer angeschlossen ist.</translation>
    </message>
    <message>
        <source>%1, trusted</source>
        <translation>%1, vertrauenswürdig</translation>
    </message>
    <message>
        <source>What happens when this computer joins an encrypted network that is not trusted</source>
        <translation>Was geschieht, wenn dieser Computer einem verschlüsselten WLAN beitritt, das nicht vertrauenswürdig ist</translation>
    </message>
    <message>
        <source>What happens when this computer joins an open network that is not trusted</source>
        <translation>Was geschieht, wenn dieser Computer einem offenen WLAN beitritt, das nicht vertrauenswürdig ist</translation>
    </message>
</context>
</TS>
