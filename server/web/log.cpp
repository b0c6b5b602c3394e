/*
 * Writes log lines to standard error, one line per message, after a process-wide level filter.
 * Each line carries a UTC timestamp with microseconds, the thread id, a five-character level name,
 * the text, and the caller's file base name and line number. The level lives in one atomic that
 * any thread may change.
 */
#include "web/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace web {

namespace {
std::atomic<LogLevel> g_level{LogLevel::Info};

// INFO and WARN are padded with a space, so every level name is five characters wide and the text
// columns line up.
constexpr std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO ";
        case LogLevel::Warn:
            return "WARN ";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    return "?";
}

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

void setLogLevel(LogLevel level) {
    // Relaxed ordering suffices because the level is a lone value and no other data depends on it.
    g_level.store(level, std::memory_order_relaxed);
}
LogLevel logLevel() {
    return g_level.load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view text, std::source_location where) {
    // Messages at a level that compares below the current one return before any formatting work.
    if (level < logLevel()) return;
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::system_clock::to_time_t(now);
    // The sub-second remainder, from 0 to 999999, printed as six digits after the seconds.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    // The prefix has the shape "YYYYMMDD HH:MM:SS.uuuuuu ".
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    std::string line;
    line.reserve(text.size() + 96);
    line += stamp;
    line += std::to_string(static_cast<unsigned long>(gettid()));
    line += ' ';
    line += levelName(level);
    line += ' ';
    line += text;
    line += " - ";
    line += baseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += '\n';
    // One write per line, so lines of different threads never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    // The loop covers partial writes. A zero or failed write stops it and drops the rest of the
    // line.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace web
