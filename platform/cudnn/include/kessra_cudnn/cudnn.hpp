// The project's cuDNN interface: the version-3 calls the framework's cuDNN
// layer variants make. The host build implements them on the host; the cuda
// build adapts them onto the installed cuDNN. Everything lives in its own
// namespace so that no name clashes with the library's.
//
// Every call follows the version-3 contract: data pointers are device
// memory, scaling factors are host pointers to a value of the tensors'
// element type, and results are written as alpha * op(...) + beta * out,
// where beta == 0 overwrites the output without reading it.
#ifndef KESSRA_CUDNN_CUDNN_HPP_
#define KESSRA_CUDNN_CUDNN_HPP_

#include <cstddef>

// The runtime's stream type, as both runtimes (the host device layer and the
// installed CUDA) declare it.
struct CUstream_st;

namespace kessra_cudnn {

// Status values of the version-3 interface; the adapter maps the installed
// library's statuses onto them.
enum cudnnStatus_t {
  CUDNN_STATUS_SUCCESS = 0,
  CUDNN_STATUS_NOT_INITIALIZED = 1,
  CUDNN_STATUS_ALLOC_FAILED = 2,
  CUDNN_STATUS_BAD_PARAM = 3,
  CUDNN_STATUS_INTERNAL_ERROR = 4,
  CUDNN_STATUS_INVALID_VALUE = 5,
  CUDNN_STATUS_ARCH_MISMATCH = 6,
  CUDNN_STATUS_MAPPING_ERROR = 7,
  CUDNN_STATUS_EXECUTION_FAILED = 8,
  CUDNN_STATUS_NOT_SUPPORTED = 9,
  CUDNN_STATUS_LICENSE_ERROR = 10
};

// The element types the framework computes in.
enum cudnnDataType_t { CUDNN_DATA_FLOAT = 0, CUDNN_DATA_DOUBLE = 1 };

enum cudnnActivationMode_t {
  CUDNN_ACTIVATION_SIGMOID = 0,
  CUDNN_ACTIVATION_RELU = 1,
  CUDNN_ACTIVATION_TANH = 2
};

// The softmax variant the framework uses, numbered as in the version-3
// interface: the maximum along C is subtracted before exponentiation...
enum cudnnSoftmaxAlgorithm_t { CUDNN_SOFTMAX_ACCURATE = 1 };

// ...and the softmax runs over C separately at every (n, h, w).
enum cudnnSoftmaxMode_t { CUDNN_SOFTMAX_MODE_CHANNEL = 1 };

// The convolution the framework computes: the filter is applied unflipped.
enum cudnnConvolutionMode_t { CUDNN_CROSS_CORRELATION = 1 };

// How an algorithm query weighs speed against workspace.
enum cudnnConvolutionFwdPreference_t {
  CUDNN_CONVOLUTION_FWD_NO_WORKSPACE = 0,
  CUDNN_CONVOLUTION_FWD_PREFER_FASTEST = 1,
  CUDNN_CONVOLUTION_FWD_SPECIFY_WORKSPACE_LIMIT = 2
};
enum cudnnConvolutionBwdFilterPreference_t {
  CUDNN_CONVOLUTION_BWD_FILTER_NO_WORKSPACE = 0,
  CUDNN_CONVOLUTION_BWD_FILTER_PREFER_FASTEST = 1,
  CUDNN_CONVOLUTION_BWD_FILTER_SPECIFY_WORKSPACE_LIMIT = 2
};
enum cudnnConvolutionBwdDataPreference_t {
  CUDNN_CONVOLUTION_BWD_DATA_NO_WORKSPACE = 0,
  CUDNN_CONVOLUTION_BWD_DATA_PREFER_FASTEST = 1,
  CUDNN_CONVOLUTION_BWD_DATA_SPECIFY_WORKSPACE_LIMIT = 2
};

// Algorithms, numbered as in the version-3 interface. Algorithm 0 of each
// kind needs no workspace.
enum cudnnConvolutionFwdAlgo_t {
  CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM = 0,
  CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM = 1,
  CUDNN_CONVOLUTION_FWD_ALGO_GEMM = 2,
  CUDNN_CONVOLUTION_FWD_ALGO_DIRECT = 3,
  CUDNN_CONVOLUTION_FWD_ALGO_FFT = 4
};
enum cudnnConvolutionBwdFilterAlgo_t {
  CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0 = 0,
  CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1 = 1,
  CUDNN_CONVOLUTION_BWD_FILTER_ALGO_FFT = 2,
  CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3 = 3
};
enum cudnnConvolutionBwdDataAlgo_t {
  CUDNN_CONVOLUTION_BWD_DATA_ALGO_0 = 0,
  CUDNN_CONVOLUTION_BWD_DATA_ALGO_1 = 1,
  CUDNN_CONVOLUTION_BWD_DATA_ALGO_FFT = 2
};

// The tensor addition the framework uses: a 1 x C x 1 x 1 source added to
// every position of every item of a channel.
enum cudnnAddMode_t { CUDNN_ADD_SAME_C = 2 };

// Pooling: the window's maximum, or its mean with padded cells counted in
// the divisor.
enum cudnnPoolingMode_t {
  CUDNN_POOLING_MAX = 0,
  CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING = 1
};

// Local response normalization across the channels of each position.
enum cudnnLRNMode_t { CUDNN_LRN_CROSS_CHANNEL_DIM1 = 0 };

// Divisive normalization with means given by the caller (none: zero).
enum cudnnDivNormMode_t { CUDNN_DIVNORM_PRECOMPUTED_MEANS = 0 };

// The limits of an LRN descriptor's settings.
const unsigned kLRNMinN = 1;
const unsigned kLRNMaxN = 16;
const double kLRNMinK = 1e-5;
const double kLRNMinBeta = 0.01;

// Opaque state behind a handle and the descriptors; each build defines its
// own.
struct Context;
struct TensorDescriptor;
struct FilterDescriptor;
struct ConvolutionDescriptor;
struct PoolingDescriptor;
struct LRNDescriptor;
typedef Context* cudnnHandle_t;
typedef TensorDescriptor* cudnnTensorDescriptor_t;
typedef FilterDescriptor* cudnnFilterDescriptor_t;
typedef ConvolutionDescriptor* cudnnConvolutionDescriptor_t;
typedef PoolingDescriptor* cudnnPoolingDescriptor_t;
typedef LRNDescriptor* cudnnLRNDescriptor_t;

// A handle bound to the calling thread's current device. Without a usable
// device it fails with CUDNN_STATUS_NOT_INITIALIZED.
cudnnStatus_t cudnnCreate(cudnnHandle_t* handle);
cudnnStatus_t cudnnDestroy(cudnnHandle_t handle);
// Later calls on the handle run on `stream`, which must belong to the
// handle's device; a null stream is the default stream.
cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, ::CUstream_st* stream);

// A tensor descriptor is created unset; every operation refuses an unset one
// with CUDNN_STATUS_BAD_PARAM.
cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc);
// Extents must be positive and strides at least 1.
cudnnStatus_t cudnnSetTensor4dDescriptorEx(cudnnTensorDescriptor_t desc,
                                           cudnnDataType_t data_type, int n,
                                           int c, int h, int w, int n_stride,
                                           int c_stride, int h_stride,
                                           int w_stride);
cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc);

// dest = alpha * f(src) + beta * dest, element by element; source and
// destination must have the same extents and data type and may be the same
// memory.
cudnnStatus_t cudnnActivationForward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const void* beta, const cudnnTensorDescriptor_t dest_desc, void* dest_data);

// dest_diff = alpha * f'(...) * src_diff + beta * dest_diff, where src is the
// forward output y, src_diff its gradient and dest the forward input x.
cudnnStatus_t cudnnActivationBackward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const cudnnTensorDescriptor_t src_diff_desc, const void* src_diff_data,
    const cudnnTensorDescriptor_t dest_desc, const void* dest_data,
    const void* beta, const cudnnTensorDescriptor_t dest_diff_desc,
    void* dest_diff_data);

// dest = alpha * softmax over C of src + beta * dest.
cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle,
                                  cudnnSoftmaxAlgorithm_t algorithm,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t src_desc,
                                  const void* src_data, const void* beta,
                                  const cudnnTensorDescriptor_t dest_desc,
                                  void* dest_data);

// With y = src and dy = src_diff: dest_diff = alpha * y * (dy - sum over C
// of dy * y) + beta * dest_diff.
cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle,
                                   cudnnSoftmaxAlgorithm_t algorithm,
                                   cudnnSoftmaxMode_t mode, const void* alpha,
                                   const cudnnTensorDescriptor_t src_desc,
                                   const void* src_data,
                                   const cudnnTensorDescriptor_t src_diff_desc,
                                   const void* src_diff_data, const void* beta,
                                   const cudnnTensorDescriptor_t dest_diff_desc,
                                   void* dest_diff_data);

// A filter descriptor is created unset: k output maps of c input channels
// of h x w, dense in K, C, H, W order. Extents must be positive.
cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t* desc);
cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t desc,
                                         cudnnDataType_t data_type, int k,
                                         int c, int h, int w);
cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t desc);

// A convolution descriptor is created unset. Pads must be at least 0,
// strides at least 1; only the upscale 1, 1 is supported.
cudnnStatus_t cudnnCreateConvolutionDescriptor(
    cudnnConvolutionDescriptor_t* desc);
cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t desc,
                                              int pad_h, int pad_w, int u,
                                              int v, int upscalex, int upscaley,
                                              cudnnConvolutionMode_t mode);
cudnnStatus_t cudnnDestroyConvolutionDescriptor(
    cudnnConvolutionDescriptor_t desc);

// In every convolution call x is the input (n, c, h, w), the filter
// (k, c, kh, kw) and y the output, whose extents must be
// (n, k, (h + 2 pad_h - kh) / u + 1, (w + 2 pad_w - kw) / v + 1).
//
// The algorithm queries answer the fastest algorithm under the preference,
// with SPECIFY_WORKSPACE_LIMIT the fastest whose workspace fits the limit;
// the size queries answer the workspace bytes an algorithm needs for these
// descriptors. A call given less workspace than its algorithm needs fails
// with CUDNN_STATUS_BAD_PARAM.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc,
    cudnnConvolutionFwdPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionFwdAlgo_t* algo);
cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc, cudnnConvolutionFwdAlgo_t algo,
    std::size_t* size_in_bytes);
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc,
    cudnnConvolutionBwdFilterPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdFilterAlgo_t* algo);
cudnnStatus_t cudnnGetConvolutionBackwardFilterWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc, cudnnConvolutionBwdFilterAlgo_t algo,
    std::size_t* size_in_bytes);
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithm(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc,
    cudnnConvolutionBwdDataPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdDataAlgo_t* algo);
cudnnStatus_t cudnnGetConvolutionBackwardDataWorkspaceSize(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc, cudnnConvolutionBwdDataAlgo_t algo,
    std::size_t* size_in_bytes);

// y = alpha * (x conv w) + beta * y.
cudnnStatus_t cudnnConvolutionForward(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionFwdAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y);

// db = alpha * (sum of dy over n, h and w, per channel) + beta * db, where
// db is 1 x C x 1 x 1.
cudnnStatus_t cudnnConvolutionBackwardBias(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t dy_desc, const void* dy, const void* beta,
    const cudnnTensorDescriptor_t db_desc, void* db);

// dw = alpha * (gradient of the convolution with respect to the filter, for
// input x and output gradient dy) + beta * dw.
cudnnStatus_t cudnnConvolutionBackwardFilter_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdFilterAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnFilterDescriptor_t dw_desc, void* dw);

// dx = alpha * (gradient of the convolution with respect to its input, for
// filter w and output gradient dy) + beta * dx.
cudnnStatus_t cudnnConvolutionBackwardData_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdDataAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx);

// With CUDNN_ADD_SAME_C: c = alpha * b + beta * c, b (1 x C x 1 x 1) taken
// at c's channel for every item and position.
cudnnStatus_t cudnnAddTensor(cudnnHandle_t handle, cudnnAddMode_t mode,
                             const void* alpha,
                             const cudnnTensorDescriptor_t b_desc,
                             const void* b, const void* beta,
                             const cudnnTensorDescriptor_t c_desc, void* c);

// A pooling descriptor is created unset. Windows must be at least 1 x 1,
// pads at least 0 and below the window, strides at least 1.
cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t* desc);
cudnnStatus_t cudnnSetPooling2dDescriptor(
    cudnnPoolingDescriptor_t desc, cudnnPoolingMode_t mode, int window_height,
    int window_width, int vertical_padding, int horizontal_padding,
    int vertical_stride, int horizontal_stride);
cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t desc);

// Output (ph, pw) pools the window of rows ph * stride_h - pad_h onwards
// and columns pw * stride_w - pad_w onwards, clipped to the input; y may
// have more rows and columns than windows that fit whole (its last windows
// then run past the input), but the same items and channels as x. MAX
// skips NaN inputs and gives the lowest finite float for a window with no
// input in it; the average divides by the window clipped to the padded
// input. y = alpha * pool(x) + beta * y.
cudnnStatus_t cudnnPoolingForward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t x_desc, const void* x,
    const void* beta, const cudnnTensorDescriptor_t y_desc, void* y);

// dx = alpha * (gradient of the pooling, for input x, output y and output
// gradient dy) + beta * dx. MAX routes each dy to the first maximum of its
// window, in row-major order.
cudnnStatus_t cudnnPoolingBackward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx);

// An LRN descriptor is created with n 5, alpha 1e-4, beta 0.75 and k 2.
// Setting it refuses n outside [kLRNMinN, kLRNMaxN], k below kLRNMinK and
// beta below kLRNMinBeta with CUDNN_STATUS_BAD_PARAM and keeps the old
// settings.
cudnnStatus_t cudnnCreateLRNDescriptor(cudnnLRNDescriptor_t* desc);
cudnnStatus_t cudnnSetLRNDescriptor(cudnnLRNDescriptor_t desc, unsigned lrn_n,
                                    double lrn_alpha, double lrn_beta,
                                    double lrn_k);
cudnnStatus_t cudnnDestroyLRNDescriptor(cudnnLRNDescriptor_t desc);

// Across channels: y = x * (k + lrn_alpha / n * sum of x^2 over the n
// channels centred on x's, those past the ends left out)^-lrn_beta, then
// y_out = alpha * y + beta * y_out.
cudnnStatus_t cudnnLRNCrossChannelForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y);

// dx = alpha * (gradient of the normalization, for input x, output y and
// output gradient dy) + beta * dx.
cudnnStatus_t cudnnLRNCrossChannelBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx);

// Within each channel, with the means zero (null; given means are not
// supported): y = x * (k + lrn_alpha / n^2 * sum of x^2 over the n x n window
// centred on x's position, cells past the edges counting as 0)^-lrn_beta;
// then y_out = alpha * y + beta * y_out. temp and temp2 are scratch
// tensors of x's extents (described by x_desc); their contents are not kept.
cudnnStatus_t cudnnDivisiveNormalizationForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y);

// dx = alpha * (gradient of the normalization above, for input x and output
// gradient dy, described by x_desc) + beta * dx. The means and their
// gradient must be null, as above.
cudnnStatus_t cudnnDivisiveNormalizationBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    const void* dy, void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t dx_d_means_desc, void* dx, void* d_means);

}  // namespace kessra_cudnn

#endif  // KESSRA_CUDNN_CUDNN_HPP_
