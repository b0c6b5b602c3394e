/*
 * Makes a unique directory with mkdtemp under the system temporary directory, and removes the
 * whole tree in the destructor. The destructor uses the error_code overloads, so a failed removal
 * is ignored instead of thrown.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zt::test {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken rights away to provoke a failure; removal needs them back.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& text) const {
    const fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    // trunc replaces any earlier file of the same name rather than appending to it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file.string();
}

}  // namespace zt::test
