// The layer's logger: one line per call on standard error, with level, thread, source file and line.
#pragma once

#include <source_location>
#include <string_view>

namespace web {

enum class LogLevel { Trace = 0, Debug, Info, Warn, Error, Fatal };

void setLogLevel(LogLevel level);
LogLevel logLevel();

// Writes the line when `level` is at or above the current level; safe from any thread.
void log(LogLevel level, std::string_view text, std::source_location where = std::source_location::current());

inline void logTrace(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Trace, t, w);
}
inline void logDebug(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Debug, t, w);
}
inline void logInfo(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Info, t, w);
}
inline void logWarn(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Warn, t, w);
}
inline void logError(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Error, t, w);
}
inline void logFatal(std::string_view t, std::source_location w = std::source_location::current()) {
    log(LogLevel::Fatal, t, w);
}

}  // namespace web
