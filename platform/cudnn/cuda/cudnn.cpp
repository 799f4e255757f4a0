// The project's cuDNN interface adapted onto the installed cuDNN. The
// installed library's names are written with a leading :: throughout; an
// unqualified name is always the project's own.
#include <cudnn.h>

#include <new>

#include "kessra_cudnn/cudnn.hpp"

namespace kessra_cudnn {

// Lets code written for the version-3 cuDNN interface run on the installed library by forwarding
// its calls to their :: counterparts. Small wrapper structs stand behind the handle and descriptor
// pointers and hold the library's objects, plus state that the old calls do not pass again, such
// as a tensor's type. Enums go in through ToLibrary, and statuses come back through FromLibrary.
// Convolution settings are merely stored when set; Prepare applies them once a tensor descriptor
// supplies the type. Descriptors are therefore created, set, used and destroyed in that order, and
// a destroy call frees the wrapper itself.
struct Context {
  ::cudnnHandle_t handle;
  // Later interfaces take the activation function as a descriptor; one per
  // handle is set to the mode of each call.
  ::cudnnActivationDescriptor_t activation;
};

// Pairs the library's descriptor with the type in the project's own enum, so that Prepare can read
// the type back without querying the library.
struct TensorDescriptor {
  ::cudnnTensorDescriptor_t desc;
  // The type last set, which the convolution's compute type follows.
  cudnnDataType_t data_type;
};

// Keeps no type of its own: Prepare takes the compute type from a tensor descriptor, never from
// the filter.
struct FilterDescriptor {
  ::cudnnFilterDescriptor_t desc;
};

// Later interfaces fix the compute type on the convolution descriptor; the
// settings are kept and applied with the type of the tensors of each call.
struct ConvolutionDescriptor {
  ::cudnnConvolutionDescriptor_t desc;
  // False from creation until cudnnSetConvolution2dDescriptor accepts settings; while it is false,
  // Prepare refuses the descriptor instead of applying the default values.
  bool is_set;
  // Padding and stride, height before width: u is the vertical stride and v the horizontal one.
  // They have to be kept because the library's setter wants them together with a compute type that
  // is not known when they arrive.
  int pad_h, pad_w, u, v;
  // The int value of the cudnnDataType_t last applied. It is an int rather than the enum so that
  // -1 can mark settings that the library's descriptor does not have yet.
  int configured_type;  // -1: not yet applied
};

// Needs no stored settings, unlike the convolution's wrapper: the library's pooling setter takes
// no data type, so the values can go to it at once.
struct PoolingDescriptor {
  ::cudnnPoolingDescriptor_t desc;
};

// Shared by two families of calls: the cross-channel LRN functions and the divisive normalization
// functions both take this descriptor.
struct LRNDescriptor {
  ::cudnnLRNDescriptor_t desc;
};

namespace {

// The installed library groups its statuses in categories of a thousand;
// each maps onto the version-3 value of the same meaning.
cudnnStatus_t FromLibrary(::cudnnStatus_t status) {
  // Named statuses are matched before the grouping by thousands below, because that grouping would
  // blur them. An architecture mismatch, for example, would otherwise come out as plain
  // NOT_SUPPORTED or as an internal error.
  switch (status) {
    case ::CUDNN_STATUS_SUCCESS: return CUDNN_STATUS_SUCCESS;
    case ::CUDNN_STATUS_NOT_INITIALIZED: return CUDNN_STATUS_NOT_INITIALIZED;
    case ::CUDNN_STATUS_LICENSE_ERROR: return CUDNN_STATUS_LICENSE_ERROR;
    // The installed library tells host and device allocation failures apart; version 3 has one
    // status for both, so the distinction is lost here.
    case ::CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED:
    case ::CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED:
      return CUDNN_STATUS_ALLOC_FAILED;
    case ::CUDNN_STATUS_NOT_SUPPORTED_ARCH_MISMATCH:
      return CUDNN_STATUS_ARCH_MISMATCH;
    case ::CUDNN_STATUS_INTERNAL_ERROR_TEXTURE_CREATION_FAILED:
      return CUDNN_STATUS_MAPPING_ERROR;
    default: break;
  }
  const int code = static_cast<int>(status);
  // Tested before the category switch, which would otherwise round 2001 down to 2000 and report
  // BAD_PARAM.
  if (code == 2001) return CUDNN_STATUS_INVALID_VALUE;
  // Integer division drops the last three digits: 3007 / 1000 is 3, times 1000 is 3000, so the
  // result is NOT_SUPPORTED. Codes that share a category therefore become indistinguishable to the
  // caller.
  switch (code / 1000 * 1000) {
    case 2000: return CUDNN_STATUS_BAD_PARAM;
    case 3000: return CUDNN_STATUS_NOT_SUPPORTED;
    case 5000: return CUDNN_STATUS_EXECUTION_FAILED;
    // Catches every other category, for instance 4005, which rounds to 4000. An unfamiliar status
    // thus still reaches the caller as a failure and never as success.
    default: return CUDNN_STATUS_INTERNAL_ERROR;
  }
}

// Translates the type by name, so the two enums need not share numeric values. On false, *out is
// left unwritten; callers have to return before they read it, and the ones here do so with
// BAD_PARAM.
bool ToLibrary(cudnnDataType_t type, ::cudnnDataType_t* out) {
  switch (type) {
    case CUDNN_DATA_FLOAT: *out = ::CUDNN_DATA_FLOAT; return true;
    case CUDNN_DATA_DOUBLE: *out = ::CUDNN_DATA_DOUBLE; return true;
  }
  // Reached when the value is none of the listed enumerators, for example an int cast to the enum
  // type.
  return false;
}

// Covers the three modes that version 3 names. The installed library's further activation modes
// cannot be reached through this interface, since anything else gives false.
bool ToLibrary(cudnnActivationMode_t mode, ::cudnnActivationMode_t* out) {
  switch (mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      *out = ::CUDNN_ACTIVATION_SIGMOID;
      return true;
    case CUDNN_ACTIVATION_RELU: *out = ::CUDNN_ACTIVATION_RELU; return true;
    case CUDNN_ACTIVATION_TANH: *out = ::CUDNN_ACTIVATION_TANH; return true;
  }
  return false;
}

// Accepts exactly one combination, the accurate algorithm normalizing over channels. Both outputs
// are written together or not at all, so a false result leaves neither of them usable.
bool ToLibrary(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode,
               ::cudnnSoftmaxAlgorithm_t* algorithm_out,
               ::cudnnSoftmaxMode_t* mode_out) {
  if (algorithm != CUDNN_SOFTMAX_ACCURATE ||
      mode != CUDNN_SOFTMAX_MODE_CHANNEL) {
    return false;
  }
  *algorithm_out = ::CUDNN_SOFTMAX_ACCURATE;
  *mode_out = ::CUDNN_SOFTMAX_MODE_CHANNEL;
  return true;
}

// Sets the handle's activation descriptor to `mode`. NaN inputs propagate,
// as they do through the framework's own kernels.
cudnnStatus_t SetActivation(cudnnHandle_t handle, cudnnActivationMode_t mode) {
  ::cudnnActivationMode_t library_mode;
  // The null test has to come first: handle->activation is read just below. A mode that ToLibrary
  // rejects ends here too, before library_mode is read uninitialized.
  if (handle == nullptr || !ToLibrary(mode, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // This overwrites state that belongs to the handle, so the mode holds only until the next
  // activation call. Two threads running activations on one handle could replace each other's mode
  // between this call and the use of the descriptor. The final 0.0 is the coefficient for modes
  // such as clipped ReLU; the three modes mapped here do not use it.
  return FromLibrary(::cudnnSetActivationDescriptor(
      handle->activation, library_mode, ::CUDNN_PROPAGATE_NAN, 0.0));
}

}  // namespace

// Builds a context from two library objects and publishes it through *handle only when both exist.
// On failure *handle keeps its old value and everything acquired so far has been released.
cudnnStatus_t cudnnCreate(cudnnHandle_t* handle) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The nothrow form makes a failed allocation come back as null, so it can be reported as a
  // status instead of an exception crossing this C-style interface. The other create functions do
  // the same.
  Context* context = new (std::nothrow) Context{nullptr, nullptr};
  if (context == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  cudnnStatus_t status = FromLibrary(::cudnnCreate(&context->handle));
  if (status == CUDNN_STATUS_SUCCESS) {
    // The activation descriptor is made once here, so that activation calls need not create and
    // destroy one each time.
    status =
        FromLibrary(::cudnnCreateActivationDescriptor(&context->activation));
    // The library's handle already exists at this point and has no other owner, so it would leak
    // if only the context were deleted. Its destroy status is dropped, because the error worth
    // reporting is the one that led here.
    if (status != CUDNN_STATUS_SUCCESS) ::cudnnDestroy(context->handle);
  }
  if (status != CUDNN_STATUS_SUCCESS) {
    delete context;
    return status;
  }
  *handle = context;
  return CUDNN_STATUS_SUCCESS;
}

// Only the library's handle is told about the stream; the wrapper keeps no copy, and later calls
// made with this handle follow the library's setting.
cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, ::CUstream_st* stream) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  return FromLibrary(::cudnnSetStream(handle->handle, stream));
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle) {
  // A null handle is an error here, whereas the descriptor destroy functions accept null and
  // report success.
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  ::cudnnDestroyActivationDescriptor(handle->activation);
  // The status returned is that of the handle alone; a failure to destroy the activation
  // descriptor just before is not reported.
  const cudnnStatus_t status = FromLibrary(::cudnnDestroy(handle->handle));
  // Runs whatever the library answered, so the handle must not be used or destroyed again, even
  // after an error status.
  delete handle;
  return status;
}

// Creates the library's descriptor without a shape. It has to go through
// cudnnSetTensor4dDescriptorEx before it describes any data.
cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // Float is just a starting value, replaced when a shape and type are set successfully.
  TensorDescriptor* created =
      new (std::nothrow) TensorDescriptor{nullptr, CUDNN_DATA_FLOAT};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreateTensorDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

// Strides count elements, not bytes. A densely packed tensor of n=2, c=3, h=4, w=5 has w_stride 1,
// h_stride 5, c_stride 4*5=20 and n_stride 3*20=60.
cudnnStatus_t cudnnSetTensor4dDescriptorEx(cudnnTensorDescriptor_t desc,
                                           cudnnDataType_t data_type, int n,
                                           int c, int h, int w, int n_stride,
                                           int c_stride, int h_stride,
                                           int w_stride) {
  ::cudnnDataType_t library_type;
  if (desc == nullptr || !ToLibrary(data_type, &library_type)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = FromLibrary(
      ::cudnnSetTensor4dDescriptorEx(desc->desc, library_type, n, c, h, w,
                                     n_stride, c_stride, h_stride, w_stride));
  // Recorded only on success, so the stored type stays in step with what the library accepted.
  // Prepare picks the convolution's compute type from it.
  if (status == CUDNN_STATUS_SUCCESS) desc->data_type = data_type;
  return status;
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc) {
  // Destroying nothing counts as success, much like deleting a null pointer, so cleanup code may
  // pass descriptors that were never created. The other descriptor destroy functions follow the
  // same rule.
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyTensorDescriptor(desc->desc));
  // The wrapper is freed even if the library reports an error; the caller's pointer dangles either
  // way and has to be cleared by the caller.
  delete desc;
  return status;
}

// Version 3 passes the mode with each call, while the installed library wants a descriptor.
// SetActivation bridges the two by writing the mode into the handle's descriptor right before the
// run.
cudnnStatus_t cudnnActivationForward(cudnnHandle_t handle,
                                     cudnnActivationMode_t mode,
                                     const void* alpha,
                                     const cudnnTensorDescriptor_t src_desc,
                                     const void* src_data, const void* beta,
                                     const cudnnTensorDescriptor_t dest_desc,
                                     void* dest_data) {
  if (src_desc == nullptr || dest_desc == nullptr)
    return CUDNN_STATUS_BAD_PARAM;
  // The handle is not tested above because SetActivation rejects a null one; returning on its
  // failure is what makes the handle accesses below valid.
  const cudnnStatus_t status = SetActivation(handle, mode);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnActivationForward(
      handle->handle, handle->activation, alpha, src_desc->desc, src_data, beta,
      dest_desc->desc, dest_data));
}

// The arguments are passed on by position, and the library reads them as y, dy, x and dx. The src
// pair is therefore the forward pass's output, src_diff the gradient with respect to it, dest the
// forward input, and dest_diff receives the result.
cudnnStatus_t cudnnActivationBackward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const cudnnTensorDescriptor_t src_diff_desc, const void* src_diff_data,
    const cudnnTensorDescriptor_t dest_desc, const void* dest_data,
    const void* beta, const cudnnTensorDescriptor_t dest_diff_desc,
    void* dest_diff_data) {
  if (src_desc == nullptr || src_diff_desc == nullptr || dest_desc == nullptr ||
      dest_diff_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = SetActivation(handle, mode);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnActivationBackward(
      handle->handle, handle->activation, alpha, src_desc->desc, src_data,
      src_diff_desc->desc, src_diff_data, dest_desc->desc, dest_data, beta,
      dest_diff_desc->desc, dest_diff_data));
}

cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle,
                                  cudnnSoftmaxAlgorithm_t algorithm,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t src_desc,
                                  const void* src_data, const void* beta,
                                  const cudnnTensorDescriptor_t dest_desc,
                                  void* dest_data) {
  ::cudnnSoftmaxAlgorithm_t library_algorithm;
  ::cudnnSoftmaxMode_t library_mode;
  // The null tests stand before ToLibrary in one condition, so once it is passed all wrappers can
  // be dereferenced and both library enums hold values.
  if (handle == nullptr || src_desc == nullptr || dest_desc == nullptr ||
      !ToLibrary(algorithm, mode, &library_algorithm, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSoftmaxForward(
      handle->handle, library_algorithm, library_mode, alpha, src_desc->desc,
      src_data, beta, dest_desc->desc, dest_data));
}

// The src pair is the softmax output from the forward pass, not its input: the derivative can be
// written with the output alone, so no input tensor is asked for.
cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle,
                                   cudnnSoftmaxAlgorithm_t algorithm,
                                   cudnnSoftmaxMode_t mode, const void* alpha,
                                   const cudnnTensorDescriptor_t src_desc,
                                   const void* src_data,
                                   const cudnnTensorDescriptor_t src_diff_desc,
                                   const void* src_diff_data, const void* beta,
                                   const cudnnTensorDescriptor_t dest_diff_desc,
                                   void* dest_diff_data) {
  ::cudnnSoftmaxAlgorithm_t library_algorithm;
  ::cudnnSoftmaxMode_t library_mode;
  if (handle == nullptr || src_desc == nullptr || src_diff_desc == nullptr ||
      dest_diff_desc == nullptr ||
      !ToLibrary(algorithm, mode, &library_algorithm, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSoftmaxBackward(
      handle->handle, library_algorithm, library_mode, alpha, src_desc->desc,
      src_data, src_diff_desc->desc, src_diff_data, beta, dest_diff_desc->desc,
      dest_diff_data));
}

// The new descriptor has no shape until cudnnSetFilter4dDescriptor gives it one.
cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  FilterDescriptor* created = new (std::nothrow) FilterDescriptor{nullptr};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreateFilterDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

// The order is k output channels, then c input channels, then height and width. A bank of 64
// filters of 3x3 over 16 channels is k=64, c=16, h=3, w=3.
cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t desc,
                                         cudnnDataType_t data_type, int k,
                                         int c, int h, int w) {
  ::cudnnDataType_t library_type;
  if (desc == nullptr || !ToLibrary(data_type, &library_type)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // The version-3 filter is dense in K, C, H, W order.
  return FromLibrary(::cudnnSetFilter4dDescriptor(
      desc->desc, library_type, ::CUDNN_TENSOR_NCHW, k, c, h, w));
}

cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t desc) {
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyFilterDescriptor(desc->desc));
  delete desc;
  return status;
}

cudnnStatus_t cudnnCreateConvolutionDescriptor(
    cudnnConvolutionDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The initial values are no padding, stride 1 and configured_type -1. With is_set false they are
  // never applied; they just keep the fields defined.
  ConvolutionDescriptor* created =
      new (std::nothrow) ConvolutionDescriptor{nullptr, false, 0, 0, 1, 1, -1};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreateConvolutionDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

// Checks and stores the settings without calling the library, so a combination that the library
// itself would reject shows up later, as the status of the first call that runs Prepare.
cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t desc,
                                              int pad_h, int pad_w, int u,
                                              int v, int upscalex, int upscaley,
                                              cudnnConvolutionMode_t mode) {
  // Zero padding is allowed, zero stride is not. True convolution with a flipped filter is refused
  // as well, because Prepare always configures cross-correlation.
  if (desc == nullptr || pad_h < 0 || pad_w < 0 || u <= 0 || v <= 0 ||
      mode != CUDNN_CROSS_CORRELATION) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Well-formed upscaling requests get a different status from malformed ones. The installed
  // library's setter takes dilations in these two positions, so an upscale factor could not simply
  // be handed on; Prepare passes 1, 1.
  if (upscalex != 1 || upscaley != 1) return CUDNN_STATUS_NOT_SUPPORTED;
  desc->pad_h = pad_h;
  desc->pad_w = pad_w;
  desc->u = u;
  desc->v = v;
  desc->is_set = true;
  // Forces the next Prepare to apply the new values. Without this, changing pad_h from 1 to 2 on a
  // descriptor already used with float tensors would have no effect, since the type comparison in
  // Prepare would still match.
  desc->configured_type = -1;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyConvolutionDescriptor(
    cudnnConvolutionDescriptor_t desc) {
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyConvolutionDescriptor(desc->desc));
  delete desc;
  return status;
}

namespace {

// Applies the convolution's settings with the compute type of `type`. Float
// runs on FMA math, without tensor-core conversions, so that its results
// stay as close to the framework's own path as the float arithmetic allows.
cudnnStatus_t Prepare(cudnnConvolutionDescriptor_t conv,
                      const TensorDescriptor* tensor) {
  // Also does the null checks of the convolution and tensor descriptors for the public functions
  // that call it, which is why their own conditions leave those two out.
  if (conv == nullptr || tensor == nullptr || !conv->is_set) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // The usual case after first use: training with one type configures the library's descriptor
  // once, and later calls stop here. Using one descriptor alternately with float and double
  // tensors reconfigures it at each change.
  if (conv->configured_type == static_cast<int>(tensor->data_type)) {
    return CUDNN_STATUS_SUCCESS;
  }
  ::cudnnDataType_t compute_type;
  if (!ToLibrary(tensor->data_type, &compute_type))
    return CUDNN_STATUS_BAD_PARAM;
  // The two 1s are the dilations, vertical and horizontal, so the filter is applied without gaps.
  cudnnStatus_t status = FromLibrary(::cudnnSetConvolution2dDescriptor(
      conv->desc, conv->pad_h, conv->pad_w, conv->u, conv->v, 1, 1,
      ::CUDNN_CROSS_CORRELATION, compute_type));
  if (status != CUDNN_STATUS_SUCCESS) return status;
  status = FromLibrary(::cudnnSetConvolutionMathType(
      conv->desc, tensor->data_type == CUDNN_DATA_FLOAT
                      ? ::CUDNN_FMA_MATH
                      : ::CUDNN_DEFAULT_MATH));
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // Set last, after both library calls succeeded. If the very first attempt fails, the value stays
  // -1 and the next call tries again.
  conv->configured_type = static_cast<int>(tensor->data_type);
  return CUDNN_STATUS_SUCCESS;
}

// The byte limit a version-3 preference stands for.
std::size_t Limit(int preference, std::size_t memory_limit) {
  // Preference 0 admits only algorithms without workspace. Preference 1 admits any size, as -1
  // converts to the largest size_t. Any other value uses the caller's limit, which is ignored in
  // the first two cases. Plain ints let the three preference enums share this function.
  switch (preference) {
    case 0: return 0;
    case 1: return static_cast<std::size_t>(-1);
    default: return memory_limit;
  }
}

// The heuristics rank every algorithm by expected speed; the first that
// works within the limit is the version-3 answer. Algorithm 0 of each kind
// needs no workspace, so it stands in when the ranking offers none.
template <typename Perf, typename Algo>
Algo Fastest(const Perf* results, int count, std::size_t limit) {
  // The order of the results is what ranks them, so the first fit is returned without comparing
  // times. With workspaces of 300, 80 and 0 bytes and a limit of 100, entry 1 is chosen; with a
  // limit of 0, entry 2.
  for (int i = 0; i < count; ++i) {
    if (results[i].status == ::CUDNN_STATUS_SUCCESS &&
        results[i].memory <= limit) {
      // The version-3 enums keep the installed library's numbering, also for
      // the algorithms later releases added.
      return static_cast<Algo>(results[i].algo);
    }
  }
  return static_cast<Algo>(0);
}

// Capacity of the result arrays on the stack, and also the count requested from the library. The
// two must stay equal, or the library could write past the end of the array.
constexpr int kMaxAlgorithms = 16;

}  // namespace

// Asks the library for its ranking and reduces it to a single algorithm. The caller passes that
// value on to the workspace query and to cudnnConvolutionForward, with the same descriptors, so
// that size and run agree.
cudnnStatus_t cudnnGetConvolutionForwardAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc,
    cudnnConvolutionFwdPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionFwdAlgo_t* algo) {
  if (handle == nullptr || w_desc == nullptr || y_desc == nullptr ||
      algo == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Must precede the query: the library reads padding, stride and compute type from
  // conv_desc->desc, which may not have been configured yet. It also ensures that x_desc is not
  // null before it is dereferenced below.
  cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  ::cudnnConvolutionFwdAlgoPerf_t results[kMaxAlgorithms];
  // Filled in by the library with the number of entries it wrote; Fastest looks at no more than
  // that many.
  int count = 0;
  status = FromLibrary(::cudnnGetConvolutionForwardAlgorithm_v7(
      handle->handle, x_desc->desc, w_desc->desc, conv_desc->desc, y_desc->desc,
      kMaxAlgorithms, &count, results));
  if (status != CUDNN_STATUS_SUCCESS) return status;
  *algo = Fastest<::cudnnConvolutionFwdAlgoPerf_t, cudnnConvolutionFwdAlgo_t>(
      results, count, Limit(preference, memory_limit));
  return CUDNN_STATUS_SUCCESS;
}

// Works for any algorithm value, not just one returned by the query above. The enum is cast
// straight across, which relies on both enums using the same numbers.
cudnnStatus_t cudnnGetConvolutionForwardWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnFilterDescriptor_t w_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t y_desc, cudnnConvolutionFwdAlgo_t algo,
    std::size_t* size_in_bytes) {
  if (handle == nullptr || w_desc == nullptr || y_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnGetConvolutionForwardWorkspaceSize(
      handle->handle, x_desc->desc, w_desc->desc, conv_desc->desc, y_desc->desc,
      static_cast<::cudnnConvolutionFwdAlgo_t>(algo), size_in_bytes));
}

// Takes the input x and the output gradient dy, and ranks algorithms for computing the filter
// gradient dw. The compute type comes from x_desc, as in the forward direction.
cudnnStatus_t cudnnGetConvolutionBackwardFilterAlgorithm(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc,
    cudnnConvolutionBwdFilterPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdFilterAlgo_t* algo) {
  if (handle == nullptr || dy_desc == nullptr || dw_desc == nullptr ||
      algo == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  ::cudnnConvolutionBwdFilterAlgoPerf_t results[kMaxAlgorithms];
  int count = 0;
  status = FromLibrary(::cudnnGetConvolutionBackwardFilterAlgorithm_v7(
      handle->handle, x_desc->desc, dy_desc->desc, conv_desc->desc,
      dw_desc->desc, kMaxAlgorithms, &count, results));
  if (status != CUDNN_STATUS_SUCCESS) return status;
  *algo = Fastest<::cudnnConvolutionBwdFilterAlgoPerf_t,
                  cudnnConvolutionBwdFilterAlgo_t>(
      results, count, Limit(preference, memory_limit));
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardFilterWorkspaceSize(
    cudnnHandle_t handle, const cudnnTensorDescriptor_t x_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnFilterDescriptor_t dw_desc, cudnnConvolutionBwdFilterAlgo_t algo,
    std::size_t* size_in_bytes) {
  if (handle == nullptr || dy_desc == nullptr || dw_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Prepare is repeated in the workspace queries, so this call also works when the caller picked
  // an algorithm without asking for the ranking.
  const cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnGetConvolutionBackwardFilterWorkspaceSize(
      handle->handle, x_desc->desc, dy_desc->desc, conv_desc->desc,
      dw_desc->desc, static_cast<::cudnnConvolutionBwdFilterAlgo_t>(algo),
      size_in_bytes));
}

// Ranks algorithms for the gradient with respect to the input. This operation is also what a
// deconvolution layer's forward pass computes, with dy as its input and dx as its output.
cudnnStatus_t cudnnGetConvolutionBackwardDataAlgorithm(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc,
    cudnnConvolutionBwdDataPreference_t preference, std::size_t memory_limit,
    cudnnConvolutionBwdDataAlgo_t* algo) {
  if (handle == nullptr || w_desc == nullptr || dy_desc == nullptr ||
      algo == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // No x tensor takes part in this direction, so the type is taken from dx_desc, the tensor on the
  // same side of the convolution. The workspace query and the run below do likewise.
  cudnnStatus_t status = Prepare(conv_desc, dx_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  ::cudnnConvolutionBwdDataAlgoPerf_t results[kMaxAlgorithms];
  int count = 0;
  status = FromLibrary(::cudnnGetConvolutionBackwardDataAlgorithm_v7(
      handle->handle, w_desc->desc, dy_desc->desc, conv_desc->desc,
      dx_desc->desc, kMaxAlgorithms, &count, results));
  if (status != CUDNN_STATUS_SUCCESS) return status;
  *algo = Fastest<::cudnnConvolutionBwdDataAlgoPerf_t,
                  cudnnConvolutionBwdDataAlgo_t>(
      results, count, Limit(preference, memory_limit));
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnGetConvolutionBackwardDataWorkspaceSize(
    cudnnHandle_t handle, const cudnnFilterDescriptor_t w_desc,
    const cudnnTensorDescriptor_t dy_desc,
    const cudnnConvolutionDescriptor_t conv_desc,
    const cudnnTensorDescriptor_t dx_desc, cudnnConvolutionBwdDataAlgo_t algo,
    std::size_t* size_in_bytes) {
  if (handle == nullptr || w_desc == nullptr || dy_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = Prepare(conv_desc, dx_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnGetConvolutionBackwardDataWorkspaceSize(
      handle->handle, w_desc->desc, dy_desc->desc, conv_desc->desc,
      dx_desc->desc, static_cast<::cudnnConvolutionBwdDataAlgo_t>(algo),
      size_in_bytes));
}

// The workspace has to be at least as large as the workspace query reported for this algorithm and
// these shapes; its size is passed on for the library to judge.
cudnnStatus_t cudnnConvolutionForward(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionFwdAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  if (handle == nullptr || w_desc == nullptr || y_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnConvolutionForward(
      handle->handle, alpha, x_desc->desc, x, w_desc->desc, w, conv_desc->desc,
      static_cast<::cudnnConvolutionFwdAlgo_t>(algo), workspace,
      workspace_bytes, beta, y_desc->desc, y));
}

// Sums dy over items and positions into one value per channel. Padding, stride and filter play no
// part in that, so there is no convolution descriptor and no call to Prepare.
cudnnStatus_t cudnnConvolutionBackwardBias(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t dy_desc, const void* dy, const void* beta,
    const cudnnTensorDescriptor_t db_desc, void* db) {
  if (handle == nullptr || dy_desc == nullptr || db_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnConvolutionBackwardBias(
      handle->handle, alpha, dy_desc->desc, dy, beta, db_desc->desc, db));
}

// The _v3 suffix belongs to the project's interface; the library's function that takes the same
// workspace arguments has no suffix. With a beta of 1 the gradient is added to what dw holds, and
// with 0 it replaces it.
cudnnStatus_t cudnnConvolutionBackwardFilter_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdFilterAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnFilterDescriptor_t dw_desc, void* dw) {
  if (handle == nullptr || dy_desc == nullptr || dw_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = Prepare(conv_desc, x_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnConvolutionBackwardFilter(
      handle->handle, alpha, x_desc->desc, x, dy_desc->desc, dy,
      conv_desc->desc, static_cast<::cudnnConvolutionBwdFilterAlgo_t>(algo),
      workspace, workspace_bytes, beta, dw_desc->desc, dw));
}

// Follows the filter-gradient function, but reads the filter w and writes dx. Both may use one
// convolution descriptor in turn; it is reconfigured only if the tensor types differ.
cudnnStatus_t cudnnConvolutionBackwardData_v3(
    cudnnHandle_t handle, const void* alpha,
    const cudnnFilterDescriptor_t w_desc, const void* w,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnConvolutionDescriptor_t conv_desc,
    cudnnConvolutionBwdDataAlgo_t algo, void* workspace,
    std::size_t workspace_bytes, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  if (handle == nullptr || w_desc == nullptr || dy_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = Prepare(conv_desc, dx_desc);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnConvolutionBackwardData(
      handle->handle, alpha, w_desc->desc, w, dy_desc->desc, dy,
      conv_desc->desc, static_cast<::cudnnConvolutionBwdDataAlgo_t>(algo),
      workspace, workspace_bytes, beta, dx_desc->desc, dx));
}

// Computes c = alpha * b + beta * c in place, as when a bias is added to an output: with both
// factors 1, a bias of 0.5 for a channel turns a 2 in that channel into 2.5. Only the mode is
// checked here, not whether the shapes fit it.
cudnnStatus_t cudnnAddTensor(cudnnHandle_t handle, cudnnAddMode_t mode,
                             const void* alpha,
                             const cudnnTensorDescriptor_t b_desc,
                             const void* b, const void* beta,
                             const cudnnTensorDescriptor_t c_desc, void* c) {
  // Later interfaces infer the addition from the shapes: a 1 x C x 1 x 1
  // source broadcasts over items and positions, which is CUDNN_ADD_SAME_C.
  if (handle == nullptr || b_desc == nullptr || c_desc == nullptr ||
      mode != CUDNN_ADD_SAME_C) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnAddTensor(handle->handle, alpha, b_desc->desc, b,
                                      beta, c_desc->desc, c));
}

// The descriptor starts without mode or window; cudnnSetPooling2dDescriptor must fill it before a
// pooling call uses it.
cudnnStatus_t cudnnCreatePoolingDescriptor(cudnnPoolingDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  PoolingDescriptor* created = new (std::nothrow) PoolingDescriptor{nullptr};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreatePoolingDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetPooling2dDescriptor(
    cudnnPoolingDescriptor_t desc, cudnnPoolingMode_t mode, int window_height,
    int window_width, int vertical_padding, int horizontal_padding,
    int vertical_stride, int horizontal_stride) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  ::cudnnPoolingMode_t library_mode;
  // Translated in place rather than through a ToLibrary overload, as this is the single use. The
  // average that counts padded positions divides by the full window size: a 2x2 window with one
  // padded row still divides by 4.
  switch (mode) {
    case CUDNN_POOLING_MAX: library_mode = ::CUDNN_POOLING_MAX; break;
    case CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING:
      library_mode = ::CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING;
      break;
    default: return CUDNN_STATUS_BAD_PARAM;
  }
  // The framework's own maximum never takes a NaN (a comparison with NaN is
  // false), and neither does the library's with this option.
  return FromLibrary(::cudnnSetPooling2dDescriptor(
      desc->desc, library_mode, ::CUDNN_NOT_PROPAGATE_NAN, window_height,
      window_width, vertical_padding, horizontal_padding, vertical_stride,
      horizontal_stride));
}

cudnnStatus_t cudnnDestroyPoolingDescriptor(cudnnPoolingDescriptor_t desc) {
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyPoolingDescriptor(desc->desc));
  delete desc;
  return status;
}

// Null data pointers are not examined here, just null wrappers, since those are what this function
// dereferences itself.
cudnnStatus_t cudnnPoolingForward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t x_desc, const void* x,
    const void* beta, const cudnnTensorDescriptor_t y_desc, void* y) {
  if (handle == nullptr || pooling_desc == nullptr || x_desc == nullptr ||
      y_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnPoolingForward(handle->handle, pooling_desc->desc,
                                           alpha, x_desc->desc, x, beta,
                                           y_desc->desc, y));
}

// Takes the forward input and output as well as dy, since maximum pooling has to know which input
// supplied each output value. Both tensors must therefore still hold the forward pass's values.
cudnnStatus_t cudnnPoolingBackward(
    cudnnHandle_t handle, const cudnnPoolingDescriptor_t pooling_desc,
    const void* alpha, const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  if (handle == nullptr || pooling_desc == nullptr || y_desc == nullptr ||
      dy_desc == nullptr || x_desc == nullptr || dx_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnPoolingBackward(
      handle->handle, pooling_desc->desc, alpha, y_desc->desc, y, dy_desc->desc,
      dy, x_desc->desc, x, beta, dx_desc->desc, dx));
}

cudnnStatus_t cudnnCreateLRNDescriptor(cudnnLRNDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  LRNDescriptor* created = new (std::nothrow) LRNDescriptor{nullptr};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreateLRNDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

// Hands the parameters to the library at once, so a rejected value is reported here and not at
// first use, unlike the convolution's settings. Calling it again replaces the earlier parameters.
cudnnStatus_t cudnnSetLRNDescriptor(cudnnLRNDescriptor_t desc, unsigned lrn_n,
                                    double lrn_alpha, double lrn_beta,
                                    double lrn_k) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  return FromLibrary(
      ::cudnnSetLRNDescriptor(desc->desc, lrn_n, lrn_alpha, lrn_beta, lrn_k));
}

cudnnStatus_t cudnnDestroyLRNDescriptor(cudnnLRNDescriptor_t desc) {
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyLRNDescriptor(desc->desc));
  delete desc;
  return status;
}

// Normalizes each value by its neighbours at the same position in nearby channels. The mode
// argument is checked and then replaced by the library's constant of the same name, so no cast
// between enums is needed.
cudnnStatus_t cudnnLRNCrossChannelForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  if (handle == nullptr || norm_desc == nullptr || x_desc == nullptr ||
      y_desc == nullptr || lrn_mode != CUDNN_LRN_CROSS_CHANNEL_DIM1) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnLRNCrossChannelForward(
      handle->handle, norm_desc->desc, ::CUDNN_LRN_CROSS_CHANNEL_DIM1, alpha,
      x_desc->desc, x, beta, y_desc->desc, y));
}

// The order is output y, its gradient dy, then input x, whereas the forward call starts with x.
// These are untyped pointers, so swapping two of them would compile without complaint.
cudnnStatus_t cudnnLRNCrossChannelBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  if (handle == nullptr || norm_desc == nullptr || y_desc == nullptr ||
      dy_desc == nullptr || x_desc == nullptr || dx_desc == nullptr ||
      lrn_mode != CUDNN_LRN_CROSS_CHANNEL_DIM1) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnLRNCrossChannelBackward(
      handle->handle, norm_desc->desc, ::CUDNN_LRN_CROSS_CHANNEL_DIM1, alpha,
      y_desc->desc, y, dy_desc->desc, dy, x_desc->desc, x, beta, dx_desc->desc,
      dx));
}

// The means are an input that the caller has to compute beforehand, which is what the one accepted
// mode says. temp and temp2 are scratch buffers, also supplied by the caller; nothing is allocated
// here.
cudnnStatus_t cudnnDivisiveNormalizationForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  if (handle == nullptr || norm_desc == nullptr || x_desc == nullptr ||
      y_desc == nullptr || mode != CUDNN_DIVNORM_PRECOMPUTED_MEANS) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnDivisiveNormalizationForward(
      handle->handle, norm_desc->desc, ::CUDNN_DIVNORM_PRECOMPUTED_MEANS, alpha,
      x_desc->desc, x, means, temp, temp2, beta, y_desc->desc, y));
}

// Yields two gradients, dx for the input and d_means for the means. One descriptor serves both, so
// they must share a layout; the caller then carries d_means back through its own computation of
// the means.
cudnnStatus_t cudnnDivisiveNormalizationBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    const void* dy, void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t dx_d_means_desc, void* dx, void* d_means) {
  if (handle == nullptr || norm_desc == nullptr || x_desc == nullptr ||
      dx_d_means_desc == nullptr || mode != CUDNN_DIVNORM_PRECOMPUTED_MEANS) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnDivisiveNormalizationBackward(
      handle->handle, norm_desc->desc, ::CUDNN_DIVNORM_PRECOMPUTED_MEANS, alpha,
      x_desc->desc, x, means, dy, temp, temp2, beta, dx_d_means_desc->desc, dx,
      d_means));
}

}  // namespace kessra_cudnn
