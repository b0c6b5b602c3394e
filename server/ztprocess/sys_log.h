// The append-only event log ztprocess.log, written by the main, watcher and monitor threads.
#pragma once

#include <cstdio>
#include <string>

#include "common/mutex.h"

class Tsys_log {
  public:
    Tsys_log() = default;
    ~Tsys_log();
    Tsys_log(const Tsys_log&) = delete;
    Tsys_log& operator=(const Tsys_log&) = delete;

    bool Open(const std::string& path, bool remove_first);
    // length 0 writes the text's own length.
    void Write(const char* text, std::size_t length = 0);
    void Write(const std::string& text) { Write(text.c_str(), text.size()); }
    static std::string FormatTime();
    void WriteTime();
    // An event: its text, then a time line.
    void Event(const std::string& text);
    void Close();

  private:
    zt::Mutex mutex_;  // a close at shutdown may race with a monitor thread's write
    std::FILE* file_ GUARDED_BY(mutex_) = nullptr;
};

// printf-style formatting into a std::string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
