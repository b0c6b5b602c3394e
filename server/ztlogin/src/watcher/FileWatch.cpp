/*
 * Watches one directory with inotify. A reader thread turns raw events into named changes and
 * queues them under the mutex. A deliverer thread pops them in order and runs the callback, so a
 * slow callback never holds up reading. A created file is held back until its writer closes it and
 * is then reported once as added. The eventfd and the stopping flag let the destructor wake and
 * end both threads.
 */
#include "ztlogin/src/watcher/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>
#include <system_error>

namespace filewatch {

namespace {

// Builds the error from the current errno, so callers must leave errno as the failing call set it.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileWatch::FileWatch(std::string path, Callback callback)
    : path_(std::move(path)), callback_(std::move(callback)) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) fail("inotify_init1");
    const uint32_t mask =
        IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
    if (::inotify_add_watch(inotify_fd_, path_.c_str(), mask) < 0) {
        // No destructor runs for a constructor that throws, so the descriptor is closed here;
        // errno is saved around close so the error still names the inotify failure.
        const int saved = errno;
        ::close(inotify_fd_);
        errno = saved;
        fail("inotify_add_watch " + path_);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        const int saved = errno;
        ::close(inotify_fd_);
        errno = saved;
        fail("eventfd");
    }
    // Threads start only after every descriptor exists, so no failure above leaves a thread
    // running.
    deliverer_ = std::thread([this] { deliverEvents(); });
    reader_ = std::thread([this] { readEvents(); });
}

FileWatch::~FileWatch() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    {
        const zt::MutexLock lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    reader_.join();
    deliverer_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
}

void FileWatch::push(std::string name, Event event) {
    {
        const zt::MutexLock lock(mutex_);
        events_.emplace_back(std::move(name), event);
    }
    ready_.notify_one();
}

void FileWatch::readEvents() {
    // Files created here and not yet closed by their writer.
    std::set<std::string> being_written;
    // Room for sixteen events with the longest possible name; one read may return several records
    // packed back to back.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n <= 0) continue;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is the fixed header plus len bytes of name, padding included, so this
            // steps to the next record.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Events without a name concern the watched directory itself and are skipped.
            if (ev->len == 0) continue;
            std::string name(ev->name);
            if (ev->mask & IN_CREATE) {
                if (ev->mask & IN_ISDIR) {
                    push(std::move(name), Event::added);
                } else {
                    being_written.insert(std::move(name));
                }
            } else if (ev->mask & IN_CLOSE_WRITE) {
                // A close after writing reports added for a file created under this watch and
                // modified otherwise, e.g. for a file that existed before the watch and was
                // rewritten.
                push(name, being_written.erase(name) != 0 ? Event::added : Event::modified);
            } else if (ev->mask & IN_MODIFY) {
                // Writes to a file still being created are folded into its later added event.
                if (!being_written.contains(name)) push(std::move(name), Event::modified);
            } else if (ev->mask & IN_DELETE) {
                being_written.erase(name);
                push(std::move(name), Event::removed);
            } else if (ev->mask & IN_MOVED_FROM) {
                being_written.erase(name);
                push(std::move(name), Event::renamed_old);
            } else if (ev->mask & IN_MOVED_TO) {
                push(std::move(name), Event::renamed_new);
            }
        }
    }
}

void FileWatch::deliverEvents() {
    for (;;) {
        std::pair<std::string, Event> next;
        {
            const zt::MutexLock lock(mutex_);
            while (!stopping_ && events_.empty()) ready_.wait(mutex_);
            // Once stopping is set, events still queued are not delivered.
            if (stopping_) return;
            next = std::move(events_.front());
            events_.pop_front();
        }
        // A throwing callback is logged, and the next event is still delivered.
        try {
            callback_(next.first, next.second);
        } catch (const std::exception& e) {
            std::cerr << "File watch callback failed: " << e.what() << std::endl;
        }
    }
}

}  // namespace filewatch
