// The MEX gateway kessra_: one entry point, mexFunction, that dispatches
// kessra_(command, ...) calls to the handlers below, keeps the solvers and
// stand-alone nets it creates alive between calls, and hands out handles to
// them, to their layers and to their blobs.
//
// Written against the standard MEX/MX interface: the same text builds with
// Octave's headers and with MATLAB's (compiled there with its 32-bit
// compatible array dimensions).
//
// Failure discipline. Every command runs with throwing checks: a failed check
// inside the framework throws kessra::CheckError, and the gateway's own
// argument and handle errors throw GatewayError. mexFunction catches both,
// lets every object of the command die, and only then raises the host's
// error with the text. No exception leaves mexFunction, so a typo in a
// description file ends the command, not the session.
#include <mex.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kessra/kessra.hpp"
#include "kessra/util/device_math.hpp"

using kessra::Blob;
using kessra::Kessra;
using kessra::Layer;
using kessra::Net;
using kessra::OnModeMath;
using kessra::Solver;

namespace {

#define MEX_ARGS int nlhs, mxArray **plhs, int nrhs, const mxArray **prhs

// ---- Errors ----------------------------------------------------------------

// An argument or handle error found by the gateway; what() is the text that
// the host's error carries.
class GatewayError : public std::runtime_error {
 public:
  explicit GatewayError(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] void raise(const std::string& text) { throw GatewayError(text); }

// ---- Module state ----------------------------------------------------------

// Declared in this order so that unloading releases the stand-alone nets
// before the solvers.
std::vector<std::shared_ptr<Solver<float> > > solvers_;
std::vector<std::shared_ptr<Net<float> > > nets_;

// The handle key. It comes from the gateway's own generator, seeded once from
// the system's entropy source, so that no solver's random_seed can replay it,
// and a key is never issued twice in a session: a handle made before a reset
// can never match a later key.
class HandleKeys {
 public:
  HandleKeys() {
    const uint64_t seed = static_cast<uint64_t>(kessra::cluster_seedgen());
    std::seed_seq sequence{static_cast<uint32_t>(seed),
                           static_cast<uint32_t>(seed >> 32)};
    engine_.seed(sequence);
  }

  // A fresh unsigned 32-bit key, exact as a double.
  double Next() {
    uint32_t key;
    do {
      key = static_cast<uint32_t>(engine_());
    } while (!issued_.insert(key).second);
    return static_cast<double>(key);
  }

 private:
  std::mt19937 engine_;
  std::set<uint32_t> issued_;
};

HandleKeys& handle_keys() {
  static HandleKeys keys;
  return keys;
}

double init_key = handle_keys().Next();

// ---- Live objects ----------------------------------------------------------

// Every object a handle has been made for since the last reset, by address,
// with its kind. A handle is accepted only when its address names an entry
// of the expected kind whose object still lives; a forged address or a
// handle of another kind is refused before anything is dereferenced.
enum class Kind { kSolver, kNet, kLayer, kBlob };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kSolver: return "solver";
    case Kind::kNet: return "net";
    case Kind::kLayer: return "layer";
    case Kind::kBlob: return "blob";
  }
  return "object";
}

template <typename T>
struct KindOf;
template <>
struct KindOf<Solver<float> > {
  static constexpr Kind value = Kind::kSolver;
};
template <>
struct KindOf<Net<float> > {
  static constexpr Kind value = Kind::kNet;
};
template <>
struct KindOf<Layer<float> > {
  static constexpr Kind value = Kind::kLayer;
};
template <>
struct KindOf<Blob<float> > {
  static constexpr Kind value = Kind::kBlob;
};

struct LiveObject {
  Kind kind;
  std::weak_ptr<void> object;
};

std::map<uint64_t, LiveObject> live_objects_;

template <typename T>
uint64_t address_of(const T* ptr) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
}

// ---- Strings ---------------------------------------------------------------

// A character array as a string; the copy that mxArrayToString makes is
// released by mxFree when this goes out of scope.
class MxString {
 public:
  explicit MxString(const mxArray* array) : text_(mxArrayToString(array)) {}
  ~MxString() {
    if (text_) mxFree(text_);
  }
  MxString(const MxString&) = delete;
  MxString& operator=(const MxString&) = delete;

  bool valid() const { return text_ != nullptr; }
  std::string str() const { return text_ ? std::string(text_) : std::string(); }

 private:
  char* text_;
};

// ---- Usage checks ----------------------------------------------------------

enum class ArgClass { kHandle, kChar, kDouble, kSingle };

bool has_class(const mxArray* array, ArgClass arg_class) {
  switch (arg_class) {
    case ArgClass::kHandle: return mxIsStruct(array);
    case ArgClass::kChar: return mxIsChar(array);
    case ArgClass::kDouble: return mxIsDouble(array);
    case ArgClass::kSingle: return mxIsSingle(array);
  }
  return false;
}

// Raises the usage text unless the arguments are exactly `classes`, in order.
void check_usage(int nrhs, const mxArray** prhs,
                 std::initializer_list<ArgClass> classes, const char* usage) {
  bool ok = nrhs == static_cast<int>(classes.size());
  int i = 0;
  for (auto it = classes.begin(); ok && it != classes.end(); ++it, ++i) {
    ok = has_class(prhs[i], *it);
  }
  if (!ok) raise(usage);
}

// A character argument that passed the usage check, as a string.
std::string string_arg(const mxArray* array, const char* usage) {
  MxString text(array);
  if (!text.valid()) raise(usage);
  return text.str();
}

// A whole number expected as a 32-bit int: the value truncated toward zero,
// which must be finite and fit. Anything else is a usage error.
int int_value(double value, const char* usage) {
  if (!std::isfinite(value)) raise(usage);
  const double truncated = std::trunc(value);
  if (truncated < static_cast<double>(std::numeric_limits<int>::min()) ||
      truncated > static_cast<double>(std::numeric_limits<int>::max())) {
    raise(usage);
  }
  return static_cast<int>(truncated);
}

// The first value of a numeric argument as such an int.
int int_arg(const mxArray* array, const char* usage) {
  if (mxGetNumberOfElements(array) < 1) raise(usage);
  return int_value(mxGetScalar(array), usage);
}

// Also refuses what is not a regular file before anything opens it: a
// directory reads as empty, a FIFO waits for a writer on open, and a device
// such as /dev/zero never ends.
void mxCHECK_FILE_EXIST(const std::string& path) {
  struct stat file_stat;
  if (stat(path.c_str(), &file_stat) != 0) raise("Could not open file " + path);
  if (!S_ISREG(file_stat.st_mode)) raise(path + " is not a regular file");
  std::ifstream file(path.c_str());
  if (!file.good()) raise("Could not open file " + path);
}

// ---- Handles ---------------------------------------------------------------

const char* kHandleFields[] = {"ptr", "init_key"};

// Stores into element i of `array`, a struct array with the two handle
// fields, a new handle to `object`, and records the object as live.
template <typename T>
void setup_handle(const std::shared_ptr<T>& object, mwIndex i, mxArray* array) {
  const uint64_t address = address_of(object.get());
  live_objects_[address] = LiveObject{KindOf<T>::value, object};
  mxArray* ptr = mxCreateNumericMatrix(1, 1, mxUINT64_CLASS, mxREAL);
  *static_cast<uint64_t*>(mxGetData(ptr)) = address;
  mxSetField(array, i, "ptr", ptr);
  mxSetField(array, i, "init_key", mxCreateDoubleScalar(init_key));
}

template <typename T>
mxArray* ptr_to_handle(const std::shared_ptr<T>& object) {
  mxArray* handle = mxCreateStructMatrix(1, 1, 2, kHandleFields);
  setup_handle(object, 0, handle);
  return handle;
}

template <typename T>
mxArray* ptr_vec_to_handle_vec(const std::vector<std::shared_ptr<T> >& list) {
  mxArray* handles = mxCreateStructMatrix(list.size(), 1, 2, kHandleFields);
  for (size_t i = 0; i < list.size(); ++i) {
    setup_handle(list[i], i, handles);
  }
  return handles;
}

// The object a handle stands for, kept alive for the rest of the command.
// `usage` is the command's usage text, raised for a struct that lacks the
// handle's fields.
template <typename T>
std::shared_ptr<T> handle_to_ptr(const mxArray* handle, const char* usage) {
  // An empty struct array has no element 0 to read the fields from.
  if (mxGetNumberOfElements(handle) < 1) raise(usage);
  const mxArray* ptr = mxGetField(handle, 0, "ptr");
  const mxArray* key = mxGetField(handle, 0, "init_key");
  if (ptr == nullptr || key == nullptr) raise(usage);
  if (!mxIsUint64(ptr)) raise("pointer type must be uint64");
  if (mxGetNumberOfElements(ptr) < 1) raise(usage);
  if (!mxIsNumeric(key) || mxGetNumberOfElements(key) < 1) raise(usage);
  if (mxGetScalar(key) != init_key) {
    raise(
        "Could not convert handle to pointer due to invalid init_key. "
        "The object might have been cleared.");
  }
  const uint64_t address = *static_cast<const uint64_t*>(mxGetData(ptr));
  const Kind expected = KindOf<T>::value;
  const auto entry = live_objects_.find(address);
  std::shared_ptr<void> object;
  if (entry != live_objects_.end()) object = entry->second.object.lock();
  if (!object) {
    raise(std::string("Handle does not refer to a live ") +
          kind_name(expected));
  }
  if (entry->second.kind != expected) {
    raise(std::string("Handle refers to a ") + kind_name(entry->second.kind) +
          ", not a " + kind_name(expected));
  }
  return std::static_pointer_cast<T>(object);
}

// ---- Conversions -----------------------------------------------------------

enum WhichMemory { DATA = 0, DIFF = 1 };

// The conversions read and write the copy of the thread's mode; any other
// mode ends the command.
[[noreturn]] void RaiseUnknownMode(Kessra::Brew /*mode*/) {
  raise("Unknown Kessra mode");
}

// A new single array holding the blob's data or diff. The dimensions are the
// blob's in reverse order, so that MATLAB's column-major layout and the
// blob's row-major layout put every element at the same linear position and
// one straight copy suffices.
mxArray* blob_to_mx_mat(const Blob<float>* blob, WhichMemory which) {
  const int num_axes = blob->num_axes();
  std::vector<mwSize> dims(num_axes);
  for (int i = 0; i < num_axes; ++i) {
    dims[num_axes - 1 - i] = blob->shape(i);
  }
  // A blob without axes holds one value; a single dim d is a d-by-1 column.
  if (dims.empty()) dims.push_back(1);
  if (dims.size() == 1) dims.push_back(1);
  mxArray* array =
      mxCreateNumericArray(dims.size(), dims.data(), mxSINGLE_CLASS, mxREAL);
  // A blob that has held no element has no buffers to read: its array is
  // empty and complete.
  if (blob->count() == 0) return array;
  OnModeMath(
      [&](auto math) {
        using M = decltype(math);
        const float* source = which == DATA ? M::data(*blob) : M::diff(*blob);
        M::copy(blob->count(), source, static_cast<float*>(mxGetData(array)));
      },
      RaiseUnknownMode);
  return array;
}

// Copies a single array's values, in linear order, into the blob's data or
// diff; only the element counts must agree.
void mx_mat_to_blob(const mxArray* array, Blob<float>* blob,
                    WhichMemory which) {
  if (static_cast<size_t>(blob->count()) != mxGetNumberOfElements(array)) {
    raise(
        "number of elements in target blob doesn't match that in input "
        "mxArray");
  }
  if (blob->count() == 0) return;
  OnModeMath(
      [&](auto math) {
        using M = decltype(math);
        float* destination =
            which == DATA ? M::mutable_data(*blob) : M::mutable_diff(*blob);
        M::copy(blob->count(), static_cast<const float*>(mxGetData(array)),
                destination);
      },
      RaiseUnknownMode);
}

mxArray* int_vec_to_mx_vec(const std::vector<int>& values) {
  mxArray* array = mxCreateDoubleMatrix(values.size(), 1, mxREAL);
  double* out = mxGetPr(array);
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
  return array;
}

mxArray* str_vec_to_mx_strcell(const std::vector<std::string>& strings) {
  mxArray* cell = mxCreateCellMatrix(strings.size(), 1);
  for (size_t i = 0; i < strings.size(); ++i) {
    mxSetCell(cell, i, mxCreateString(strings[i].c_str()));
  }
  return cell;
}

// ---- Solver commands -------------------------------------------------------

void get_solver(MEX_ARGS) {
  const char* usage = "Usage: kessra_('get_solver', solver_file)";
  check_usage(nrhs, prhs, {ArgClass::kChar}, usage);
  const std::string solver_file = string_arg(prhs[0], usage);
  mxCHECK_FILE_EXIST(solver_file);
  kessra::SolverParameter param;
  kessra::ReadSolverParamsFromTextFileOrDie(solver_file, &param);
  std::shared_ptr<Solver<float> > solver(
      kessra::SolverRegistry<float>::CreateSolver(param));
  solvers_.push_back(solver);
  plhs[0] = ptr_to_handle(solver);
}

void solver_get_attr(MEX_ARGS) {
  const char* usage = "Usage: kessra_('solver_get_attr', hSolver)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Solver<float> > solver =
      handle_to_ptr<Solver<float> >(prhs[0], usage);
  const char* fields[] = {"hNet_net", "hNet_test_nets"};
  mxArray* attr = mxCreateStructMatrix(1, 1, 2, fields);
  mxSetField(attr, 0, "hNet_net", ptr_to_handle(solver->net()));
  mxSetField(attr, 0, "hNet_test_nets",
             ptr_vec_to_handle_vec(solver->test_nets()));
  plhs[0] = attr;
}

void solver_get_iter(MEX_ARGS) {
  const char* usage = "Usage: kessra_('solver_get_iter', hSolver)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Solver<float> > solver =
      handle_to_ptr<Solver<float> >(prhs[0], usage);
  plhs[0] = mxCreateDoubleScalar(solver->iter());
}

void solver_restore(MEX_ARGS) {
  const char* usage =
      "Usage: kessra_('solver_restore', hSolver, snapshot_file)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kChar}, usage);
  std::shared_ptr<Solver<float> > solver =
      handle_to_ptr<Solver<float> >(prhs[0], usage);
  const std::string snapshot_file = string_arg(prhs[1], usage);
  mxCHECK_FILE_EXIST(snapshot_file);
  solver->Restore(snapshot_file.c_str());
}

void solver_solve(MEX_ARGS) {
  const char* usage = "Usage: kessra_('solver_solve', hSolver)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Solver<float> > solver =
      handle_to_ptr<Solver<float> >(prhs[0], usage);
  solver->Solve();
}

void solver_step(MEX_ARGS) {
  const char* usage = "Usage: kessra_('solver_step', hSolver, iters)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kDouble}, usage);
  std::shared_ptr<Solver<float> > solver =
      handle_to_ptr<Solver<float> >(prhs[0], usage);
  const int iters = int_arg(prhs[1], usage);
  // The iteration counter is an int too: it must not be carried past its
  // range. The sum is formed in 64 bits, so that it cannot overflow itself
  // whatever the counter holds.
  const int64_t stop_iter = static_cast<int64_t>(solver->iter()) + iters;
  if (stop_iter > std::numeric_limits<int>::max() ||
      stop_iter < std::numeric_limits<int>::min()) {
    raise(usage);
  }
  solver->Step(iters);
}

// ---- Net commands ----------------------------------------------------------

void get_net(MEX_ARGS) {
  const char* usage = "Usage: kessra_('get_net', model_file, phase_name)";
  check_usage(nrhs, prhs, {ArgClass::kChar, ArgClass::kChar}, usage);
  const std::string model_file = string_arg(prhs[0], usage);
  const std::string phase_name = string_arg(prhs[1], usage);
  mxCHECK_FILE_EXIST(model_file);
  kessra::Phase phase;
  if (phase_name == "train") {
    phase = kessra::TRAIN;
  } else if (phase_name == "test") {
    phase = kessra::TEST;
  } else {
    raise("Unknown phase");
  }
  std::shared_ptr<Net<float> > net(new Net<float>(model_file, phase));
  nets_.push_back(net);
  plhs[0] = ptr_to_handle(net);
}

void net_get_attr(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_get_attr', hNet)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Net<float> > net = handle_to_ptr<Net<float> >(prhs[0], usage);
  const char* fields[] = {"hLayer_layers",      "hBlob_blobs",
                          "input_blob_indices", "output_blob_indices",
                          "layer_names",        "blob_names"};
  mxArray* attr = mxCreateStructMatrix(1, 1, 6, fields);
  mxSetField(attr, 0, "hLayer_layers", ptr_vec_to_handle_vec(net->layers()));
  mxSetField(attr, 0, "hBlob_blobs", ptr_vec_to_handle_vec(net->blobs()));
  mxSetField(attr, 0, "input_blob_indices",
             int_vec_to_mx_vec(net->input_blob_indices()));
  mxSetField(attr, 0, "output_blob_indices",
             int_vec_to_mx_vec(net->output_blob_indices()));
  mxSetField(attr, 0, "layer_names", str_vec_to_mx_strcell(net->layer_names()));
  mxSetField(attr, 0, "blob_names", str_vec_to_mx_strcell(net->blob_names()));
  plhs[0] = attr;
}

void net_forward(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_forward', hNet)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  handle_to_ptr<Net<float> >(prhs[0], usage)->ForwardPrefilled();
}

void net_backward(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_backward', hNet)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  handle_to_ptr<Net<float> >(prhs[0], usage)->Backward();
}

void net_copy_from(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_copy_from', hNet, weights_file)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kChar}, usage);
  std::shared_ptr<Net<float> > net = handle_to_ptr<Net<float> >(prhs[0], usage);
  const std::string weights_file = string_arg(prhs[1], usage);
  mxCHECK_FILE_EXIST(weights_file);
  net->CopyTrainedLayersFrom(weights_file);
}

void net_reshape(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_reshape', hNet)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  handle_to_ptr<Net<float> >(prhs[0], usage)->Reshape();
}

void net_save(MEX_ARGS) {
  const char* usage = "Usage: kessra_('net_save', hNet, save_file)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kChar}, usage);
  std::shared_ptr<Net<float> > net = handle_to_ptr<Net<float> >(prhs[0], usage);
  const std::string save_file = string_arg(prhs[1], usage);
  kessra::NetParameter net_param;
  net->ToProto(&net_param, false);
  kessra::WriteProtoToBinaryFile(net_param, save_file);
}

// ---- Layer commands --------------------------------------------------------

void layer_get_attr(MEX_ARGS) {
  const char* usage = "Usage: kessra_('layer_get_attr', hLayer)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Layer<float> > layer =
      handle_to_ptr<Layer<float> >(prhs[0], usage);
  const char* fields[] = {"hBlob_blobs"};
  mxArray* attr = mxCreateStructMatrix(1, 1, 1, fields);
  mxSetField(attr, 0, "hBlob_blobs", ptr_vec_to_handle_vec(layer->blobs()));
  plhs[0] = attr;
}

void layer_get_type(MEX_ARGS) {
  const char* usage = "Usage: kessra_('layer_get_type', hLayer)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Layer<float> > layer =
      handle_to_ptr<Layer<float> >(prhs[0], usage);
  plhs[0] = mxCreateString(layer->type());
}

// ---- Blob commands ---------------------------------------------------------

void blob_get_shape(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_get_shape', hBlob)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  std::shared_ptr<Blob<float> > blob =
      handle_to_ptr<Blob<float> >(prhs[0], usage);
  const int num_axes = blob->num_axes();
  mxArray* shape = mxCreateDoubleMatrix(1, num_axes, mxREAL);
  double* out = mxGetPr(shape);
  for (int j = 0; j < num_axes; ++j) {
    out[j] = blob->shape(num_axes - 1 - j);
  }
  plhs[0] = shape;
}

void blob_reshape(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_reshape', hBlob, new_shape)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kDouble}, usage);
  std::shared_ptr<Blob<float> > blob =
      handle_to_ptr<Blob<float> >(prhs[0], usage);
  // A sparse array stores only its nonzero values: read in linear order as
  // a full one, it would be read past its end.
  if (mxIsSparse(prhs[1])) raise(usage);
  const size_t n = mxGetNumberOfElements(prhs[1]);
  const double* values = static_cast<const double*>(mxGetData(prhs[1]));
  std::vector<int> shape(n);
  for (size_t j = 0; j < n; ++j) {
    shape[j] = int_value(values[n - 1 - j], usage);
  }
  // The blob checks the whole shape before it changes; a failure after that
  // (its shape buffer cannot be allocated) may have left the new shape in
  // place, so the blob gets its old shape back (which fits its buffers, so
  // nothing is reallocated) before the failure goes on to the caller.
  const std::vector<int> old_shape = blob->shape();
  try {
    blob->Reshape(shape);
  } catch (const kessra::CheckError&) {
    blob->Reshape(old_shape);
    throw;
  }
}

void blob_get_data(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_get_data', hBlob)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  plhs[0] =
      blob_to_mx_mat(handle_to_ptr<Blob<float> >(prhs[0], usage).get(), DATA);
}

void blob_set_data(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_set_data', hBlob, new_data)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kSingle}, usage);
  mx_mat_to_blob(prhs[1], handle_to_ptr<Blob<float> >(prhs[0], usage).get(),
                 DATA);
}

void blob_get_diff(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_get_diff', hBlob)";
  check_usage(nrhs, prhs, {ArgClass::kHandle}, usage);
  plhs[0] =
      blob_to_mx_mat(handle_to_ptr<Blob<float> >(prhs[0], usage).get(), DIFF);
}

void blob_set_diff(MEX_ARGS) {
  const char* usage = "Usage: kessra_('blob_set_diff', hBlob, new_diff)";
  check_usage(nrhs, prhs, {ArgClass::kHandle, ArgClass::kSingle}, usage);
  mx_mat_to_blob(prhs[1], handle_to_ptr<Blob<float> >(prhs[0], usage).get(),
                 DIFF);
}

// ---- Mode, device, key and reset -------------------------------------------

void set_mode_cpu(MEX_ARGS) {
  check_usage(nrhs, prhs, {}, "Usage: kessra_('set_mode_cpu')");
  Kessra::set_mode(Kessra::CPU);
}

void set_mode_gpu(MEX_ARGS) {
  check_usage(nrhs, prhs, {}, "Usage: kessra_('set_mode_gpu')");
  Kessra::set_mode(Kessra::GPU);
}

void set_device(MEX_ARGS) {
  const char* usage = "Usage: kessra_('set_device', device_id)";
  check_usage(nrhs, prhs, {ArgClass::kDouble}, usage);
  Kessra::SetDevice(int_arg(prhs[0], usage));
}

void get_init_key(MEX_ARGS) {
  check_usage(nrhs, prhs, {}, "Usage: kessra_('get_init_key')");
  plhs[0] = mxCreateDoubleScalar(init_key);
}

void reset(MEX_ARGS) {
  check_usage(nrhs, prhs, {}, "Usage: kessra_('reset')");
  mexPrintf("Cleared %d solvers and %d stand-alone nets\n",
            static_cast<int>(solvers_.size()), static_cast<int>(nets_.size()));
  for (auto& solver : solvers_) solver.reset();
  solvers_.clear();
  for (auto& net : nets_) net.reset();
  nets_.clear();
  live_objects_.clear();
  init_key = handle_keys().Next();
}

// ---- Mean files ------------------------------------------------------------

void read_mean(MEX_ARGS) {
  const char* usage = "Usage: kessra_('read_mean', mean_proto_file)";
  check_usage(nrhs, prhs, {ArgClass::kChar}, usage);
  const std::string mean_file = string_arg(prhs[0], usage);
  mxCHECK_FILE_EXIST(mean_file);
  kessra::BlobProto blob_proto;
  if (!kessra::ReadProtoFromBinaryFile(mean_file, &blob_proto)) {
    raise("Could not read your mean file");
  }
  Blob<float> mean_blob;
  mean_blob.FromProto(blob_proto, true);
  plhs[0] = blob_to_mx_mat(&mean_blob, DATA);
}

void write_mean(MEX_ARGS) {
  const char* usage =
      "Usage: kessra_('write_mean', mean_data, mean_proto_file)";
  check_usage(nrhs, prhs, {ArgClass::kSingle, ArgClass::kChar}, usage);
  const std::string mean_file = string_arg(prhs[1], usage);
  const mwSize num_dims = mxGetNumberOfDimensions(prhs[0]);
  if (num_dims != 2 && num_dims != 3) {
    raise("mean_data must have at 2 or 3 dimensions");
  }
  const mwSize* dims = mxGetDimensions(prhs[0]);
  const int width = static_cast<int>(dims[0]);
  const int height = static_cast<int>(dims[1]);
  const int channels = num_dims == 3 ? static_cast<int>(dims[2]) : 1;
  Blob<float> mean_blob(1, channels, height, width);
  mx_mat_to_blob(prhs[0], &mean_blob, DATA);
  kessra::BlobProto blob_proto;
  mean_blob.ToProto(&blob_proto, false);
  kessra::WriteProtoToBinaryFile(blob_proto, mean_file);
}

// ---- Dispatch --------------------------------------------------------------

struct HandlerEntry {
  const char* name;
  void (*handler)(MEX_ARGS);
};

// The scan stops at the entry without a handler; its name is never compared.
const HandlerEntry handlers[] = {
    {"get_solver", get_solver},
    {"solver_get_attr", solver_get_attr},
    {"solver_get_iter", solver_get_iter},
    {"solver_restore", solver_restore},
    {"solver_solve", solver_solve},
    {"solver_step", solver_step},
    {"get_net", get_net},
    {"net_get_attr", net_get_attr},
    {"net_forward", net_forward},
    {"net_backward", net_backward},
    {"net_copy_from", net_copy_from},
    {"net_reshape", net_reshape},
    {"net_save", net_save},
    {"layer_get_attr", layer_get_attr},
    {"layer_get_type", layer_get_type},
    {"blob_get_shape", blob_get_shape},
    {"blob_reshape", blob_reshape},
    {"blob_get_data", blob_get_data},
    {"blob_set_data", blob_set_data},
    {"blob_get_diff", blob_get_diff},
    {"blob_set_diff", blob_set_diff},
    {"set_mode_cpu", set_mode_cpu},
    {"set_mode_gpu", set_mode_gpu},
    {"set_device", set_device},
    {"get_init_key", get_init_key},
    {"reset", reset},
    {"read_mean", read_mean},
    {"write_mean", write_mean},
    {"END", nullptr},
};

void dispatch(MEX_ARGS) {
  const char* usage = "Usage: kessra_(api_command, arg1, arg2, ...)";
  if (nrhs < 1 || !mxIsChar(prhs[0])) raise(usage);
  const std::string command = string_arg(prhs[0], usage);
  for (const HandlerEntry* entry = handlers; entry->handler; ++entry) {
    if (command == entry->name) {
      entry->handler(nlhs, plhs, nrhs - 1, prhs + 1);
      return;
    }
  }
  raise("Unknown command '" + command + "'");
}

// The text of the error the last command raised. It lives outside every
// scope of the command, so that the host's error function, which does not
// return, leaves nothing behind to destroy.
std::string error_text;

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                            const mxArray* prhs[]) {
  mexLock();
  bool failed = true;
  {
    kessra::ScopedThrowingChecks throwing_checks;
    try {
      dispatch(nlhs, plhs, nrhs, prhs);
      failed = false;
    } catch (const GatewayError& e) {
      error_text = e.what();
    } catch (const kessra::CheckError& e) {
      error_text = e.what();
    } catch (const std::exception& e) {
      error_text = e.what();
    } catch (...) {
      error_text = "Unknown error";
    }
  }
  if (failed) mexErrMsgTxt(error_text.c_str());
}
