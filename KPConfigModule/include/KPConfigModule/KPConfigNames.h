/*
 * Holds the configuration's lookup strings as shared constants, so that code reading a setting
 * uses the same spelling everywhere; the setting keys must match those in the resource.
 */
#pragma once

// Keys and notification names of the built-in configuration.
inline constexpr char kKPConfigFetchedNotify[] = "kpconfig_fetched_notify_key";
// Only the stem; loadResource() adds the ":/KPConfigModule/" path and ".json".
inline constexpr char kKPConfigDefaultsResource[] = "RemoteConfigDefaults";

inline constexpr char kConfigApiVersion[] = "api_version";
inline constexpr char kConfigIsMicroService[] = "is_micro_service";
inline constexpr char kConfigNetworkModule[] = "kp_network_module_config";
inline constexpr char kConfigDefaultServers[] = "kp_vpn_default_servers";
inline constexpr char kConfigGroupByCity[] = "api_server_group_by_city";
inline constexpr char kConfigNetworkDiag[] = "network_diag";
