/*
 * Keeps one log file open for appending, close-on-exec, with every open, write and close under one
 * mutex; each Write is flushed at once and Event adds a local-time line after its text.
 * format_text builds the printf-style texts handed to it.
 */
#include "ztprocess/sys_log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

Tsys_log::~Tsys_log() {
    Close();
}

bool Tsys_log::Open(const std::string& path, bool remove_first) {
    const zt::MutexLock lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    if (remove_first) std::remove(path.c_str());
    file_ = std::fopen(path.c_str(), "abe");  // 'e': the programs we start must not inherit it
    return file_ != nullptr;
}

void Tsys_log::Write(const char* text, std::size_t length) {
    if (text == nullptr) return;
    if (length == 0) length = std::strlen(text);
    if (length == 0) return;
    const zt::MutexLock lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(text, 1, length, file_);
    std::fflush(file_);
}

std::string Tsys_log::FormatTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return format_text("%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

void Tsys_log::WriteTime() {
    Write(FormatTime() + "\r\n");
}

// The text and the time line take the lock separately, so another thread's write may fall between
// them.
void Tsys_log::Event(const std::string& text) {
    Write(text);
    WriteTime();
}

void Tsys_log::Close() {
    const zt::MutexLock lock(mutex_);
    if (file_ == nullptr) return;
    static const char closing[] = "XXXXXXXXXXX No finish for close log file. \n";
    std::fwrite(closing, 1, sizeof(closing) - 1, file_);
    std::fclose(file_);
    file_ = nullptr;
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures first on a copy, since the second vsnprintf needs args unused; e.g. "%d-%02d" with
    // 7 and 3 gives needed 4 and a 5-byte buffer for the NUL.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A formatting error or an empty result leaves the string empty.
    if (needed > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), static_cast<std::size_t>(needed));
    }
    va_end(args);
    return out;
}
