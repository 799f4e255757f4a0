// Convolution, its gradients, the bias gradient and the bias addition of the
// host build.
//
// Every pass splits the batch over the CPU workers, with BLAS single-threaded
// inside them. The algorithms that take workspace unfold a chunk of a
// worker's items into columns there and run one matrix product per chunk
// through CBLAS: the "GEMM" kinds unfold the worker's whole run at once, the
// others one item at a time, and algorithm 0 of each kind works element by
// element without workspace. Every result is blended into its destination
// through the descriptor's strides, so that any layout and any alpha and
// beta hold.
#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kessra/util/cpu_workers.hpp"
#include "kessra_cudnn/cudnn.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace {

// The sizes of one convolution call, checked for consistency.
struct Geometry {
  int n, c, h, w;  // input
  int k, kh, kw;   // filter
  int ho, wo;      // output
  int pad_h, pad_w, stride_h, stride_w;
  cudnnDataType_t data_type;

  // Number of weights in one filter, which is also the row count of the unfolded matrix. 3 input
  // channels and a 3 x 3 filter give 3 * 3 * 3 = 27. The first factor is widened so that the whole
  // product is computed in long.
  long Rows() const { return static_cast<long>(c) * kh * kw; }   // K
  // Number of places the filter is applied per item, which is the number of columns one item adds
  // to the unfolded matrix. A 4 x 4 output gives 16.
  long Positions() const { return static_cast<long>(ho) * wo; }  // P
  std::size_t Element() const {
    return data_type == CUDNN_DATA_DOUBLE ? sizeof(double) : sizeof(float);
  }
  // The filter has no strides of its own here: it is one dense K x C x KH x KW block, so its byte
  // count is just the product of its extents. The memory checks of the passes rely on this for w
  // and dw.
  std::size_t FilterBytes() const {
    return static_cast<std::size_t>(k) * Rows() * Element();
  }
};

// CUDNN_STATUS_BAD_PARAM unless every operand is set, of one data type, and
// y has the extents the convolution of x by the filter gives.
cudnnStatus_t Describe(cudnnHandle_t handle, const TensorDescriptor* x,
                       const FilterDescriptor* filter,
                       const ConvolutionDescriptor* conv,
                       const TensorDescriptor* y, Geometry* g) {
  // The pointers are tested before anything is read through them; the is_set test that follows
  // dereferences all four descriptors.
  if (handle == nullptr || x == nullptr || filter == nullptr ||
      conv == nullptr || y == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (!x->is_set || !filter->is_set || !conv->is_set || !y->is_set) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (x->data_type != filter->data_type || x->data_type != y->data_type) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // The gradient passes use this same mapping: the data gradient passes dx as x, and both
  // gradients pass dy as y. One Geometry therefore describes the forward convolution whichever
  // operand is being computed.
  g->n = x->dims[0];
  g->c = x->dims[1];
  g->h = x->dims[2];
  g->w = x->dims[3];
  g->k = filter->dims[0];
  g->kh = filter->dims[2];
  g->kw = filter->dims[3];
  g->pad_h = conv->pad[0];
  g->pad_w = conv->pad[1];
  g->stride_h = conv->stride[0];
  g->stride_w = conv->stride[1];
  g->data_type = x->data_type;
  // Each filter spans all input channels, so its second extent has to equal the channel count of
  // x. Rows() and FilterOffset build on that.
  if (filter->dims[1] != g->c) return CUDNN_STATUS_BAD_PARAM;
  // Distance the filter's first row can travel over the padded input, with the padding counted on
  // both sides.
  const int span_h = g->h + 2 * g->pad_h - g->kh;
  const int span_w = g->w + 2 * g->pad_w - g->kw;
  // This has to come before the division. Integer division truncates toward zero, so a span of -1
  // with stride 2 would give -1 / 2 + 1 = 1 and pass a filter larger than the padded input as
  // having one output row.
  if (span_h < 0 || span_w < 0) return CUDNN_STATUS_BAD_PARAM;
  // With h = 5, pad 1, a filter of 3 rows and stride 2, the span is 5 + 2 - 3 = 4 and the output
  // has 4 / 2 + 1 = 3 rows. A remainder of the division is dropped, so the last input rows may be
  // covered by no window.
  g->ho = span_h / g->stride_h + 1;
  g->wo = span_w / g->stride_w + 1;
  if (y->dims[0] != g->n || y->dims[1] != g->k || y->dims[2] != g->ho ||
      y->dims[3] != g->wo) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return CUDNN_STATUS_SUCCESS;
}

// Items unfolded per product by each algorithm; 0 for the element-wise
// algorithm 0, -1 for an algorithm the host does not provide.
int ForwardChunk(cudnnConvolutionFwdAlgo_t algo, const Geometry& g) {
  switch (algo) {
    case CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM: return 0;
    case CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM: return 1;
    // The batch size is only an upper bound; Plan::Room cuts it down to the length of the worker's
    // own run.
    case CUDNN_CONVOLUTION_FWD_ALGO_GEMM: return g.n;
    default: return -1;
  }
}

// Same meaning of the return values as ForwardChunk: callers test for a negative value first, and
// the passes take 0 as the signal for their element-wise branch.
int FilterChunk(cudnnConvolutionBwdFilterAlgo_t algo, const Geometry& g) {
  switch (algo) {
    case CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0: return 0;
    case CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1: return g.n;
    case CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3: return 1;
    default: return -1;
  }
}

int DataChunk(cudnnConvolutionBwdDataAlgo_t algo, const Geometry& g) {
  switch (algo) {
    case CUDNN_CONVOLUTION_BWD_DATA_ALGO_0: return 0;
    case CUDNN_CONVOLUTION_BWD_DATA_ALGO_1: return g.n;
    default: return -1;
  }
}

// Every pass splits the items into one contiguous run a worker; a worker
// works through its run in products of up to `chunk` items, with room of its
// own in the workspace for that many. The worker count is the process's CPU
// worker count (at most one a item), fixed at first use, so that a
// workspace size answered once fits every later call and a result depends
// only on the call's operands.
int ProcessWorkers() {
  static const int workers = kessra::CpuWorkerCount();
  return workers;
}

// Splits the batch and the workspace alike. If 5 items fall into runs of 3 and 2, a chunk of 5
// gives rooms of 3 and 2 (5 in total), while a chunk of 1 gives rooms of 1 and 1 (2 in total). The
// size queries and the passes both build it from the same geometry and chunk, which is what makes
// the offsets of a pass fit the size that was reported.
struct Plan {
  // The outer max keeps one worker even for a batch of 0, so the count handed on is never 0.
  Plan(const Geometry& g, int items_per_product)
      : n(g.n),
        workers(std::max(1, std::min(g.n, ProcessWorkers()))),
        chunk(items_per_product) {}
  int First(int w) const { return kessra::WorkerFirstItem(w, n, workers); }
  // Items of room worker w holds: its run, or one product of it.
  int Room(int w) const { return std::min(chunk, First(w + 1) - First(w)); }
  // Sum of the rooms of the workers before w, and so the start of w's part of the workspace,
  // counted in items. Since the parts follow one another without overlap, the workers can write
  // theirs without locking.
  std::uint64_t RoomBefore(int w) const {
    std::uint64_t room = 0;
    for (int v = 0; v < w; ++v) room += Room(v);
    return room;
  }
  std::uint64_t TotalRoom() const { return RoomBefore(workers); }

  int n, workers, chunk;
};

// Workspace elements an item of room takes: the columns and the dense output
// of the product in forward and in the filter gradient (for the dense output
// gradient there); the dense output gradient, the columns and the dense
// input gradient in the data gradient. The filter gradient adds a partial
// filter sum a worker.
std::uint64_t ForwardItemElements(const Geometry& g) {
  // For a 3 x 4 x 4 input and 8 filters of 3 x 3 with pad 1 and stride 1, Rows() is 27 and
  // Positions() is 16, so an item takes (27 + 8) * 16 = 560 elements. The passes carve up their
  // room in the same proportions, so a change here must be matched there.
  return (static_cast<std::uint64_t>(g.Rows()) + g.k) *
         static_cast<std::uint64_t>(g.Positions());
}

// The same example adds 3 * 4 * 4 = 48 elements for the dense input gradient, which makes 608 an
// item.
std::uint64_t DataItemElements(const Geometry& g) {
  return ForwardItemElements(g) + static_cast<std::uint64_t>(g.c) * g.h *
                                      static_cast<std::uint64_t>(g.w);
}

std::uint64_t FilterSumElements(const Geometry& g) {
  return static_cast<std::uint64_t>(g.k) * static_cast<std::uint64_t>(g.Rows());
}

// With the 560 elements above and 5 items in runs of 3 and 2, unfolding whole runs takes 5 * 560 =
// 2800 elements and unfolding single items 2 * 560 = 1120.
std::uint64_t ForwardElements(const Geometry& g, int chunk) {
  return Plan(g, chunk).TotalRoom() * ForwardItemElements(g);
}

// The partial sums are counted per worker and not per item of room, because a worker keeps adding
// to one sum through all its products. BackwardFilter places them behind the rooms of all workers.
std::uint64_t FilterElements(const Geometry& g, int chunk) {
  const Plan plan(g, chunk);
  return plan.TotalRoom() * ForwardItemElements(g) +
         static_cast<std::uint64_t>(plan.workers) * FilterSumElements(g);
}

std::uint64_t DataElements(const Geometry& g, int chunk) {
  return Plan(g, chunk).TotalRoom() * DataItemElements(g);
}

std::uint64_t Bytes(const Geometry& g, std::uint64_t elements) {
  return elements * g.Element();
}

// c = op(a) op(b) + beta c, row-major and dense.
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
          const float* a, const float* b, float beta, float* c) {
  // In row-major order a leading dimension is the stored row length: a is m x k as stored when it
  // is not transposed and k x m when it is, and b follows the same rule with k and n. With beta 0
  // BLAS does not read c, so the products may write into workspace that was never initialised.
  cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, 1.f, a,
              ta == CblasNoTrans ? k : m, b, tb == CblasNoTrans ? n : k, beta,
              c, n);
}

// Overload for double, so that the pass templates can call Gemm with T pointers without naming a
// precision.
void Gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
          const double* a, const double* b, double beta, double* c) {
  cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, 1.0, a,
              ta == CblasNoTrans ? k : m, b, tb == CblasNoTrans ? n : k, beta,
              c, n);
}

// Unfolds items n0 .. n0 + b - 1 of x into cols: row (c, i, j), column
// (item, oh, ow); positions in the padding read 0.
template <typename T>
void Unfold(const Geometry& g, const TensorDescriptor& xd, const T* x, int n0,
            int b, T* cols) {
  // The row length follows b, the items really unfolded, and not the room, so the matrix has no
  // gaps and b * P serves as its leading dimension in Gemm.
  const long width = b * g.Positions();
  long row = 0;
  for (int c = 0; c < g.c; ++c)
    for (int i = 0; i < g.kh; ++i)
      for (int j = 0; j < g.kw; ++j, ++row) {
        // The loops below fill this row from left to right in the order item, oh, ow. Gather lays
        // out dy in the same column order, and Forward reads its product back in it; the three
        // have to stay in step.
        T* out = cols + row * width;
        for (int item = 0; item < b; ++item)
          for (int oh = 0; oh < g.ho; ++oh) {
            // Input row that filter row i meets at output row oh. With pad 1, oh = 0 and i = 0
            // this is -1, a padding row, for which the range test below stores 0 without touching
            // x.
            const int ih = oh * g.stride_h - g.pad_h + i;
            for (int ow = 0; ow < g.wo; ++ow) {
              const int iw = ow * g.stride_w - g.pad_w + j;
              *out++ = ih < 0 || ih >= g.h || iw < 0 || iw >= g.w
                           ? T(0)
                           : x[host::Offset(xd, n0 + item, c, ih, iw)];
            }
          }
      }
}

// Adds the columns back onto a dense b x C x H x W block, the reverse of
// Unfold.
template <typename T>
void Fold(const Geometry& g, const T* cols, int b, T* dense) {
  const long width = b * g.Positions();
  const long item_size = static_cast<long>(g.c) * g.h * g.w;
  // The block has to start from zero since the loops below only add to it, and it may still hold
  // the result of the worker's previous product.
  std::memset(dense, 0, sizeof(T) * item_size * b);
  long row = 0;
  for (int c = 0; c < g.c; ++c)
    for (int i = 0; i < g.kh; ++i)
      for (int j = 0; j < g.kw; ++j, ++row) {
        const T* in = cols + row * width;
        for (int item = 0; item < b; ++item)
          for (int oh = 0; oh < g.ho; ++oh) {
            const int ih = oh * g.stride_h - g.pad_h + i;
            // The read pointer advances in the loop header, so that the continue below still steps
            // over the column entry of a padding position.
            for (int ow = 0; ow < g.wo; ++ow, ++in) {
              const int iw = ow * g.stride_w - g.pad_w + j;
              // What falls on the padding belongs to no input element and is dropped.
              if (ih < 0 || ih >= g.h || iw < 0 || iw >= g.w) continue;
              // Adds instead of storing, because overlapping windows reach the same input element:
              // with a filter of 3 rows and stride 1, an inner row collects shares from three
              // output rows.
              dense[item * item_size + (static_cast<long>(c) * g.h + ih) * g.w +
                    iw] += *in;
            }
          }
      }
}

// Copies items n0 .. n0 + b - 1 of dy into a dense K x (b P) block.
template <typename T>
void Gather(const Geometry& g, const TensorDescriptor& dyd, const T* dy, int n0,
            int b, T* dense) {
  // The output map is the outermost loop, ahead of the item, so that row m holds that map for all
  // b items side by side. This matches the columns of Unfold and lets the product pair them
  // position by position.
  for (int m = 0; m < g.k; ++m)
    for (int item = 0; item < b; ++item)
      for (int oh = 0; oh < g.ho; ++oh)
        for (int ow = 0; ow < g.wo; ++ow)
          *dense++ = dy[host::Offset(dyd, n0 + item, m, oh, ow)];
}

// Reads one input element by its possibly out-of-range coordinates and gives 0 in the padding. The
// element-wise branches use it where the other algorithms have Unfold.
template <typename T>
T Input(const Geometry& g, const TensorDescriptor& xd, const T* x, int n, int c,
        int ih, int iw) {
  if (ih < 0 || ih >= g.h || iw < 0 || iw >= g.w) return T(0);
  return x[host::Offset(xd, n, c, ih, iw)];
}

// Position in the dense filter. For 3 channels and 3 x 3 filters, (m, c, i, j) = (1, 2, 0, 1)
// gives ((1 * 3 + 2) * 3 + 0) * 3 + 1 = 46, which is row m = 1 of 27 weights plus 19. That 19 is
// also the row Unfold gives to (2, 0, 1), so the filter can go into Gemm as a K x Rows() matrix
// without being copied.
template <typename T>
long FilterOffset(const Geometry& g, int m, int c, int i, int j) {
  return ((static_cast<long>(m) * g.c + c) * g.kh + i) * g.kw + j;
}

// Computes y from x and w. Both branches form the full sum for an output element first and blend
// it once, so beta is applied to the old value exactly one time. Each worker writes only the items
// of its own run.
template <typename T>
void Forward(const Geometry& g, T alpha, const TensorDescriptor& xd, const T* x,
             const T* w, int chunk, T* workspace, T beta,
             const TensorDescriptor& yd, T* y) {
  const Plan plan(g, chunk);
  if (chunk == 0) {
    kessra::SplitAcrossWorkers(plan.workers, g.n, [&](int first, int last) {
      for (int n = first; n < last; ++n)
        for (int m = 0; m < g.k; ++m)
          for (int oh = 0; oh < g.ho; ++oh)
            for (int ow = 0; ow < g.wo; ++ow) {
              T sum = 0;
              for (int c = 0; c < g.c; ++c)
                for (int i = 0; i < g.kh; ++i)
                  for (int j = 0; j < g.kw; ++j) {
                    // The filter is not flipped: weight (i, j) meets the input at offset (+i, +j)
                    // from the window's corner.
                    sum += w[FilterOffset<T>(g, m, c, i, j)] *
                           Input(g, xd, x, n, c, oh * g.stride_h - g.pad_h + i,
                                 ow * g.stride_w - g.pad_w + j);
                  }
              host::Blend(alpha, sum, beta, &y[host::Offset(yd, n, m, oh, ow)]);
            }
    });
    return;
  }
  const long p = g.Positions();
  kessra::RunOnCpuWorkers(plan.workers, [&](int worker) {
    // Room is 0 only for an empty run, since the chunk is at least 1 here; the product loop is
    // then not entered, so its step of 0 does no harm.
    const int room = plan.Room(worker);
    T* cols = workspace + plan.RoomBefore(worker) * ForwardItemElements(g);
    // The columns take Rows() * room * P elements and the dense output K * room * P, which
    // together make room * ForwardItemElements, exactly this worker's part.
    T* out = cols + g.Rows() * room * p;
    const int last = plan.First(worker + 1);
    for (int n0 = plan.First(worker); n0 < last; n0 += room) {
      // Cuts the last product to the items left. A run of 5 with a room of 2 would go as 2, 2 and
      // 1; with the chunks ForwardChunk hands out, 1 or the whole batch, b equals the room.
      const int b = std::min(room, last - n0);
      Unfold(g, xd, x, n0, b, cols);
      // (K x Rows) times (Rows x b P) gives K x (b P): each entry is one output element, the
      // weights of map m against one unfolded window.
      Gemm(CblasNoTrans, CblasNoTrans, g.k, static_cast<int>(b * p),
           static_cast<int>(g.Rows()), w, cols, T(0), out);
      for (int m = 0; m < g.k; ++m)
        for (int item = 0; item < b; ++item)
          for (int oh = 0; oh < g.ho; ++oh)
            for (int ow = 0; ow < g.wo; ++ow) {
              // Row m of the product is b * P long and holds the items one after another. With b =
              // 2 and P = 16, map 1 of item 1 starts at (1 * 2 + 1) * 16 = 48.
              host::Blend(alpha, out[(m * b + item) * p + oh * g.wo + ow], beta,
                          &y[host::Offset(yd, n0 + item, m, oh, ow)]);
            }
    }
  });
}

// Computes dw, where every element depends on the whole batch. Splitting by items would therefore
// make workers write the same elements; the element-wise branch avoids this by splitting over
// output maps, the other by giving each worker a private sum that is joined afterwards.
template <typename T>
void BackwardFilter(const Geometry& g, T alpha, const TensorDescriptor& xd,
                    const T* x, const TensorDescriptor& dyd, const T* dy,
                    int chunk, T* workspace, T beta, T* dw) {
  const long filter_size = g.k * g.Rows();
  if (chunk == 0) {
    // Each filter element sums over the whole batch, so the workers take
    // output maps.
    const int workers = std::max(1, std::min(g.k, ProcessWorkers()));
    kessra::SplitAcrossWorkers(workers, g.k, [&](int first, int last) {
      for (int m = first; m < last; ++m)
        for (int c = 0; c < g.c; ++c)
          for (int i = 0; i < g.kh; ++i)
            for (int j = 0; j < g.kw; ++j) {
              T sum = 0;
              for (int n = 0; n < g.n; ++n)
                for (int oh = 0; oh < g.ho; ++oh)
                  for (int ow = 0; ow < g.wo; ++ow) {
                    // Pairs the gradient of an output element with the input that weight (c, i, j)
                    // met when that output was computed, using the same index formulas as Forward.
                    sum += dy[host::Offset(dyd, n, m, oh, ow)] *
                           Input(g, xd, x, n, c, oh * g.stride_h - g.pad_h + i,
                                 ow * g.stride_w - g.pad_w + j);
                  }
              host::Blend(alpha, sum, beta,
                          &dw[FilterOffset<T>(g, m, c, i, j)]);
            }
    });
    return;
  }
  const Plan plan(g, chunk);
  const long p = g.Positions();
  // Starts behind the rooms of all workers, in the order in which FilterElements adds up the two
  // parts.
  T* sums = workspace + plan.TotalRoom() * ForwardItemElements(g);
  kessra::RunOnCpuWorkers(plan.workers, [&](int worker) {
    const int room = plan.Room(worker);
    T* cols = workspace + plan.RoomBefore(worker) * ForwardItemElements(g);
    T* dense_dy = cols + g.Rows() * room * p;
    // Private to the worker, so that no two workers add into the same element while they run.
    T* sum = sums + worker * filter_size;
    const int first = plan.First(worker), last = plan.First(worker + 1);
    for (int n0 = first; n0 < last; n0 += room) {
      const int b = std::min(room, last - n0);
      // The product below is (K x b P) times the transposed (Rows x b P), giving K x Rows, the
      // shape of the filter. It sums over positions and items in one go.
      Unfold(g, xd, x, n0, b, cols);
      Gather(g, dyd, dy, n0, b, dense_dy);
      // Later products add to the sum of the earlier ones.
      Gemm(CblasNoTrans, CblasTrans, g.k, static_cast<int>(g.Rows()),
           static_cast<int>(b * p), dense_dy, cols, n0 == first ? T(0) : T(1),
           sum);
    }
  });
  // The workers' sums join in worker order, whichever finished first.
  for (int worker = 1; worker < plan.workers; ++worker) {
    const T* partial = sums + worker * filter_size;
    // Worker 0's sum doubles as the accumulator, which is why the loop starts at worker 1. The
    // fixed order matters because floating-point addition is not associative: joining in order of
    // completion could round differently from run to run.
    for (long e = 0; e < filter_size; ++e) sums[e] += partial[e];
  }
  // Only now are alpha and beta applied. Blending each partial sum on its own would scale the old
  // dw by beta once per worker.
  for (long e = 0; e < filter_size; ++e)
    host::Blend(alpha, sums[e], beta, &dw[e]);
}

// Computes dx from w and dy. The element-wise branch works backwards from each input element to
// the outputs that used it, while the other forms all contributions as columns with one product
// and lets Fold add them up. Items are independent, so splitting by item keeps the workers apart.
template <typename T>
void BackwardData(const Geometry& g, T alpha, const T* w,
                  const TensorDescriptor& dyd, const T* dy, int chunk,
                  T* workspace, T beta, const TensorDescriptor& dxd, T* dx) {
  const Plan plan(g, chunk);
  if (chunk == 0) {
    // Each input element gathers the outputs it fed, so nothing but the
    // destination element is written.
    kessra::SplitAcrossWorkers(plan.workers, g.n, [&](int first, int last) {
      for (int n = first; n < last; ++n)
        for (int c = 0; c < g.c; ++c)
          for (int ih = 0; ih < g.h; ++ih)
            for (int iw = 0; iw < g.w; ++iw) {
              T sum = 0;
              for (int i = 0; i < g.kh; ++i) {
                // Solves ih = oh * stride_h - pad_h + i for oh; top is oh * stride_h. With stride
                // 2, pad 1 and ih = 2, filter rows 0, 1 and 2 give 3, 2 and 1, and only i = 1
                // falls on a window, oh = 1.
                const int top = ih + g.pad_h - i;
                // The sign needs its own test, since a negative multiple of the stride also leaves
                // remainder 0: -2 % 2 is 0, yet no output row lies there.
                if (top < 0 || top % g.stride_h != 0) continue;
                const int oh = top / g.stride_h;
                // A window starting there would run past the last output row. With h = 4, 3 filter
                // rows, pad 1 and stride 1 there are 4 output rows, and ih = 3 with i = 0 gives oh
                // = 4, which is skipped.
                if (oh >= g.ho) continue;
                for (int j = 0; j < g.kw; ++j) {
                  const int left = iw + g.pad_w - j;
                  if (left < 0 || left % g.stride_w != 0) continue;
                  const int ow = left / g.stride_w;
                  if (ow >= g.wo) continue;
                  for (int m = 0; m < g.k; ++m) {
                    sum += w[FilterOffset<T>(g, m, c, i, j)] *
                           dy[host::Offset(dyd, n, m, oh, ow)];
                  }
                }
              }
              // An input element that no window reaches is still blended, with a sum of 0, so that
              // beta acts on all of dx. With h = 4, a filter of one row and stride 2, this happens
              // for rows 1 and 3.
              host::Blend(alpha, sum, beta,
                          &dx[host::Offset(dxd, n, c, ih, iw)]);
            }
    });
    return;
  }
  const long p = g.Positions();
  kessra::RunOnCpuWorkers(plan.workers, [&](int worker) {
    const int room = plan.Room(worker);
    T* dense_dy = workspace + plan.RoomBefore(worker) * DataItemElements(g);
    // The three blocks take K * P, Rows() * P and C * H * W elements an item, the same three terms
    // that DataItemElements adds up.
    T* cols = dense_dy + g.k * room * p;
    T* dense_dx = cols + g.Rows() * room * p;
    const int last = plan.First(worker + 1);
    for (int n0 = plan.First(worker); n0 < last; n0 += room) {
      const int b = std::min(room, last - n0);
      Gather(g, dyd, dy, n0, b, dense_dy);
      // The transposed filter, Rows x K, times the K x (b P) output gradient gives the columns.
      // They are the result of the product here, not its input as in the other two passes.
      Gemm(CblasTrans, CblasNoTrans, static_cast<int>(g.Rows()),
           static_cast<int>(b * p), g.k, w, dense_dy, T(0), cols);
      Fold(g, cols, b, dense_dx);
      // Walks the dense block in the order Fold wrote it: item, channel, row, column.
      const T* in = dense_dx;
      for (int item = 0; item < b; ++item)
        for (int c = 0; c < g.c; ++c)
          for (int ih = 0; ih < g.h; ++ih)
            for (int iw = 0; iw < g.w; ++iw) {
              host::Blend(alpha, *in++, beta,
                          &dx[host::Offset(dxd, n0 + item, c, ih, iw)]);
            }
    }
  });
}

// The first algorithm of `order` (fastest first, the element-wise one last)
// that the preference admits.
template <typename Algo>
Algo Choose(std::initializer_list<Algo> order, int preference,
            std::uint64_t limit, std::uint64_t (*bytes)(const Geometry&, Algo),
            const Geometry& g) {
  // Reads the first entry at once, so the list must not be empty.
  Algo last = *order.begin();
  for (Algo algo : order) {
    last = algo;
    const std::uint64_t need = bytes(g, algo);
    if (preference == 1) return algo;  // fastest, whatever it needs
    // Preference 0 admits only an algorithm without workspace, and preference 2 the first one
    // within the limit. If a list needs 11200, 4480 and 0 bytes, a limit of 5000 passes over the
    // first and returns the second.
    if (preference == 0 && need == 0) return algo;
    if (preference == 2 && need <= limit) return algo;
  }
  // Not reached with the lists below: each ends in an algorithm that needs 0 bytes, which
  // preferences 0 and 2 both admit, and preference 1 returns at the first entry.
  return last;
}

// Used by the algorithm choice, by the size query and by the pass's own check, so that the three
// agree. An unknown algorithm also yields 0 here, so callers have to test ForwardChunk for -1 to
// tell it from one that needs no workspace.
std::uint64_t ForwardBytes(const Geometry& g, cudnnConvolutionFwdAlgo_t algo) {
  const int chunk = ForwardChunk(algo, g);
  return chunk <= 0 ? 0 : Bytes(g, ForwardElements(g, chunk));
}

std::uint64_t FilterBytes(const Geometry& g,
                          cudnnConvolutionBwdFilterAlgo_t algo) {
  const int chunk = FilterChunk(algo, g);
  // The early 0 matters for the element-wise algorithm: with a chunk of 0, FilterElements would
  // still count one partial sum a worker, although that branch uses none.
  return chunk <= 0 ? 0 : Bytes(g, FilterElements(g, chunk));
}

std::uint64_t DataBytes(const Geometry& g, cudnnConvolutionBwdDataAlgo_t algo) {
  const int chunk = DataChunk(algo, g);
  return chunk <= 0 ? 0 : Bytes(g, DataElements(g, chunk));
}

// Choose has branches for exactly these three values, so the algorithm queries turn away others
// before calling it.
bool KnownPreference(int preference) {
  return preference >= 0 && preference <= 2;
}

// The checks of a pass: scaling factors on the host, a workspace no smaller
// than the algorithm needs, every operand whole in memory the handle's
// device reaches.
cudnnStatus_t CheckPass(
    cudnnHandle_t handle, const void* alpha, const void* beta,
    std::uint64_t need, const void* workspace, std::size_t workspace_bytes,
    std::initializer_list<std::pair<const void*, std::size_t>> spans) {
  if (alpha == nullptr || beta == nullptr) return CUDNN_STATUS_BAD_PARAM;
  for (const auto& span : spans) {
    if (span.first == nullptr) return CUDNN_STATUS_BAD_PARAM;
  }
  // A null workspace is accepted when the algorithm needs none; a workspace larger than needed is
  // fine too.
  if (need > workspace_bytes || (need > 0 && workspace == nullptr)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  cudnnStatus_t status = host::CheckMemory(handle, alpha, beta, spans);
  // The workspace is checked in a call of its own because it belongs to the spans only when there
  // is a need. Its span is the need and not workspace_bytes, since the pass touches nothing beyond
  // that.
  if (status == CUDNN_STATUS_SUCCESS && need > 0) {
    status = host::CheckMemory(handle, alpha, beta, {{workspace, need}});
  }
  return status;
}

}  // namespace

// Checks the operands, then picks an algorithm without running it. The candidates are listed from
// the largest workspace to none, the order Choose relies on, and *algo is left untouched on
// failure.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc,
    cudnnConvolutionFwdPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionFwdAlgo_t* algo) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, x_desc, w_desc, conv_desc, y_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (algo == nullptr || !KnownPreference(preference)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  *algo = Choose({CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                  CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM,
                  CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM},
                 preference, memory_limit, &ForwardBytes, g);
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc, cudnnConvolutionFwdAlgo_t algo,
    std::size_t* size_in_bytes) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, x_desc, w_desc, conv_desc, y_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (size_in_bytes == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // Has to come before ForwardBytes, which would report an unsupported algorithm as needing 0
  // bytes.
  if (ForwardChunk(algo, g) < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  *size_in_bytes = ForwardBytes(g, algo);
  return CUDNN_STATUS_SUCCESS;
}

// The filter gradient takes the filter's place in Describe and dy that of the output, so the
// shapes must be those of the forward convolution being differentiated.
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc,
    cudnnConvolutionBwdFilterPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdFilterAlgo_t* algo) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, x_desc, dw_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (algo == nullptr || !KnownPreference(preference)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  *algo = Choose(
      {CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1, CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3,
       CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0},
      preference, memory_limit, &FilterBytes, g);
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardFilterWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc, cudnnConvolutionBwdFilterAlgo_t algo,
    std::size_t* size_in_bytes) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, x_desc, dw_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (size_in_bytes == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // Keeps the size unwritten for an unsupported algorithm instead of answering 0.
  if (FilterChunk(algo, g) < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  *size_in_bytes = FilterBytes(g, algo);
  return CUDNN_STATUS_SUCCESS;
}

// Here dx stands in for the input of the forward convolution. There are two candidates only, the
// whole run at once or element by element, so a limit too small for the first leads straight to
// the one without workspace.
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithm(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc,
    cudnnConvolutionBwdDataPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdDataAlgo_t* algo) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, dx_desc, w_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (algo == nullptr || !KnownPreference(preference)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  *algo = Choose(
      {CUDNN_CONVOLUTION_BWD_DATA_ALGO_1, CUDNN_CONVOLUTION_BWD_DATA_ALGO_0},
      preference, memory_limit, &DataBytes, g);
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardDataWorkspaceSize(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc, cudnnConvolutionBwdDataAlgo_t algo,
    std::size_t* size_in_bytes) {
  Geometry g;
  const cudnnStatus_t status =
      Describe(handle, dx_desc, w_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (size_in_bytes == nullptr) return CUDNN_STATUS_BAD_PARAM;
  if (DataChunk(algo, g) < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  *size_in_bytes = DataBytes(g, algo);
  return CUDNN_STATUS_SUCCESS;
}

// Checks in a fixed order: the descriptors, then whether the algorithm is provided, then the
// pointers and memory. Nothing is written to y until all have passed, so a failed call leaves it
// unchanged.
cudnnStatus_t cudnnConvolutionForward(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionFwdAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  Geometry g;
  cudnnStatus_t status =
      Describe(handle, x_desc, w_desc, conv_desc, y_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  const int chunk = ForwardChunk(algo, g);
  if (chunk < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  // The need is worked out again here from the same functions as the size query, so a caller that
  // allocates the size it was told for these descriptors and this algorithm passes.
  status = CheckPass(handle, alpha, beta, ForwardBytes(g, algo), workspace,
                     workspace_bytes,
                     {{x, host::SpanBytes(*x_desc)},
                      {w, g.FilterBytes()},
                      {y, host::SpanBytes(*y_desc)}});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // The data type selects the template instance and also how alpha and beta are read: for double
  // tensors both must point to doubles.
  if (g.data_type == CUDNN_DATA_FLOAT) {
    Forward(g, *static_cast<const float*>(alpha), *x_desc,
            static_cast<const float*>(x), static_cast<const float*>(w), chunk,
            static_cast<float*>(workspace), *static_cast<const float*>(beta),
            *y_desc, static_cast<float*>(y));
  } else {
    Forward(g, *static_cast<const double*>(alpha), *x_desc,
            static_cast<const double*>(x), static_cast<const double*>(w), chunk,
            static_cast<double*>(workspace), *static_cast<const double*>(beta),
            *y_desc, static_cast<double*>(y));
  }
  return CUDNN_STATUS_SUCCESS;
}

// The operands that are read are x and dy; dw is written, and through beta its old contents can
// enter the result. dw is checked by its dense size since filters carry no strides, while x and dy
// are checked by the span of their descriptors.
cudnnStatus_t cudnnConvolutionBackwardFilter_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdFilterAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnFilterDescriptor_t dw_desc, void* dw) {
  Geometry g;
  cudnnStatus_t status =
      Describe(handle, x_desc, dw_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  const int chunk = FilterChunk(algo, g);
  if (chunk < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  status = CheckPass(handle, alpha, beta, FilterBytes(g, algo), workspace,
                     workspace_bytes,
                     {{x, host::SpanBytes(*x_desc)},
                      {dy, host::SpanBytes(*dy_desc)},
                      {dw, g.FilterBytes()}});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (g.data_type == CUDNN_DATA_FLOAT) {
    BackwardFilter(g, *static_cast<const float*>(alpha), *x_desc,
                   static_cast<const float*>(x), *dy_desc,
                   static_cast<const float*>(dy), chunk,
                   static_cast<float*>(workspace),
                   *static_cast<const float*>(beta), static_cast<float*>(dw));
  } else {
    BackwardFilter(g, *static_cast<const double*>(alpha), *x_desc,
                   static_cast<const double*>(x), *dy_desc,
                   static_cast<const double*>(dy), chunk,
                   static_cast<double*>(workspace),
                   *static_cast<const double*>(beta), static_cast<double*>(dw));
  }
  return CUDNN_STATUS_SUCCESS;
}

// Describe receives dx in the input's place, so dx must have the extents the forward convolution
// had for x. Its old contents may take part through beta, as in the other passes.
cudnnStatus_t cudnnConvolutionBackwardData_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdDataAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  Geometry g;
  cudnnStatus_t status =
      Describe(handle, dx_desc, w_desc, conv_desc, dy_desc, &g);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  const int chunk = DataChunk(algo, g);
  if (chunk < 0) return CUDNN_STATUS_NOT_SUPPORTED;
  status = CheckPass(handle, alpha, beta, DataBytes(g, algo), workspace,
                     workspace_bytes,
                     {{w, g.FilterBytes()},
                      {dy, host::SpanBytes(*dy_desc)},
                      {dx, host::SpanBytes(*dx_desc)}});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (g.data_type == CUDNN_DATA_FLOAT) {
    BackwardData(
        g, *static_cast<const float*>(alpha), static_cast<const float*>(w),
        *dy_desc, static_cast<const float*>(dy), chunk,
        static_cast<float*>(workspace), *static_cast<const float*>(beta),
        *dx_desc, static_cast<float*>(dx));
  } else {
    BackwardData(
        g, *static_cast<const double*>(alpha), static_cast<const double*>(w),
        *dy_desc, static_cast<const double*>(dy), chunk,
        static_cast<double*>(workspace), *static_cast<const double*>(beta),
        *dx_desc, static_cast<double*>(dx));
  }
  return CUDNN_STATUS_SUCCESS;
}

namespace {

// 1 x C x 1 x 1 against a tensor of C channels, of one data type.
cudnnStatus_t CheckPerChannel(cudnnHandle_t handle,
                              const TensorDescriptor* per_channel,
                              const TensorDescriptor* full) {
  // The tests run from left to right and stop at the first failure, so the descriptors are read
  // only once all pointers are known to be non-null.
  if (handle == nullptr || per_channel == nullptr || full == nullptr ||
      !per_channel->is_set || !full->is_set ||
      per_channel->data_type != full->data_type) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  if (per_channel->dims[0] != 1 || per_channel->dims[1] != full->dims[1] ||
      per_channel->dims[2] != 1 || per_channel->dims[3] != 1) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return CUDNN_STATUS_SUCCESS;
}

// Sums dy over items, rows and columns into one value a channel, on the calling thread. Both
// tensors are addressed through their own descriptors, so their layouts may differ.
template <typename T>
void SumPerChannel(T alpha, const TensorDescriptor& dyd, const T* dy, T beta,
                   const TensorDescriptor& dbd, T* db) {
  for (int c = 0; c < dyd.dims[1]; ++c) {
    T sum = 0;
    for (int n = 0; n < dyd.dims[0]; ++n)
      for (int h = 0; h < dyd.dims[2]; ++h)
        for (int w = 0; w < dyd.dims[3]; ++w) {
          sum += dy[host::Offset(dyd, n, c, h, w)];
        }
    // Blended after the channel's sum is complete, so that beta scales the old bias gradient once.
    host::Blend(alpha, sum, beta, &db[host::Offset(dbd, 0, c, 0, 0)]);
  }
}

// Spreads one value a channel over all items and positions of c, the counterpart of SumPerChannel.
// c is both read and written: its old values enter through beta.
template <typename T>
void AddPerChannel(T alpha, const TensorDescriptor& bd, const T* b, T beta,
                   const TensorDescriptor& cd, T* c) {
  for (int n = 0; n < cd.dims[0]; ++n)
    for (int ch = 0; ch < cd.dims[1]; ++ch) {
      // Read once per item and channel, since it is the same for the whole H x W plane below.
      const T value = b[host::Offset(bd, 0, ch, 0, 0)];
      for (int h = 0; h < cd.dims[2]; ++h)
        for (int w = 0; w < cd.dims[3]; ++w) {
          host::Blend(alpha, value, beta, &c[host::Offset(cd, n, ch, h, w)]);
        }
    }
}

}  // namespace

cudnnStatus_t cudnnConvolutionBackwardBias(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t dy_desc, const void* dy, const void* beta,
    const cudnnTensorDescriptor_t db_desc, void* db) {
  // The bias gradient is the 1 x C x 1 x 1 operand and dy the full one. The call also settles that
  // both share a data type, which is why looking at dy_desc alone is enough to pick the branch
  // below.
  cudnnStatus_t status = CheckPerChannel(handle, db_desc, dy_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (alpha == nullptr || beta == nullptr || dy == nullptr || db == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  status =
      host::CheckMemory(handle, alpha, beta, {{dy_desc, dy}, {db_desc, db}});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (dy_desc->data_type == CUDNN_DATA_FLOAT) {
    SumPerChannel(*static_cast<const float*>(alpha), *dy_desc,
                  static_cast<const float*>(dy),
                  *static_cast<const float*>(beta), *db_desc,
                  static_cast<float*>(db));
  } else {
    SumPerChannel(*static_cast<const double*>(alpha), *dy_desc,
                  static_cast<const double*>(dy),
                  *static_cast<const double*>(beta), *db_desc,
                  static_cast<double*>(db));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnAddTensor(cudnnHandle_t handle, cudnnAddMode_t mode,
                             const void* alpha,
                             const cudnnTensorDescriptor_t b_desc,
                             const void* b, const void* beta,
                             const cudnnTensorDescriptor_t c_desc, void* c) {
  // Here b is the per-channel operand, so other shapes are refused even if they could be
  // broadcast, including a b of the same extents as c, unless c is itself 1 x C x 1 x 1.
  cudnnStatus_t status = CheckPerChannel(handle, b_desc, c_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // Only the one addition mode is accepted; any other value is answered with
  // CUDNN_STATUS_BAD_PARAM before c is touched.
  if (mode != CUDNN_ADD_SAME_C || alpha == nullptr || beta == nullptr ||
      b == nullptr || c == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  status = host::CheckMemory(handle, alpha, beta, {{b_desc, b}, {c_desc, c}});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (c_desc->data_type == CUDNN_DATA_FLOAT) {
    AddPerChannel(*static_cast<const float*>(alpha), *b_desc,
                  static_cast<const float*>(b),
                  *static_cast<const float*>(beta), *c_desc,
                  static_cast<float*>(c));
  } else {
    AddPerChannel(*static_cast<const double*>(alpha), *b_desc,
                  static_cast<const double*>(b),
                  *static_cast<const double*>(beta), *c_desc,
                  static_cast<double*>(c));
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn
