// Collects the log lines written while a LogCapture exists, for tests that
// check what the framework reports. It needs glog alone, so that the
// platform's tests use it too.
#ifndef KESSRA_TESTS_SUPPORT_LOG_CAPTURE_HPP_
#define KESSRA_TESTS_SUPPORT_LOG_CAPTURE_HPP_

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kessra {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/,
            const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, std::string(message, message_len));
  }

  // Every line so far with its severity, in order.
  std::vector<std::pair<google::LogSeverity, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // The lines of `severity` so far that begin with `prefix`, in order.
  std::vector<std::string> Messages(
      const std::string& prefix = "",
      google::LogSeverity severity = google::GLOG_INFO) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    for (const auto& line : lines_) {
      if (line.first == severity &&
          line.second.compare(0, prefix.size(), prefix) == 0) {
        result.push_back(line.second);
      }
    }
    return result;
  }

  // The INFO lines so far that end with `ending`, in order.
  std::vector<std::string> MessagesEndingWith(const std::string& ending) const {
    std::vector<std::string> result;
    for (const std::string& message : Messages()) {
      if (message.size() >= ending.size() &&
          message.compare(message.size() - ending.size(), ending.size(),
                          ending) == 0) {
        result.push_back(message);
      }
    }
    return result;
  }

  // How many lines of `severity` read exactly `text`.
  int Count(const std::string& text,
            google::LogSeverity severity = google::GLOG_INFO) const {
    int n = 0;
    for (const std::string& message : Messages(text, severity)) {
      n += (message == text);
    }
    return n;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

namespace test {
using ::kessra::LogCapture;
}  // namespace test

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_LOG_CAPTURE_HPP_
