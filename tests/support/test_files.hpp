// Files in a temporary folder, checked-in test data and literal patterns for
// death tests.
#ifndef KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_
#define KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"

namespace kessra {
namespace test {

// Makes a new empty folder named `prefix` and six random characters in
// `parent`.
inline std::string MakeTempDir(const std::string& parent,
                               const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  CHECK(mkdtemp(pattern.data()) != nullptr) << pattern;
  return pattern;
}

// The same in the temporary folder of the environment (TMPDIR, else /tmp).
inline std::string MakeTempDir(const std::string& prefix) {
  return MakeTempDir(std::filesystem::temp_directory_path().string(), prefix);
}

// A temporary folder that lives as long as the object. A death test's child
// dies without running destructors, so it makes its folders inside the
// parent's first one, which it finds through the environment it inherits and
// which the parent removes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kessra_test_") {
    if (const char* parent = getenv(kVariable)) {
      path_ = MakeTempDir(parent, prefix);
      return;
    }
    path_ = MakeTempDir(prefix);
    setenv(kVariable, path_.c_str(), 1);
    exported_ = true;
  }
  ~TempDir() {
    if (exported_) unsetenv(kVariable);
    std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // The names of the files in the folder, sorted.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  static constexpr const char* kVariable = "KESSRA_TEST_TEMP_PARENT";
  std::string path_;
  bool exported_ = false;
};

// A fixture with its own temporary folder. A death test's child re-runs the
// test from its start; it finds the folder through the environment it
// inherits, so that both processes name the same files, and only the parent
// removes the folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* inherited = getenv(kVariable)) {
      dir_ = inherited;
      return;
    }
    dir_ = MakeTempDir("kessra_test_");
    owner_ = true;
    setenv(kVariable, dir_.c_str(), 1);
  }

  void TearDown() override {
    if (!owner_) return;
    unsetenv(kVariable);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string WriteFile(const std::string& name, const std::string& contents) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    EXPECT_TRUE(out.good()) << path;
    return path;
  }

 private:
  static constexpr const char* kVariable = "KESSRA_TEST_TEMP_DIR";
  std::string dir_;
  bool owner_ = false;
};

// The names in a folder, sorted.
inline std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// A file of the checked-in test data.
inline std::string TestData(const std::string& name) {
  return std::string(KESSRA_TEST_SOURCE_DIR) + "/util/testdata/" + name;
}

// A full disk for as long as the object lives: no file of the process grows
// past `bytes` (RLIMIT_FSIZE, which binds root too). A write past the limit
// fails with EFBIG ("File too large") instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    CHECK_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    CHECK_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previous_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_;
  sighandler_t previous_handler_;
};

// Escapes a literal text for use in a death-test regular expression.
inline std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace test
}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_
