#include "RelayLog.h"

#include "KPTunnelModule/KPTunnel.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex g_logMutex;
std::function<void(const std::string&)> g_handler;
} // namespace

void KPTunnelSetLogHandler(std::function<void(const std::string& line)> handler)
{
  std::lock_guard lock(g_logMutex);
  g_handler = std::move(handler);
}

void relayLog(char level, const char* format, ...)
{
  char stamp[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);

  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  std::string line = std::string("[") + level + "] " + stamp + " KPTunnel - " + message;
  std::lock_guard lock(g_logMutex);
  if (g_handler) {
    g_handler(line);
    return;
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}
