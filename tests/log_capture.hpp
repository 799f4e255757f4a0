// Collects the INFO messages that the logging library writes while a
// LogCapture exists, for tests that check what the framework reports.
#ifndef KESSRA_TESTS_LOG_CAPTURE_HPP_
#define KESSRA_TESTS_LOG_CAPTURE_HPP_

#include <glog/logging.h>

#include <mutex>
#include <string>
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
            const struct ::tm* /*tm_time*/, const char* message,
            size_t message_len) override {
    if (severity != google::GLOG_INFO) return;
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(message, message_len);
  }

  // The messages so far that begin with `prefix`, in order.
  std::vector<std::string> Messages(const std::string& prefix = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    for (const std::string& message : messages_) {
      if (message.compare(0, prefix.size(), prefix) == 0) {
        result.push_back(message);
      }
    }
    return result;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace kessra

#endif  // KESSRA_TESTS_LOG_CAPTURE_HPP_
