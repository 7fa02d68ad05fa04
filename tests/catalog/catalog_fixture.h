// Shared helpers of the catalog tests: a scratch directory, attribute files written into it,
// and a trace sink that collects lines.
#ifndef ZWB_TESTS_CATALOG_CATALOG_FIXTURE_H_
#define ZWB_TESTS_CATALOG_CATALOG_FIXTURE_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"
#include "support/trx1_lines.h"

namespace catalog_test {

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zwbcatXXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` into the file `name` (sub-directories are made as needed); returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::string path_;
};

// Collects trace lines for the life of the object, with the given mask enabled.
class TraceCapture : public trx1_test::TraceLines {
 public:
  using TraceLines::TraceLines;
  // True when some line contains `text`.
  bool has(const std::string& text) { return any(text); }
};

// Sets an environment variable for the life of the object (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old, hadValue_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (hadValue_) {
      ::setenv(name_.c_str(), saved_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool hadValue_ = false;
};

}  // namespace catalog_test

#endif  // ZWB_TESTS_CATALOG_CATALOG_FIXTURE_H_
