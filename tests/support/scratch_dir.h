// SPDX-License-Identifier: Apache-2.0
#ifndef XAN_TESTS_SUPPORT_SCRATCH_DIR_H
#define XAN_TESTS_SUPPORT_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace xantest {

// A fresh directory under the temporary directory, named `prefix` and six
// random characters, removed with everything in it at the end of its scope.
// path() is empty when none could be made.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix = "xan-") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace xantest

#endif  // XAN_TESTS_SUPPORT_SCRATCH_DIR_H
