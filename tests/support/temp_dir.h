// A scratch directory for one test, removed with its contents at the end.
#pragma once

#include <string>

namespace qvtest {

class TempDir {
  public:
    // Created under the system's temporary directory as <prefix>-XXXXXX, mode
    // 0755 so that a child that dropped its privileges (or the postgres
    // account) can use it too.
    explicit TempDir(const std::string& prefix = "qvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // the full name of an entry of the directory
    std::string path(const std::string& name) const;
    // writes content to name (missing subdirectories created), returns the full name
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

}  // namespace qvtest
