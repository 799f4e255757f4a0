// Cutting a window out of its image into a fixed-size crop: context around
// it, squaring, clipping to the image, warping, mirroring, and the copy into
// a data blob with mean subtraction and scaling.
#ifndef KESSRA_UTIL_WINDOW_CROP_HPP_
#define KESSRA_UTIL_WINDOW_CROP_HPP_

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kessra {

// Inclusive pixel bounds of a window, in 64 bits: a window file's corners
// span the whole int range, so a window's width may not fit an int, and the
// context around it widens it further.
struct WindowBounds {
  int64_t x1;
  int64_t y1;
  int64_t x2;
  int64_t y2;
};

// Where the part of a window inside its image lands in the crop.
struct WindowPlacement {
  cv::Rect region;  // the part of the image that is cut out
  cv::Size target;  // its size after warping; it may round to nothing
  int pad_w = 0;    // crop columns left of it
  int pad_h = 0;    // crop rows above it
};

// Widens the window so that, warped to crop_width x crop_height, it fills
// all but context_pad_width columns on each side and context_pad_height rows
// above and below; in square mode its shorter side first grows to its longer
// one around the centre. Each pad must be less than half its crop side.
// The widened corners saturate at +-(2^62 - 1), so that every span and
// overflow formed from two of them stays inside 64 bits.
template <typename Dtype>
WindowBounds ExpandWindow(const WindowBounds& window, int crop_width,
                          int crop_height, int context_pad_width,
                          int context_pad_height, bool square);

// Clips the window to the image and works out where the rest lands when the
// whole window is warped to the crop: the parts outside the image become
// zero padding, on the left the left overflow or, mirrored, the right one.
// The padding and the target lie inside the crop_width x crop_height crop
// whatever the window's corners; a target may round to nothing. A window
// with nothing inside the image is fatal, naming the image.
template <typename Dtype>
WindowPlacement PlaceWindow(const WindowBounds& window, const cv::Mat& cv_img,
                            int crop_width, int crop_height, bool mirror,
                            const std::string& image_path);

// Cuts the placement's region out of the image, warps it bilinearly to the
// target size and, mirrored, flips it around its vertical axis. The target
// must not be empty.
cv::Mat WarpWindow(const cv::Mat& cv_img, const WindowPlacement& placement,
                   bool mirror);

// The mean subtracted from a crop: a mean image read at the crop's place
// (offset by off_h rows and off_w columns), else one value per channel, else
// nothing.
template <typename Dtype>
struct CropMean {
  const Dtype* image = nullptr;  // channels x height x width
  int height = 0;
  int width = 0;
  int off_h = 0;
  int off_w = 0;
  const std::vector<Dtype>* values = nullptr;  // one per channel
};

// Writes (pixel - mean) * scale of the warped crop into item `item` of a
// data blob of (items, channels, crop_height, crop_width), behind the
// placement's padding; the rest of the item is left as it is. A crop that
// would reach past the item is fatal.
template <typename Dtype>
void CopyCrop(const cv::Mat& crop, const WindowPlacement& placement, int item,
              int channels, int crop_height, int crop_width,
              const CropMean<Dtype>& mean, Dtype scale, Dtype* top_data);

}  // namespace kessra

#endif  // KESSRA_UTIL_WINDOW_CROP_HPP_
