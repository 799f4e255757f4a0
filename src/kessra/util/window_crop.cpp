#include "kessra/util/window_crop.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The nearest integer, halves away from zero; a value beyond the int range
// saturates instead of being converted as it is.
template <typename Dtype>
int Round(Dtype v) {
  return RoundedInt(v);
}

// A window file's corners lie in the int range and the context scale
// C / (C - 2 pad) is below 2^31, so widened corners come near 2^62 only for
// crops far larger than a top holds. Bounded by it, x2 - x1 + 1 of any two
// corners and each overflow past the image stay inside 64 bits.
constexpr int64_t kCornerLimit = (int64_t{1} << 62) - 1;

// The nearest corner to `v`, halves away from zero, saturating at
// +-kCornerLimit.
template <typename Dtype>
int64_t RoundCorner(Dtype v) {
  // 2^62 in either type; a value below it rounds to at most 2^62 - 512
  // (double) or 2^62 - 2^38 (float).
  const Dtype limit = static_cast<Dtype>(kCornerLimit);
  if (!(v > -limit)) return -kCornerLimit;
  if (!(v < limit)) return kCornerLimit;
  return static_cast<int64_t>(std::round(v));
}

}  // namespace

template <typename Dtype>
WindowBounds ExpandWindow(const WindowBounds& window, int crop_width,
                          int crop_height, int context_pad_width,
                          int context_pad_height, bool square) {
  const Dtype scale_w = static_cast<Dtype>(crop_width) /
                        static_cast<Dtype>(crop_width - 2 * context_pad_width);
  const Dtype scale_h =
      static_cast<Dtype>(crop_height) /
      static_cast<Dtype>(crop_height - 2 * context_pad_height);
  Dtype half_height = static_cast<Dtype>(window.y2 - window.y1 + 1) / 2;
  Dtype half_width = static_cast<Dtype>(window.x2 - window.x1 + 1) / 2;
  const Dtype center_x = static_cast<Dtype>(window.x1) + half_width;
  const Dtype center_y = static_cast<Dtype>(window.y1) + half_height;
  if (square) {
    if (half_height > half_width) {
      half_width = half_height;
    } else {
      half_height = half_width;
    }
  }
  WindowBounds expanded;
  expanded.x1 = RoundCorner(center_x - half_width * scale_w);
  expanded.x2 = RoundCorner(center_x + half_width * scale_w);
  expanded.y1 = RoundCorner(center_y - half_height * scale_h);
  expanded.y2 = RoundCorner(center_y + half_height * scale_h);
  return expanded;
}

template <typename Dtype>
WindowPlacement PlaceWindow(const WindowBounds& window, const cv::Mat& cv_img,
                            int crop_width, int crop_height, bool mirror,
                            const std::string& image_path) {
  // Corners within the bound, as a file's corners and ExpandWindow's are,
  // keep every span and pad below in 64 bits.
  const auto bounded = [](int64_t v) {
    return v >= -kCornerLimit && v <= kCornerLimit;
  };
  CHECK(bounded(window.x1) && bounded(window.y1) && bounded(window.x2) &&
        bounded(window.y2))
      << "A window of " << image_path << " has a corner beyond +-(2^62 - 1)";
  int64_t x1 = window.x1, y1 = window.y1, x2 = window.x2, y2 = window.y2;
  const int64_t unclipped_width = x2 - x1 + 1;
  const int64_t unclipped_height = y2 - y1 + 1;
  const int64_t pad_x1 = std::max<int64_t>(0, -x1);
  const int64_t pad_y1 = std::max<int64_t>(0, -y1);
  const int64_t pad_x2 = std::max<int64_t>(0, x2 - cv_img.cols + 1);
  const int64_t pad_y2 = std::max<int64_t>(0, y2 - cv_img.rows + 1);
  x1 += pad_x1;
  x2 -= pad_x2;
  y1 += pad_y1;
  y2 -= pad_y2;
  CHECK_GT(x1, -1);
  CHECK_GT(y1, -1);
  CHECK_LT(x2, cv_img.cols);
  CHECK_LT(y2, cv_img.rows);
  // A window wholly outside its image has nothing left to cut.
  CHECK(x1 <= x2 && y1 <= y2)
      << "A window of " << image_path << " lies outside its " << cv_img.cols
      << " x " << cv_img.rows << " image";

  const Dtype scale_x =
      static_cast<Dtype>(crop_width) / static_cast<Dtype>(unclipped_width);
  const Dtype scale_y =
      static_cast<Dtype>(crop_height) / static_cast<Dtype>(unclipped_height);
  WindowPlacement placement;
  // Clipped, the region lies in the image, so it fits the ints of a cv::Rect.
  placement.region =
      cv::Rect(static_cast<int>(x1), static_cast<int>(y1),
               static_cast<int>(x2 - x1 + 1), static_cast<int>(y2 - y1 + 1));
  placement.target.width = Round(static_cast<Dtype>(x2 - x1 + 1) * scale_x);
  placement.target.height = Round(static_cast<Dtype>(y2 - y1 + 1) * scale_y);
  placement.pad_h = Round(static_cast<Dtype>(pad_y1) * scale_y);
  placement.pad_w =
      Round(static_cast<Dtype>(mirror ? pad_x2 : pad_x1) * scale_x);
  // What is left may be nothing or less: the loader then copies no crop.
  if (int64_t{placement.pad_h} + placement.target.height > crop_height) {
    placement.target.height = crop_height - placement.pad_h;
  }
  if (int64_t{placement.pad_w} + placement.target.width > crop_width) {
    placement.target.width = crop_width - placement.pad_w;
  }
  return placement;
}

cv::Mat WarpWindow(const cv::Mat& cv_img, const WindowPlacement& placement,
                   bool mirror) {
  cv::Mat warped;
  cv::resize(cv_img(placement.region), warped, placement.target, 0, 0,
             cv::INTER_LINEAR);
  if (mirror) cv::flip(warped, warped, 1);
  return warped;
}

template <typename Dtype>
void CopyCrop(const cv::Mat& crop, const WindowPlacement& placement, int item,
              int channels, int crop_height, int crop_width,
              const CropMean<Dtype>& mean, Dtype scale, Dtype* top_data) {
  const int pad_h = placement.pad_h;
  const int pad_w = placement.pad_w;
  const int img_channels = crop.channels();
  // The placement keeps the crop inside the item; a crop past it would be
  // written into the next item or past the blob.
  CHECK(pad_h >= 0 && pad_w >= 0 && img_channels <= channels &&
        int64_t{pad_h} + crop.rows <= crop_height &&
        int64_t{pad_w} + crop.cols <= crop_width)
      << "A " << crop.cols << " x " << crop.rows << " crop placed at column "
      << pad_w << ", row " << pad_h << " does not fit a " << crop_width << " x "
      << crop_height << " item";
  for (int h = 0; h < crop.rows; ++h) {
    const uchar* ptr = crop.ptr<uchar>(h);
    int img_index = 0;
    for (int w = 0; w < crop.cols; ++w) {
      for (int c = 0; c < img_channels; ++c) {
        const size_t top_index =
            ((static_cast<size_t>(item) * channels + c) * crop_height + h +
             pad_h) *
                crop_width +
            w + pad_w;
        const Dtype pixel = static_cast<Dtype>(ptr[img_index++]);
        if (mean.image != nullptr) {
          const size_t mean_index =
              (static_cast<size_t>(c) * mean.height + h + mean.off_h + pad_h) *
                  mean.width +
              w + mean.off_w + pad_w;
          top_data[top_index] = (pixel - mean.image[mean_index]) * scale;
        } else if (mean.values != nullptr) {
          top_data[top_index] = (pixel - (*mean.values)[c]) * scale;
        } else {
          top_data[top_index] = pixel * scale;
        }
      }
    }
  }
}

#define KESSRA_INSTANTIATE_WINDOW_CROP(Dtype)                                 \
  template WindowBounds ExpandWindow<Dtype>(const WindowBounds&, int, int,    \
                                            int, int, bool);                  \
  template WindowPlacement PlaceWindow<Dtype>(const WindowBounds&,            \
                                              const cv::Mat&, int, int, bool, \
                                              const std::string&);            \
  template void CopyCrop<Dtype>(const cv::Mat&, const WindowPlacement&, int,  \
                                int, int, int, const CropMean<Dtype>&, Dtype, \
                                Dtype*);

KESSRA_INSTANTIATE_WINDOW_CROP(float)
KESSRA_INSTANTIATE_WINDOW_CROP(double)
#undef KESSRA_INSTANTIATE_WINDOW_CROP

}  // namespace kessra
