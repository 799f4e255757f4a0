// A worker's context, with several devices of the host device layer.
#include "kessra/internal_thread.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kessra/common.hpp"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

// Runs `body` as its worker.
class Worker : public InternalThread {
 public:
  template <typename F>
  explicit Worker(F body) : body_(body) {}
  // Stops here, while body_ still exists: members are destroyed before the base destructor runs,
  // and a live worker would still be calling body_.
  ~Worker() override { StopInternalThread(); }

 protected:
  void InternalThreadEntry() override { body_(this); }

 private:
  std::function<void(Worker*)> body_;
};

TEST(InternalThreadHostTest, AWorkerInheritsDeviceModeSolverCountAndRootFlag) {
  kessra_host::set_device_count(2);
  Kessra::SetDevice(1);
  Kessra::set_mode(Kessra::GPU);
  Kessra::set_solver_count(2);
  Kessra::set_root_solver(false);

  // Each local starts at a value the worker must not report, so a body that never ran fails the
  // expectations.
  int device = -1, handle_device = -1, generator_device = -1;
  Kessra::Brew mode = Kessra::CPU;
  int solver_count = 0;
  bool root_solver = true;
  Worker worker([&](Worker*) {
    CUDA_CHECK(cudaGetDevice(&device));
    mode = Kessra::mode();
    solver_count = Kessra::solver_count();
    root_solver = Kessra::root_solver();
    // The context was made after the device became current.
    handle_device = kessra_host::cublas_handle_device(Kessra::cublas_handle());
    generator_device =
        kessra_host::curand_generator_device(Kessra::curand_generator());
  });
  worker.StartInternalThread();
  // The join orders the worker's writes before the reads below, so plain locals captured by
  // reference are enough.
  worker.StopInternalThread();

  // Restored before the expectations so that later tests start from these values. Device 0 is
  // selected before the count drops to 1, because device 1 does not exist after that.
  Kessra::set_mode(Kessra::CPU);
  Kessra::set_solver_count(1);
  Kessra::set_root_solver(true);
  Kessra::SetDevice(0);
  kessra_host::set_device_count(1);

  EXPECT_EQ(device, 1);
  EXPECT_EQ(mode, Kessra::GPU);
  EXPECT_EQ(solver_count, 2);
  EXPECT_FALSE(root_solver);
  EXPECT_EQ(handle_device, 1);
  EXPECT_EQ(generator_device, 1);
}

}  // namespace
}  // namespace kessra
