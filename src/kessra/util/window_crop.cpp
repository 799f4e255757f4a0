#include "kessra/util/window_crop.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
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
  expanded.x1 = Round(center_x - half_width * scale_w);
  expanded.x2 = Round(center_x + half_width * scale_w);
  expanded.y1 = Round(center_y - half_height * scale_h);
  expanded.y2 = Round(center_y + half_height * scale_h);
  return expanded;
}

template <typename Dtype>
WindowPlacement PlaceWindow(const WindowBounds& window, const cv::Mat& cv_img,
                            int crop_width, int crop_height, bool mirror,
                            const std::string& image_path) {
  int x1 = window.x1, y1 = window.y1, x2 = window.x2, y2 = window.y2;
  const int unclipped_width = x2 - x1 + 1;
  const int unclipped_height = y2 - y1 + 1;
  const int pad_x1 = std::max(0, -x1);
  const int pad_y1 = std::max(0, -y1);
  const int pad_x2 = std::max(0, x2 - cv_img.cols + 1);
  const int pad_y2 = std::max(0, y2 - cv_img.rows + 1);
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
  placement.region = cv::Rect(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
  placement.target.width = Round(static_cast<Dtype>(x2 - x1 + 1) * scale_x);
  placement.target.height = Round(static_cast<Dtype>(y2 - y1 + 1) * scale_y);
  placement.pad_h = Round(static_cast<Dtype>(pad_y1) * scale_y);
  placement.pad_w =
      Round(static_cast<Dtype>(mirror ? pad_x2 : pad_x1) * scale_x);
  if (placement.pad_h + placement.target.height > crop_height) {
    placement.target.height = crop_height - placement.pad_h;
  }
  if (placement.pad_w + placement.target.width > crop_width) {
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
