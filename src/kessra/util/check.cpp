/*
 * Decides what a failed check does on the current thread: end the process, throw a CheckError or
 * only log. Two thread-local flags hold the choice, and the scope objects set them and put the
 * previous values back, so scopes nest.
 */
#include "kessra/util/check.hpp"

#include <exception>

namespace kessra {
namespace {
thread_local bool g_checks_throw = false;
thread_local bool g_checks_log = false;
}  // namespace

bool checks_throw() { return g_checks_throw; }

ScopedThrowingChecks::ScopedThrowingChecks() : previous_(g_checks_throw) {
  g_checks_throw = true;
}

ScopedThrowingChecks::~ScopedThrowingChecks() { g_checks_throw = previous_; }

// Changes throwing into logging only; where throwing is off, a failed check still ends the
// process.
ScopedLoggingChecks::ScopedLoggingChecks()
    : previous_throw_(g_checks_throw), previous_log_(g_checks_log) {
  if (g_checks_throw) {
    g_checks_throw = false;
    g_checks_log = true;
  }
}

ScopedLoggingChecks::~ScopedLoggingChecks() {
  g_checks_throw = previous_throw_;
  g_checks_log = previous_log_;
}

FatalMessage::FatalMessage(const char* file, int line)
    : file_(file), line_(line) {}

FatalMessage::FatalMessage(const char* file, int line,
                           const std::string& failed_check)
    : file_(file), line_(line) {
  stream_ << "Check failed: " << failed_check << " ";
}

// The failure takes effect here, once the whole message has been streamed in. Destructors are
// noexcept by default, so without noexcept(false) the throw would terminate the process.
FatalMessage::~FatalMessage() noexcept(false) {
  const std::string text = stream_.str();
  // A failure raised while another exception unwinds the stack cannot be
  // thrown; it ends the process as it would without the throwing mode.
  if (g_checks_throw && std::uncaught_exceptions() == 0) {
    google::LogMessage(file_, line_, google::GLOG_ERROR).stream() << text;
    throw CheckError(text);
  }
  if (g_checks_log) {
    google::LogMessage(file_, line_, google::GLOG_ERROR).stream() << text;
    return;
  }
  google::LogMessageFatal(file_, line_).stream() << text;
}

}  // namespace kessra
