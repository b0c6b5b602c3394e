// Paths relative to the installation directory (the working directory) and small file helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class Tsys_path {
  public:
    // The working directory joined with name by exactly one "/". False (dest untouched) when the working
    // directory cannot be read.
    bool MakePath(std::string& dest, const std::string& name) const;
    static int LastIndexOf(const std::string& text, const std::string& one_char);
    // The part of path before its last "/" (plus "/" when asked); dest untouched when there is none.
    static void GetDir(const std::string& path, std::string& dest, bool with_slash);
    static bool FileExists(const std::string& path);
    static bool PathExists(const std::string& path);
    static bool MakeDirs(const std::string& path);
    static void MakeFileDir(const std::string& file_path);
    static bool WriteTextFile(const std::string& path, const std::string& text);
    // The text of a regular file of at most max_bytes, opened without following a link and without
    // waiting for a writer; none for anything else.
    static std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes);
    // Writes a new file beside path and renames it over path: a link at path is replaced, never what
    // it points to, and a reader sees the old text or the new one.
    static bool ReplaceFile(const std::string& path, const std::string& text);
};

// The run marker notify/<name>.dat: present (holding "1") while the program is recorded as launched;
// written by a rename over the path.
void set_notify_flag(const Tsys_path& path, const std::string& name, bool on);
