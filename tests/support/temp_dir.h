// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes.
#pragma once

#include <string>

namespace zt::test {

class TempDir {
  public:
    // prefix names the directory (prefix plus six random characters); throws when none can be made.
    explicit TempDir(const std::string& prefix = "zt-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() plus "/" plus the relative name.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes a file below the directory, making its parent directories; its path.
    std::string write(const std::string& relative, const std::string& text) const;

  private:
    std::string path_;
};

}  // namespace zt::test
