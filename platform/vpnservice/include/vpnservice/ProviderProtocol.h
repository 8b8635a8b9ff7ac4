#pragma once

// The messages between skyhopd and a tunnel provider process, over the socket pair the provider
// inherits as descriptor 3 (SKYHOP_PROVIDER_FD). Each message is one frame (ipc/Frame.h) holding an
// object with "op".
//
// skyhopd -> provider
//   {"op":"start","options":{...}}                 start the tunnel with these start options
//   {"op":"stop","reason":N}                        stop; the provider exits afterwards
//   {"op":"appMessage","id":K,"data":BASE64}       a message from the app; answer with appMessageReply
//   {"op":"sleep"} / {"op":"wake"}
//   {"op":"networkSettingsResult","id":K,"error":TEXT|null}
// provider -> skyhopd
//   {"op":"startCompleted","error":null|{"domain","code","description"}}
//   {"op":"setNetworkSettings","id":K,"settings":{...}}   see NetworkSettings in skyhopd
//   {"op":"reasserting","value":BOOL}
//   {"op":"cancel","error":null|{...}}              the provider ends the tunnel by itself
//   {"op":"appMessageReply","id":K,"data":BASE64|null}
//   {"op":"log","line":TEXT}
namespace providerproto {
inline constexpr char kFdEnvironment[] = "SKYHOP_PROVIDER_FD";
inline constexpr int kProviderFd = 3;
} // namespace providerproto
