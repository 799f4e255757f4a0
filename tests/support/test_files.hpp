// Files in a temporary folder, checked-in test data and literal patterns for
// death tests.
#ifndef KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_
#define KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"

namespace kessra {
namespace test {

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
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kessra_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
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

// Escapes a literal text for use in a death-test regular expression.
inline std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace test
}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_TEST_FILES_HPP_
