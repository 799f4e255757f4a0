// Fatal checks with the logging library's message form.
//
// CHECK, CHECK_EQ ... CHECK_GE, CHECK_NOTNULL and LOG(FATAL) build exactly the
// text the logging library would ("Check failed: a == b (1 vs. 2) message").
// By default a failed check logs that text at FATAL and ends the process. A
// caller that must survive a failure (the MATLAB gateway) enables the throwing
// mode for the span of one call with ScopedThrowingChecks: on that thread a
// failed check then throws CheckError carrying the same text.
#ifndef KESSRA_UTIL_CHECK_HPP_
#define KESSRA_UTIL_CHECK_HPP_

// The comparison templates below are instantiated with every pair of types the
// framework compares (int against size_t and the like); their warnings belong
// to the call sites' intent, not to this header.
#pragma GCC system_header

#include <glog/logging.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kessra {

// The exception a failed check raises in throwing mode; what() is the check's
// full text.
class CheckError : public std::runtime_error {
 public:
  explicit CheckError(const std::string& what) : std::runtime_error(what) {}
};

// True while the calling thread has throwing checks enabled.
bool checks_throw();

// Enables throwing checks on the calling thread for its lifetime; nests.
class ScopedThrowingChecks {
 public:
  ScopedThrowingChecks();
  ~ScopedThrowingChecks();
  ScopedThrowingChecks(const ScopedThrowingChecks&) = delete;
  ScopedThrowingChecks& operator=(const ScopedThrowingChecks&) = delete;

 private:
  bool previous_;
};

// Makes failed checks on the calling thread log their text at ERROR and let
// execution go on, for its lifetime, where they would otherwise throw; checks
// that would end the process still do. Destructors hold one: an exception
// leaving a destructor ends the process, and a release that fails is better
// logged than the session lost. Nests.
class ScopedLoggingChecks {
 public:
  ScopedLoggingChecks();
  ~ScopedLoggingChecks();
  ScopedLoggingChecks(const ScopedLoggingChecks&) = delete;
  ScopedLoggingChecks& operator=(const ScopedLoggingChecks&) = delete;

 private:
  bool previous_throw_;
  bool previous_log_;
};

// Collects the text of one fatal message and, when destroyed at the end of
// the statement, ends the process through the logging library, throws
// CheckError or, under ScopedLoggingChecks, logs it and returns.
class FatalMessage {
 public:
  FatalMessage(const char* file, int line);
  // For comparison checks: starts the text with "Check failed: " and the
  // comparison description.
  FatalMessage(const char* file, int line, const std::string& failed_check);
  [[gnu::cold]] ~FatalMessage() noexcept(false);
  std::ostream& stream() { return stream_; }

  FatalMessage(const FatalMessage&) = delete;
  FatalMessage& operator=(const FatalMessage&) = delete;

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

namespace check_internal {

// Turns the stream expression of a boolean check into void so that it fits
// the conditional operator.
struct Voidify {
  void operator&(std::ostream&) {}
};

template <typename T1, typename T2>
std::unique_ptr<std::string> MakeCheckOpString(const T1& v1, const T2& v2,
                                               const char* names) {
  std::ostringstream ss;
  ss << names << " (";
  google::MakeCheckOpValueString(&ss, v1);
  ss << " vs. ";
  google::MakeCheckOpValueString(&ss, v2);
  ss << ")";
  return std::make_unique<std::string>(ss.str());
}

#define KESSRA_DEFINE_CHECK_OP_IMPL(name, op)                                \
  template <typename T1, typename T2>                                        \
  inline std::unique_ptr<std::string> Check##name##Impl(                     \
      const T1& v1, const T2& v2, const char* names) {                       \
    if (__builtin_expect(!!(v1 op v2), 1)) return nullptr;                   \
    return MakeCheckOpString(v1, v2, names);                                 \
  }                                                                          \
  inline std::unique_ptr<std::string> Check##name##Impl(int v1, int v2,      \
                                                        const char* names) { \
    return Check##name##Impl<int, int>(v1, v2, names);                       \
  }

KESSRA_DEFINE_CHECK_OP_IMPL(EQ, ==)
KESSRA_DEFINE_CHECK_OP_IMPL(NE, !=)
KESSRA_DEFINE_CHECK_OP_IMPL(LE, <=)
KESSRA_DEFINE_CHECK_OP_IMPL(LT, <)
KESSRA_DEFINE_CHECK_OP_IMPL(GE, >=)
KESSRA_DEFINE_CHECK_OP_IMPL(GT, >)
#undef KESSRA_DEFINE_CHECK_OP_IMPL

template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (t == nullptr) FatalMessage(file, line).stream() << names;
  return std::forward<T>(t);
}

}  // namespace check_internal
}  // namespace kessra

#undef CHECK
#undef CHECK_OP
#undef CHECK_EQ
#undef CHECK_NE
#undef CHECK_LE
#undef CHECK_LT
#undef CHECK_GE
#undef CHECK_GT
#undef CHECK_NOTNULL
#undef COMPACT_GOOGLE_LOG_FATAL

#define COMPACT_GOOGLE_LOG_FATAL ::kessra::FatalMessage(__FILE__, __LINE__)

#define CHECK(condition)                                        \
  (__builtin_expect(!!(condition), 1))                          \
      ? (void)0                                                 \
      : ::kessra::check_internal::Voidify() &                   \
            ::kessra::FatalMessage(__FILE__, __LINE__).stream() \
                << "Check failed: " #condition " "

// The loop body runs at most once: a failure that only logs (under
// ScopedLoggingChecks) goes on after the statement.
#define KESSRA_CHECK_OP(name, op, val1, val2)              \
  for (std::unique_ptr<std::string> kessra_check_result_ = \
           ::kessra::check_internal::Check##name##Impl(    \
               (val1), (val2), #val1 " " #op " " #val2);   \
       kessra_check_result_; kessra_check_result_.reset()) \
  ::kessra::FatalMessage(__FILE__, __LINE__, *kessra_check_result_).stream()

#define CHECK_EQ(val1, val2) KESSRA_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) KESSRA_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LE(val1, val2) KESSRA_CHECK_OP(LE, <=, val1, val2)
#define CHECK_LT(val1, val2) KESSRA_CHECK_OP(LT, <, val1, val2)
#define CHECK_GE(val1, val2) KESSRA_CHECK_OP(GE, >=, val1, val2)
#define CHECK_GT(val1, val2) KESSRA_CHECK_OP(GT, >, val1, val2)

#define CHECK_NOTNULL(val)                                   \
  ::kessra::check_internal::CheckNotNull(__FILE__, __LINE__, \
                                         "'" #val "' Must be non NULL", (val))

#endif  // KESSRA_UTIL_CHECK_HPP_
