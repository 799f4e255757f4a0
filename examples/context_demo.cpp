// Shows the per-thread context and the device layer at work: the context's
// mode and generators, a device report, and a matrix product computed on the
// device through the context's cuBLAS handle.
#include <cstdio>
#include <vector>

#include "kessra/common.hpp"

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  kessra::GlobalInit(&argc, &argv);
  using kessra::Kessra;

  LOG(INFO) << "Mode at start: "
            << (Kessra::mode() == Kessra::CPU ? "CPU" : "GPU")
            << ", solver count " << Kessra::solver_count() << ", root solver "
            << (Kessra::root_solver() ? "yes" : "no");
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess) devices = 0;
  LOG(INFO) << "Devices: " << devices;
  if (devices == 0) return 0;

  Kessra::SetDevice(0);
  Kessra::set_mode(Kessra::GPU);
  Kessra::set_random_seed(1701);
  Kessra::DeviceQuery();

  // C = A * B for A (2x3) and B (3x2), row-major, through column-major
  // cuBLAS by computing C^T = B^T * A^T.
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};
  const std::vector<float> b = {7, 8, 9, 10, 11, 12};
  std::vector<float> c(4, 0.f);
  float *da, *db, *dc;
  CUDA_CHECK(
      cudaMalloc(reinterpret_cast<void**>(&da), a.size() * sizeof(float)));
  CUDA_CHECK(
      cudaMalloc(reinterpret_cast<void**>(&db), b.size() * sizeof(float)));
  CUDA_CHECK(
      cudaMalloc(reinterpret_cast<void**>(&dc), c.size() * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(da, a.data(), a.size() * sizeof(float),
                        cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(db, b.data(), b.size() * sizeof(float),
                        cudaMemcpyHostToDevice));
  const float one = 1.f, zero = 0.f;
  CUBLAS_CHECK(cublasSgemm(Kessra::cublas_handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2,
                           2, 3, &one, db, 2, da, 3, &zero, dc, 2));
  CUDA_CHECK(cudaMemcpy(c.data(), dc, c.size() * sizeof(float),
                        cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(da));
  CUDA_CHECK(cudaFree(db));
  CUDA_CHECK(cudaFree(dc));
  std::printf("A * B on device 0 = [%g %g; %g %g]\n", c[0], c[1], c[2], c[3]);

  // Random numbers from the context's device generator.
  float* dr;
  std::vector<float> r(4);
  CUDA_CHECK(
      cudaMalloc(reinterpret_cast<void**>(&dr), r.size() * sizeof(float)));
  CURAND_CHECK(curandGenerateUniform(Kessra::curand_generator(), dr, r.size()));
  CUDA_CHECK(cudaMemcpy(r.data(), dr, r.size() * sizeof(float),
                        cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(dr));
  std::printf("uniform draws in (0, 1]: %g %g %g %g\n", r[0], r[1], r[2], r[3]);
  return 0;
}
