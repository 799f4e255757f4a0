// The convolution base's CPU side: the scratch budget and the worker split of
// a pass, the item loops with and without gradient sums, and the row loops
// of the bias. The passes in base_conv_layer.cpp reach these through the CPU
// face; nothing here runs on the GPU.
#include "kessra/layers/base_conv_layer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kessra/util/cpu_features.hpp"
#include "kessra/util/cpu_workers.hpp"

namespace kessra {

namespace {

// The loops below are compiled for the default target and for AVX2's
// 32-byte registers, and RunCpuLoop picks one copy per call. Both copies
// write the same values, and add them in the same order.

// Sets each of `rows` rows of n elements to values[row], in 32-byte stores
// where the processor has them.
template <typename Dtype>
inline KESSRA_CPU_INLINE void FillRows(Dtype* output, int rows,
                                       std::ptrdiff_t n, const Dtype* values) {
  for (int r = 0; r < rows; ++r) {
    std::fill(output + r * n, output + (r + 1) * n, values[r]);
  }
}

// Adds the sum of each of `rows` rows of n elements to sums[row]. A row is
// summed in 32 interleaved partial sums, which the compiler keeps in vector
// registers so that consecutive additions do not wait on each other, joined
// in a fixed order, then its tail.
template <typename Dtype>
inline KESSRA_CPU_INLINE void AddRowSums(const Dtype* input, int rows,
                                         std::ptrdiff_t n, Dtype* sums) {
  constexpr int kLanes = 32;
  for (int r = 0; r < rows; ++r) {
    const Dtype* row = input + r * n;
    Dtype lanes[kLanes] = {};
    std::ptrdiff_t x = 0;
    for (; x + kLanes <= n; x += kLanes) {
      for (int k = 0; k < kLanes; ++k) lanes[k] += row[x + k];
    }
    for (int width = kLanes / 2; width > 0; width /= 2) {
      for (int k = 0; k < width; ++k) lanes[k] += lanes[k + width];
    }
    Dtype sum = lanes[0];
    for (; x < n; ++x) sum += row[x];
    sums[r] += sum;
  }
}

}  // namespace

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::fill_cpu_bias(Dtype* output,
                                                const Dtype* bias) {
  // The item's top is usually not in the cache. The library's fill claims
  // its lines without waiting for each to be read first, as stores of the
  // bias would; the bias rows then overwrite lines already in the cache.
  std::memset(output, 0,
              sizeof(Dtype) * num_output_ *
                  static_cast<std::size_t>(top_spatial_size_));
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    FillRows(output, num_output_, top_spatial_size_, bias);
  });
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_bias_cpu(Dtype* output,
                                                   const Dtype* bias) {
  // The product of the bias column with the row of ones adds bias[o] * 1,
  // exactly bias[o], to each position of map o: a plain loop gives the
  // same values without the product's packing, which costs more than the
  // sum at one inner dimension.
  const std::ptrdiff_t spatial = top_spatial_size_;
  for (int o = 0; o < num_output_; ++o) {
    const Dtype value = bias[o];
    Dtype* map = output + o * spatial;
    for (std::ptrdiff_t s = 0; s < spatial; ++s) map[s] += value;
  }
}

// The product of each map with the column of ones is the map's sum. On the
// CPU it is added without the library: its vector products take their work
// buffer from an allocator behind one lock for the whole process, and the
// workers of a pass, each adding an item's sums every few microseconds,
// would hand that lock from core to core.
template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_bias_cpu(Dtype* bias,
                                                    const Dtype* input) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    AddRowSums(input, num_output_, top_spatial_size_, bias);
  });
}

template <typename Dtype>
std::size_t BaseConvolutionLayer<Dtype>::column_bytes() const {
  return is_pointwise_
             ? 0
             : sizeof(Dtype) * static_cast<std::size_t>(column_buffer_.count());
}

template <typename Dtype>
std::size_t BaseConvolutionLayer<Dtype>::sum_bytes() const {
  return sizeof(Dtype) * (static_cast<std::size_t>(this->blobs_[0]->count()) +
                          (bias_term_ ? num_output_ : 0));
}

template <typename Dtype>
std::size_t BaseConvolutionLayer<Dtype>::cpu_scratch_budget_bytes() const {
  const std::size_t one_worker = column_bytes() + sum_bytes();
  const std::size_t budget = std::min(
      kCpuScratchCeilingBytes,
      std::max(kCpuScratchFloorBytes, kCpuScratchWorkers * one_worker));
  return std::max(one_worker, budget);
}

template <typename Dtype>
int BaseConvolutionLayer<Dtype>::PassWorkers(double work,
                                             std::size_t per_worker,
                                             std::size_t shared) {
  // Each worker gets at least this many multiply-adds (a few tenths of a
  // millisecond on one core).
  const double kMinWorkPerWorker = 1 << 18;
  int num_workers = WorkersByWork(work, kMinWorkPerWorker, num_items_);
  const std::size_t budget = cpu_scratch_budget_bytes();
  if (per_worker > 0) {
    const std::size_t room = budget > shared ? budget - shared : 0;
    const std::size_t workers_by_memory = room / per_worker;
    if (workers_by_memory < static_cast<std::size_t>(num_workers)) {
      num_workers = static_cast<int>(workers_by_memory);
    }
  }
  return std::max(num_workers, 1);
}

template <typename Dtype>
Dtype* BaseConvolutionLayer<Dtype>::ThreadColumns() {
  return is_pointwise_ ? nullptr
                       : static_cast<Dtype*>(CpuThreadScratch(
                             kCpuScratchColumns, column_bytes()));
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::FetchShapesForWorkers() {
  image_shape_.cpu_data();
  kernel_sizes_.cpu_data();
  pads_.cpu_data();
  strides_.cpu_data();
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::NoteScratch(std::size_t bytes) {
  cpu_scratch_peak_bytes_ = std::max(cpu_scratch_peak_bytes_, bytes);
}

namespace {

// The counts of workers' column buffers that a pass has taken: each slot
// sets its own entry, so no two threads write the same byte.
std::size_t SlotsUsed(const std::vector<unsigned char>& used) {
  return static_cast<std::size_t>(std::count(used.begin(), used.end(), 1));
}

}  // namespace

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForEachItem_cpu(const ItemPass& item,
                                                  double item_work) {
  const std::size_t columns = column_bytes();
  const int num_workers = PassWorkers(item_work * num_items_, columns, 0);
  if (num_workers <= 1) {
    Dtype* col_buff = ThreadColumns();
    NoteScratch(columns);
    for (int n = 0; n < num_items_; ++n) item(n, col_buff);
    TrimCpuThreadScratch();
    return;
  }
  // The workers' products run with BLAS single-threaded.
  ScopedSingleThreadedBlas single_threaded_blas;
  FetchShapesForWorkers();
  // Nothing is summed across items: they are taken one at a time by
  // whichever worker is free, which keeps every core busy to the end of the
  // pass however the workers start.
  std::vector<unsigned char> used(num_workers, 0);
  RunCpuTasks(num_items_, num_workers, [&](int n, int w) {
    used[w] = 1;
    item(n, ThreadColumns());
  });
  NoteScratch(SlotsUsed(used) * columns);
  TrimCpuThreadScratch();
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForEachItemWithSums_cpu(
    const SumPass& sum, double sum_work, const BottomPass& bottom,
    double bottom_work, Dtype* weight_diff, Dtype* bias_diff) {
  if (weight_diff == nullptr && bias_diff == nullptr) {
    if (bottom) {
      ForEachItem_cpu(
          [&](int n, Dtype* col_buff) { bottom(n, col_buff, false); },
          bottom_work);
    }
    return;
  }
  const std::size_t weight_count =
      weight_diff == nullptr ? 0 : this->blobs_[0]->count();
  const std::size_t bias_count = bias_diff == nullptr ? 0 : num_output_;
  const std::size_t sum_count = weight_count + bias_count;
  const std::size_t one_sum = sizeof(Dtype) * sum_count;
  const int num_items = num_items_;
  // The runs. Joining a run's sums costs about one addition per sum
  // element, against the products' column positions of multiply-adds per
  // element and item: a run holds enough items for kRunPositions of them,
  // which keeps the joins below a percent of a one-worker pass. At most
  // kMaxRuns, which is enough for every worker of a large machine when the
  // bottom gradients fill in beside the runs, and whole sets of sums in at
  // most half the scratch budget. All of it follows from the batch and the
  // layer's sizes, whichever gradients the pass computes.
  constexpr int kRunPositions = 256;
  constexpr int kMaxRuns = 64;
  const int positions = std::max(1, col_spatial_size_);
  const int items_per_run = (kRunPositions + positions - 1) / positions;
  int num_runs = std::min(std::min(num_items, kMaxRuns),
                          (num_items + items_per_run - 1) / items_per_run);
  const std::size_t runs_by_memory =
      1 + cpu_scratch_budget_bytes() / 2 / sum_bytes();
  if (runs_by_memory < static_cast<std::size_t>(num_runs)) {
    num_runs = static_cast<int>(runs_by_memory);
  }
  num_runs = std::max(num_runs, 1);
  const std::size_t columns = column_bytes();
  const double work = num_items * (sum_work + (bottom ? bottom_work : 0));
  int num_workers = PassWorkers(work, columns, (num_runs - 1) * one_sum);
  if (!bottom) num_workers = std::min(num_workers, num_runs);
  const auto run_begin = [&](int r) {
    return WorkerFirstItem(r, num_items, num_runs);
  };
  // Where run r (from 1) keeps its sums, of sum_count elements each: the
  // weight's, then the bias's.
  Dtype* run_sums = nullptr;
  const auto run_pointers = [&](int r, Dtype** weights, Dtype** bias) {
    if (r == 0) {
      *weights = weight_diff;
      *bias = bias_diff;
      return;
    }
    Dtype* sums = run_sums + (num_workers <= 1 ? 0 : (r - 1) * sum_count);
    *weights = weight_diff == nullptr ? nullptr : sums;
    *bias = bias_diff == nullptr ? nullptr : sums + weight_count;
    if (*bias != nullptr) std::fill(*bias, *bias + bias_count, Dtype(0));
  };
  const auto run_items = [&](int r, Dtype* col_buff, bool with_bottom) {
    Dtype* weights;
    Dtype* bias;
    run_pointers(r, &weights, &bias);
    const int begin = run_begin(r), end = run_begin(r + 1);
    for (int n = begin; n < end; ++n) {
      sum(n, col_buff, weights, bias, r > 0 && n == begin);
      if (with_bottom) bottom(n, col_buff, true);
    }
  };
  // Adds sums of run r into the diffs over [begin, end) of the weight's
  // elements, and all of the bias's when with_bias.
  const auto join = [&](const Dtype* sums, std::size_t begin, std::size_t end,
                        bool with_bias) {
    for (std::size_t i = begin; i < end; ++i) weight_diff[i] += sums[i];
    if (with_bias) {
      for (std::size_t i = 0; i < bias_count; ++i) {
        bias_diff[i] += sums[weight_count + i];
      }
    }
  };

  if (num_workers <= 1) {
    // One set of sums serves every run in turn: each is joined as soon as
    // it ends, in run order, which gives the same additions as joining all
    // of them at the end.
    Dtype* col_buff = ThreadColumns();
    if (num_runs > 1) {
      run_sums =
          static_cast<Dtype*>(CpuThreadScratch(kCpuScratchSums, one_sum));
    }
    NoteScratch(columns + (num_runs > 1 ? one_sum : 0));
    for (int r = 0; r < num_runs; ++r) {
      run_items(r, col_buff, static_cast<bool>(bottom));
      if (r > 0) join(run_sums, 0, weight_count, bias_count > 0);
    }
    TrimCpuThreadScratch();
    return;
  }
  ScopedSingleThreadedBlas single_threaded_blas;
  FetchShapesForWorkers();
  if (num_runs > 1) {
    run_sums = static_cast<Dtype*>(
        CpuThreadScratch(kCpuScratchSums, (num_runs - 1) * one_sum));
  }
  // The runs first, the longest tasks, then the bottom gradients one item
  // at a time, which even out the workers' ends.
  std::vector<unsigned char> used(num_workers, 0);
  const int bottom_tasks = bottom ? num_items : 0;
  RunCpuTasks(num_runs + bottom_tasks, num_workers, [&](int task, int w) {
    used[w] = 1;
    if (task < num_runs) {
      run_items(task, ThreadColumns(), false);
    } else {
      bottom(task - num_runs, ThreadColumns(), false);
    }
  });
  NoteScratch(SlotsUsed(used) * columns + (num_runs - 1) * one_sum);
  // The join adds the other runs' sums to the first's, run after run for
  // every element. Split by element across the workers, it does the same
  // additions in the same order as one worker does; the few of the bias
  // follow on this thread.
  SplitAcrossWorkers(
      num_workers, static_cast<int>(weight_count), [&](int begin, int end) {
        for (int r = 1; r < num_runs; ++r) {
          join(run_sums + (r - 1) * sum_count, begin, end, false);
        }
      });
  for (int r = 1; r < num_runs && bias_count > 0; ++r) {
    join(run_sums + (r - 1) * sum_count, 0, 0, true);
  }
  TrimCpuThreadScratch();
}

// The members defined here, for both element types; the rest of the class is
// instantiated with it in base_conv_layer.cpp.
#define KESSRA_INSTANTIATE_CONV_CPU(Dtype)                                     \
  template std::size_t BaseConvolutionLayer<Dtype>::cpu_scratch_budget_bytes() \
      const;                                                                   \
  template void BaseConvolutionLayer<Dtype>::ForEachItem_cpu(                  \
      const ItemPass& item, double item_work);                                 \
  template void BaseConvolutionLayer<Dtype>::ForEachItemWithSums_cpu(          \
      const SumPass& sum, double sum_work, const BottomPass& bottom,           \
      double bottom_work, Dtype* weight_diff, Dtype* bias_diff);               \
  template void BaseConvolutionLayer<Dtype>::fill_cpu_bias(Dtype* output,      \
                                                           const Dtype* bias); \
  template void BaseConvolutionLayer<Dtype>::forward_bias_cpu(                 \
      Dtype* output, const Dtype* bias);                                       \
  template void BaseConvolutionLayer<Dtype>::backward_bias_cpu(                \
      Dtype* bias, const Dtype* input)

KESSRA_INSTANTIATE_CONV_CPU(float);
KESSRA_INSTANTIATE_CONV_CPU(double);

}  // namespace kessra
