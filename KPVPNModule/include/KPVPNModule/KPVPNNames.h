/*
 * Holds the fixed strings and numbers the VPN module shares. Each string is the identity of a
 * notification or a stored value, so a constant can be renamed freely, but changing its text makes
 * values saved earlier unreachable. Everything is inline constexpr, so any number of source files
 * can include the header without duplicate definitions.
 */
#pragma once

// Notification names, user-defaults keys and log texts of the VPN module, as the system speaks them.

// Notifications
inline constexpr char kNotifyServersReady[] = "kpvpnmanager_notify_servers_ready_key";
inline constexpr char kNotifyServersUpdate[] = "kpvpnmanager_notify_servers_update_key";

// User defaults: catalogue
inline constexpr char kDefaultsFreeGroup[] = "kp.vpnmodule.freeGroup";
inline constexpr char kDefaultsVipGroup[] = "kp.vpnmodule.vipGroup";
inline constexpr char kDefaultsExtendGroups[] = "kp.vpnmodule.extendGroups";
inline constexpr char kDefaultsLastConnectArea[] = "last_connect_area_identify_key";
inline constexpr char kDefaultsLastTimeUpdatedServer[] = "kLastTimeUpdatedServerKey";
inline constexpr char kDefaultsServerListLastDate[] = "kKPVPNUserCenterGetServerListLastDate";

// User defaults: configuration store
inline constexpr char kDefaultsUserSetProtocolType[] = "kUserSetProtocolTypeKey";
inline constexpr char kDefaultsVpnOnDemand[] = "vpn_on_demand";
inline constexpr char kDefaultsKillSwitchAllowsLocalNetwork[] = "kill_switch_allows_local_network";
inline constexpr char kSnapshotConnectPriority[] = "connect_priority";
inline constexpr char kSnapshotIKEv1Psk[] = "ikev1_psk";
inline constexpr char kSnapshotIKEv1RemoteId[] = "ikev1_remote_id";
inline constexpr char kSnapshotRemoteId[] = "remote_id";
inline constexpr char kSnapshotOpenVPNType[] = "openvpn_type";
inline constexpr char kSnapshotTcpPorts[] = "tcp_ports";
inline constexpr char kSnapshotUdpPorts[] = "udp_ports";
// Spelled with a hyphen, unlike the underscores of its neighbours; the exact text is the key.
inline constexpr char kSnapshotObscureKey[] = "obscure-key";
inline constexpr char kSnapshotUserGroup[] = "user_group";

// Protocol type numbers
inline constexpr int kProtocolAutomatic = 0;
inline constexpr int kProtocolOpenVPNUDP = 1;
inline constexpr int kProtocolOpenVPNTCP = 2;
// The number the KPVPNOpenVPN driver reports, whichever transport it uses; 1 and 2 name one
// transport.
inline constexpr int kProtocolOpenVPN = 3;
inline constexpr int kProtocolIKEv2 = 4;
inline constexpr int kProtocolIKEv1 = 6;
// KPVPNIKEv1 reports this number, not 6; KPVPNUtil::protocolName gives "ikev1" for both.
inline constexpr int kProtocolIKEv1Alt = 8;

// Seconds between the platform's reference date (2001-01-01) and the Unix epoch.
inline constexpr double kReferenceDateOffset = 978307200.0;
