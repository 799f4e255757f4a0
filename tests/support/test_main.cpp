// Entry point of the framework's test binaries.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork a process that may hold worker threads and a context;
  // re-executing the binary keeps the child's state clean.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 0;
  ::google::InitGoogleLogging(argv[0]);
  return RUN_ALL_TESTS();
}
