#include "kessra/util/ones_vector.hpp"

#include <vector>

#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void ReshapeOnes(Blob<Dtype>* ones, const std::vector<int>& shape) {
  // A blob never shaped has no axes and no element, where one of shape []
  // has one.
  const bool fresh = ones->num_axes() == 0 && ones->count() == 0;
  if (!fresh && ones->shape() == shape) return;
  ones->Reshape(shape);
  // An empty vector has no memory to write.
  if (ones->count() > 0) {
    kessra_set(ones->count(), Dtype(1), ones->mutable_cpu_data());
  }
}

template void ReshapeOnes<float>(Blob<float>* ones,
                                 const std::vector<int>& shape);
template void ReshapeOnes<double>(Blob<double>* ones,
                                  const std::vector<int>& shape);

}  // namespace kessra
