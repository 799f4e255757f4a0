// Sets a setting of the environment for a scope, or unsets it, and puts back
// what was there.
#ifndef KESSRA_TESTS_SUPPORT_SCOPED_SETTING_HPP_
#define KESSRA_TESTS_SUPPORT_SCOPED_SETTING_HPP_

#include <cstdlib>
#include <string>
#include <utility>

namespace kessra {

class ScopedSetting {
 public:
  // value nullptr unsets the setting.
  ScopedSetting(std::string name, const char* value) : name_(std::move(name)) {
    const char* previous = std::getenv(name_.c_str());
    had_previous_ = previous != nullptr;
    if (had_previous_) previous_ = previous;
    if (value == nullptr) {
      unsetenv(name_.c_str());
    } else {
      setenv(name_.c_str(), value, 1);
    }
  }
  ~ScopedSetting() {
    if (had_previous_) {
      setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::string name_;
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_SCOPED_SETTING_HPP_
