/*
 * Path and file helpers for the monitor: absolute paths built from the working directory,
 * directory creation, and small reads and writes of files, with descriptors opened close-on-exec.
 * ReplaceFile writes a sibling "<path>.new" and renames it over the target. set_notify_flag builds
 * notify/<name>.dat under the working directory and sets or clears it under one mutex, since every
 * writer of a path shares that one temporary name.
 */
#include "ztprocess/sys_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/mutex.h"

// Name is always joined to the working directory, a leading slash included; the checks only keep
// one separator, e.g. cwd "/srv" and "/notify/" give "/srv/notify/", cwd "/" gives "/notify/".
// False when getcwd fails, as for a directory name past 4096 bytes.
bool Tsys_path::MakePath(std::string& dest, const std::string& name) const {
    std::vector<char> buffer(4096);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return false;
    std::string dir(buffer.data());
    const bool dir_slash = !dir.empty() && dir.back() == '/';
    const bool name_slash = !name.empty() && name.front() == '/';
    if (dir_slash && name_slash) {
        dest = dir + name.substr(1);
    } else if (dir_slash || name_slash) {
        dest = dir + name;
    } else {
        dest = dir + "/" + name;
    }
    return true;
}

int Tsys_path::LastIndexOf(const std::string& text, const std::string& one_char) {
    if (one_char.empty()) return -1;
    const auto at = text.rfind(one_char[0]);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

void Tsys_path::GetDir(const std::string& path, std::string& dest, bool with_slash) {
    const int at = LastIndexOf(path, "/");
    // No slash, or only one at index 0 as in "/file", leaves dest untouched.
    if (at <= 0) return;
    dest = path.substr(0, static_cast<std::size_t>(at));
    if (with_slash) dest += '/';
}

bool Tsys_path::FileExists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool Tsys_path::PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool Tsys_path::MakeDirs(const std::string& path) {
    // Cut to 511 bytes, then each prefix before a slash is made with mode 0700, errors ignored, so
    // "a/b/" makes "a" then "a/b"; success means only that the full path exists afterwards.
    std::string dir = path.substr(0, 511);
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    for (std::size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
    }
    if (!dir.empty()) mkdir(dir.c_str(), 0700);
    return PathExists(dir);
}

void Tsys_path::MakeFileDir(const std::string& file_path) {
    std::string dir;
    GetDir(file_path, dir, false);
    if (!dir.empty()) MakeDirs(dir);
}

namespace {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done == text.size();
}

}  // namespace

bool Tsys_path::WriteTextFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    close(fd);
    return written;
}

std::optional<std::string> Tsys_path::ReadSmallFile(const std::string& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps a FIFO from stalling the open, O_NOFOLLOW refuses a final symlink, and
    // fstat rejects anything not regular or over max_bytes.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
        close(fd);
        return std::nullopt;
    }
    std::string text;
    std::vector<char> buffer(max_bytes + 1);
    ssize_t n = 0;
    // The buffer's extra byte lets a file that grew past max_bytes show itself; EINTR retries, and
    // any other error leaves n negative.
    while (text.size() <= max_bytes &&
           ((n = read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
    close(fd);
    // A file that grew past the bound while it was read is no more ours than one that was that large.
    if (n < 0 || text.size() > max_bytes) return std::nullopt;
    return text;
}

bool Tsys_path::ReplaceFile(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    // A leftover temporary would make the O_EXCL open fail, so it goes first.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    close(fd);
    // The rename swaps in the whole text in one step; on failure path keeps its old content.
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

namespace {
// The list and a program's monitor both set its marker; ReplaceFile's one temporary file per path
// takes one writer at a time.
zt::Mutex g_notify_mutex;
}  // namespace

void set_notify_flag(const Tsys_path& path, const std::string& name, bool on) {
    std::string marker;
    if (!path.MakePath(marker, "/notify/")) return;
    marker += name + ".dat";
    const zt::MutexLock lock(g_notify_mutex);
    if (on) {
        // Replaced, never opened: a pipe there would hold up the caller, a link would be written through.
        Tsys_path::ReplaceFile(marker, "1");
    } else {
        std::remove(marker.c_str());
    }
}
