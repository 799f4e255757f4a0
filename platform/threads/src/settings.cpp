#include "kessra_threads/settings.hpp"

#include <glog/logging.h>
#include <pthread.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace kessra_threads {

namespace {

// The settings whose refused value has been logged: one warning a process
// for each, however often it is read. Never destroyed, since threads may
// still read settings while the process ends.
class Warned {
 public:
  static Warned& Get() {
    static Warned* const warned = new Warned;
    return *warned;
  }

  // True the first time for `name`.
  bool First(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.insert(name).second;
  }

 private:
  Warned() {
    // A fork while another thread reads a setting must not leave the child
    // a lock that no thread of its own will release.
    pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                   [] { Get().mutex_.unlock(); });
  }

  std::mutex mutex_;
  std::set<std::string> names_;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The value without the white space around it.
std::string Trimmed(const char* value) {
  const char* begin = value;
  while (IsSpace(*begin)) ++begin;
  const char* end = begin;
  for (const char* p = begin; *p != '\0'; ++p) {
    if (!IsSpace(*p)) end = p + 1;
  }
  return std::string(begin, end);
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The value as a log line can show it: bytes outside printable ASCII, the
// quote and the backslash escaped.
std::string Shown(const char* value) {
  std::string shown;
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

void WarnOnce(const char* name, const char* value, const char* kind) {
  if (!Warned::Get().First(name)) return;
  LOG(WARNING) << "Ignoring " << name << "=\"" << Shown(value)
               << "\", which is not " << kind;
}

// The raw value of `name`, or nullptr when it is unset or empty after its
// white space.
const char* Raw(const char* name, std::string* trimmed) {
  const char* value = std::getenv(name);
  if (value == nullptr) return nullptr;
  *trimmed = Trimmed(value);
  return trimmed->empty() ? nullptr : value;
}

}  // namespace

bool FlagSetting(const char* name, bool fallback) {
  std::string text;
  const char* value = Raw(name, &text);
  if (value == nullptr) return fallback;
  text = Lowered(text);
  if (text == "1" || text == "true" || text == "yes" || text == "on") {
    return true;
  }
  if (text == "0" || text == "false" || text == "no" || text == "off") {
    return false;
  }
  WarnOnce(name, value, "a switch (1, true, yes or on; 0, false, no or off)");
  return fallback;
}

int CountSetting(const char* name) {
  std::string text;
  const char* value = Raw(name, &text);
  if (value == nullptr) return 0;
  long long count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      count = 0;
      break;
    }
    count = count * 10 + (c - '0');
    if (count > INT_MAX) {
      count = 0;
      break;
    }
  }
  if (count > 0) return static_cast<int>(count);
  WarnOnce(name, value, "a count (a whole number from 1 to 2147483647)");
  return 0;
}

}  // namespace kessra_threads
