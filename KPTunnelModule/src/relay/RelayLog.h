#pragma once

// The relay's log: "[I] " or "[W] ", the local time "%04d-%02d-%02d %02d:%02d:%02d", " KPTunnel - ",
// then the message (which carries its own line end), written to standard output.
void relayLog(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));
