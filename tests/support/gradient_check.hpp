// Numeric check of a layer's backward pass against its forward pass.
//
// The checker picks an objective f of the layer's tops, lets the backward
// pass compute df/dx for every checked input x (the chosen bottoms and the
// learnable blobs whose gradient flag is set), and compares each value with
// the central difference (f(x + step) - f(x - step)) / (2 step), one input
// element at a time. Two values agree when they differ by at most
// threshold * max(|analytic|, |numeric|, 1).
//
// Objectives:
// - CheckGradient: half the sum of squares of every top element; one
//   backward pass covers all tops at once. The default.
// - CheckGradientExhaustive: each top element on its own, one after the
//   other; slower, but a wrong cross-term cannot hide behind the others.
// - CheckGradientEltwise: for element-wise layers, each element j of top 0
//   against element j of each bottom only; every other bottom element must
//   get an analytic gradient of 0.
// - CheckGradientSingle: one top element, or half the sum of squares of one
//   top, or of every top.
//
// The layer must be set up on `bottom` and `top` before the check, and no top
// may be a bottom (an in-place layer overwrites the input that the check
// perturbs). Each forward pass is preceded by seeding the framework's
// generator with the checker's seed, so layers that draw random numbers see
// the same draws in every pass. The checks run in the calling thread's mode.
#ifndef KESSRA_TESTS_SUPPORT_GRADIENT_CHECK_HPP_
#define KESSRA_TESTS_SUPPORT_GRADIENT_CHECK_HPP_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"

namespace kessra {

template <typename Dtype>
class GradientChecker {
 public:
  // Inputs that lie within kink_range of kink are not checked: a function
  // such as the rectifier has no derivative there, and a difference taken
  // across the kink means nothing. A negative kink_range checks everything.
  GradientChecker(double step, double threshold, unsigned seed = 1701,
                  double kink = 0, double kink_range = -1)
      : step_(step),
        threshold_(threshold),
        seed_(seed),
        kinks_{kink},
        kink_range_(kink_range) {}

  // A further kink, for a function that has more than one (the hinge at
  // both -1 and 1); kink_range applies to each.
  void AddKink(double kink) { kinks_.push_back(kink); }

  // check_bottom: the one bottom to check, or -1 for every bottom; -2 checks
  // no bottom (only the learnable blobs).
  void CheckGradient(Layer<Dtype>* layer,
                     const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& top,
                     int check_bottom = -1) {
    CheckGradientSingle(layer, bottom, top, check_bottom, -1, -1);
  }

  void CheckGradientExhaustive(Layer<Dtype>* layer,
                               const std::vector<Blob<Dtype>*>& bottom,
                               const std::vector<Blob<Dtype>*>& top,
                               int check_bottom = -1) {
    Kessra::set_random_seed(seed_);
    layer->Forward(bottom, top);
    ASSERT_GT(top.size(), 0u) << "the layer has no top to check";
    for (std::size_t i = 0; i < top.size(); ++i) {
      for (int j = 0; j < top[i]->count(); ++j) {
        CheckGradientSingle(layer, bottom, top, check_bottom,
                            static_cast<int>(i), j);
      }
    }
  }

  void CheckGradientEltwise(Layer<Dtype>* layer,
                            const std::vector<Blob<Dtype>*>& bottom,
                            const std::vector<Blob<Dtype>*>& top) {
    Kessra::set_random_seed(seed_);
    layer->Forward(bottom, top);
    ASSERT_GT(top.size(), 0u) << "the layer has no top to check";
    for (int j = 0; j < top[0]->count(); ++j) {
      CheckGradientSingle(layer, bottom, top, -1, 0, j, true);
    }
  }

  // top_id -1: every top (top_element must be -1). top_element -1: half the
  // sum of squares of the top's elements. element_wise: only element
  // top_element of each bottom is perturbed; the bottoms' other analytic
  // gradients must be 0.
  void CheckGradientSingle(Layer<Dtype>* layer,
                           const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top,
                           int check_bottom, int top_id, int top_element,
                           bool element_wise = false) {
    ASSERT_TRUE(top_id >= 0 || top_element < 0)
        << "a single top element needs its top";
    for (Blob<Dtype>* t : top) {
      for (Blob<Dtype>* b : bottom) {
        ASSERT_NE(t, b) << "the gradient check cannot run in place";
      }
    }

    // The inputs to check: bottoms first, then learnable blobs.
    std::vector<Blob<Dtype>*> inputs;
    std::vector<bool> is_bottom;
    std::vector<std::string> names;
    std::vector<bool> propagate_down(bottom.size(), false);
    for (std::size_t i = 0; i < bottom.size(); ++i) {
      if (check_bottom == -1 || check_bottom == static_cast<int>(i)) {
        inputs.push_back(bottom[i]);
        is_bottom.push_back(true);
        names.push_back("bottom " + std::to_string(i));
        propagate_down[i] = true;
      }
    }
    for (std::size_t i = 0; i < layer->blobs().size(); ++i) {
      if (layer->param_propagate_down(static_cast<int>(i))) {
        inputs.push_back(layer->blobs()[i].get());
        is_bottom.push_back(false);
        names.push_back("learnable blob " + std::to_string(i));
      }
    }
    const std::string objective =
        top_id < 0        ? std::string("every top")
        : top_element < 0 ? "top " + std::to_string(top_id)
                          : "top " + std::to_string(top_id) + " element " +
                                std::to_string(top_element);
    ASSERT_FALSE(inputs.empty()) << "nothing to check";

    // Analytic gradients: a forward pass, the objective's gradient as the top
    // diffs, and a backward pass on cleared parameter diffs.
    Kessra::set_random_seed(seed_);
    layer->Forward(bottom, top);
    SetObjectiveDiff(top, top_id, top_element);
    for (const auto& param : layer->blobs()) {
      if (param->count() > 0) {
        Fill(param->count(), Dtype(0), param->mutable_cpu_diff());
      }
    }
    layer->Backward(top, propagate_down, bottom);
    std::vector<std::vector<double>> analytic(inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const Dtype* diff = inputs[k]->cpu_diff();
      analytic[k].assign(diff, diff + inputs[k]->count());
    }

    // Numeric gradients, one element at a time.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      Blob<Dtype>* input = inputs[k];
      for (int i = 0; i < input->count(); ++i) {
        const bool perturbed =
            !element_wise || !is_bottom[k] || i == top_element;
        if (!perturbed) {
          EXPECT_EQ(analytic[k][i], 0)
              << names[k] << " element " << i << " gets a gradient from "
              << objective << ", which it should not reach";
          continue;
        }
        const Dtype value = input->cpu_data()[i];
        if (NearAKink(value)) continue;
        input->mutable_cpu_data()[i] = value + static_cast<Dtype>(step_);
        Kessra::set_random_seed(seed_);
        layer->Forward(bottom, top);
        const double plus = Objective(top, top_id, top_element);
        input->mutable_cpu_data()[i] = value - static_cast<Dtype>(step_);
        Kessra::set_random_seed(seed_);
        layer->Forward(bottom, top);
        const double minus = Objective(top, top_id, top_element);
        input->mutable_cpu_data()[i] = value;
        const double numeric = (plus - minus) / (2 * step_);
        const double scale =
            std::max({std::fabs(analytic[k][i]), std::fabs(numeric), 1.0});
        EXPECT_NEAR(analytic[k][i], numeric, threshold_ * scale)
            << names[k] << " element " << i << ", objective " << objective
            << ": analytic against numeric gradient";
      }
    }
  }

 private:
  bool NearAKink(double value) const {
    if (kink_range_ < 0) return false;
    for (double kink : kinks_) {
      if (std::fabs(value - kink) < kink_range_) return true;
    }
    return false;
  }

  static void Fill(int n, Dtype value, Dtype* data) {
    std::fill(data, data + n, value);
  }

  static double HalfSquares(const Blob<Dtype>& blob) {
    const Dtype* data = blob.cpu_data();
    double sum = 0;
    for (int i = 0; i < blob.count(); ++i) {
      sum += static_cast<double>(data[i]) * data[i];
    }
    return sum / 2;
  }

  static double Objective(const std::vector<Blob<Dtype>*>& top, int top_id,
                          int top_element) {
    if (top_id < 0) {
      double sum = 0;
      for (Blob<Dtype>* t : top) sum += HalfSquares(*t);
      return sum;
    }
    if (top_element < 0) return HalfSquares(*top[top_id]);
    return top[top_id]->cpu_data()[top_element];
  }

  // The gradient of the objective with respect to each top.
  static void SetObjectiveDiff(const std::vector<Blob<Dtype>*>& top, int top_id,
                               int top_element) {
    for (std::size_t i = 0; i < top.size(); ++i) {
      Blob<Dtype>* t = top[i];
      if (t->count() == 0) continue;
      const bool chosen = top_id < 0 || top_id == static_cast<int>(i);
      if (chosen && top_element < 0) {
        std::copy(t->cpu_data(), t->cpu_data() + t->count(),
                  t->mutable_cpu_diff());
      } else {
        Fill(t->count(), Dtype(0), t->mutable_cpu_diff());
        if (chosen) t->mutable_cpu_diff()[top_element] = 1;
      }
    }
  }

  double step_;
  double threshold_;
  unsigned seed_;
  std::vector<double> kinks_;
  double kink_range_;
};

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_GRADIENT_CHECK_HPP_
