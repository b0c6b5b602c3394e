// A small directory watcher on inotify: reports each change in one directory as the file's name
// and a kind of change, in order, on a callback thread of its own. A file counts as added once its
// creator has closed it, so that a reader never sees it half written.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "common/mutex.h"

namespace filewatch {

enum class Event { added, removed, modified, renamed_old, renamed_new };

class FileWatch {
  public:
    using Callback = std::function<void(const std::string& name, Event event)>;

    // Starts watching; throws std::system_error when the watch cannot be set up.
    FileWatch(std::string path, Callback callback);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    const std::string& path() const { return path_; }

  private:
    void readEvents();
    void deliverEvents();
    void push(std::string name, Event event);

    std::string path_;
    Callback callback_;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;

    zt::Mutex mutex_;
    zt::CondVar ready_;
    std::deque<std::pair<std::string, Event>> events_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;

    std::thread reader_;
    std::thread deliverer_;
};

}  // namespace filewatch
