// The sampling core of the image-with-ground-truth data layers: where an
// item's image goes in the template and how its boxes follow (the geometry),
// the pixels it writes, its label maps and the batch's ground-truth box list.
// The geometry and the label maps are plain functions of their inputs and of
// a source of 32-bit draws, so that every layer of the family shares them and
// a test can script the draws.
//
// Boxes are float lists x1, y1, x2, y2 (then label and flag for a ground-truth
// box) in pixels, x to the right and y downwards.
#ifndef KESSRA_LAYERS_IMAGE_GT_SAMPLING_HPP_
#define KESSRA_LAYERS_IMAGE_GT_SAMPLING_HPP_

#include <array>
#include <functional>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/proto/kessra.pb.h"

namespace cv {
class Mat;
}  // namespace cv

namespace kessra {

typedef std::vector<std::vector<float> > BoxList;
// The next 32-bit draw of a layer's generator.
typedef std::function<unsigned int()> DrawSource;
// One row of the ground-truth box list: item, x1, y1, x2, y2, label, flag.
typedef std::array<float, 7> GtBoxRow;

// The settings the batch loader works with, read once from a layer's
// parameter message (the family's messages share these field names).
struct ImageGtSampling {
  int batch_size = 0;
  float scale = 1;
  bool mirror = false;  // both mirror settings together
  bool resize = false;  // resize_width and resize_height both given
  int resize_width = 0;
  int resize_height = 0;
  bool multi_scale = false;  // do_multiple_scale with both scale bounds
  unsigned int min_scale = 0;
  unsigned int max_scale = 0;
  int scale_count = 0;  // the number of scale steps
  bool aspect = false;  // both aspect bounds given
  float min_whaspect = 0;
  float max_whaspect = 0;
  int aspect_steps = 0;
  float fg_threshold = 0.5f;
  float min_gt_width = 0;
  float min_gt_height = 0;
  std::vector<int> downsample_rates;
  std::vector<int> field_widths;
  std::vector<int> field_heights;
  // For templates that change with the batch: an image smaller than the
  // template is placed inside it instead of refused, and an item without
  // boxes centres its crop on the image along an axis the template is not
  // narrower than (both centre draws are still made).
  bool fit_smaller_images = false;
  // A cell whose field reaches beyond the copied image by more than a quarter
  // of the field's size on some side is excluded like a cell outside it.
  bool exclude_border_cells = false;
};

// Reads the settings and refuses, with a message, those that would divide by
// zero or draw modulo zero: a zero downsample rate, and with multi-scale
// sampling a zero min_scale or scale bounds that give no step, and with
// aspect jitter too aspect bounds that give no step.
template <typename Param>
ImageGtSampling ReadImageGtSampling(const Param& param,
                                    const TransformationParameter& transform);

// x = x * scale_x + shift_x and y = y * scale_y + shift_y for the corners of
// every box; what follows the corners stays.
void BoundingboxAffine(BoxList* boxes, float scale_x, float scale_y,
                       float shift_x, float shift_y);

// Where one item's image goes. Sizes after each step: the image as read,
// after the resize to the settings' size (img), after the pre-crop and after
// the scaling (scaled); then the part of the scaled image that is copied and
// where it goes in the template.
struct ItemGeometry {
  bool mirror = false;
  int image_width = 0;  // as read
  int image_height = 0;
  bool resize = false;
  int img_width = 0;  // after the resize
  int img_height = 0;
  int anchor = -1;  // the anchor box, -1 for none
  float cx = 0;     // crop centre, in the pre-cropped image
  float cy = 0;
  float scale_x = 1;
  float scale_y = 1;
  bool rescale = false;  // the image is resized by the scale factors
  bool precrop = false;
  int crop_x1 = 0;
  int crop_y1 = 0;
  int crop_width = 0;
  int crop_height = 0;
  int scaled_width = 0;
  int scaled_height = 0;
  int shift_x = 0;
  int shift_y = 0;
  int src_x = 0;  // offset of the copied block in the scaled image
  int src_y = 0;
  int dst_x = 0;  // offset of the copied block in the template
  int dst_y = 0;
  int copy_width = 0;
  int copy_height = 0;
};

// The mirror decision, drawn only when mirroring is allowed.
bool DrawMirror(const ImageGtSampling& sampling, const DrawSource& draw);

// Plans an item whose image was read at image_width x image_height, drawing
// its anchor, scale, aspect and shifts, and carries its boxes and regions
// into template pixels.
ItemGeometry PlanItemGeometry(const ImageGtSampling& sampling,
                              int template_width, int template_height,
                              int image_width, int image_height, bool mirror,
                              BoxList* boxes, BoxList* regions,
                              const DrawSource& draw);

// The image as read turned into the scaled image the geometry plans.
cv::Mat ApplyItemGeometry(const cv::Mat& image, const ItemGeometry& geometry);

// Writes the copied block of a 3-channel scaled image into one item of the
// data blob (channels x template_height x template_width, zero elsewhere):
// (v - mean[c]) * scale, or v * scale without mean values.
template <typename Dtype>
void WriteItemPixels(const cv::Mat& scaled, const ItemGeometry& geometry,
                     int template_width, int template_height,
                     const std::vector<Dtype>& mean_values, float scale,
                     Dtype* item_data);

// The label map blob of each rate, whose item `item` is filled.
template <typename Dtype>
struct LabelMaps {
  std::vector<Dtype*> data;       // the blob's first element, per rate
  std::vector<int> spatial_dims;  // the blob's height x width, per rate
  int label_channel = 6;
};

// Builds item `item`'s label maps (six channels per cell: label, cx, cy, w,
// h, overlap) from its boxes and regions in template pixels, flagging the
// boxes whose centre leaves the template or that are too small. With `rows`,
// appends the item's box-list rows after the flags.
template <typename Dtype>
void BuildItemLabelMaps(const ImageGtSampling& sampling,
                        const ItemGeometry& geometry, int template_width,
                        int template_height, int item, BoxList* boxes,
                        const BoxList& regions, const LabelMaps<Dtype>& maps,
                        std::vector<GtBoxRow>* rows);

// The number of cells of a template side at a rate: side / rate to the
// nearest integer, halves away from zero.
int LabelMapSide(int side, int rate);

// Writes the rows as a (K, 7, 1, 1) blob, or without rows the placeholder
// row 0, 1, 1, 2, 2, 1, 1.
template <typename Dtype>
void WriteGtBoxList(const std::vector<GtBoxRow>& rows, Blob<Dtype>* blob);

// The per-channel mean values of the transform settings, one value given
// for all `channels` spread to each; none when none are given. Stops on a
// mean file (these layers take none) and on a count that is neither 1 nor
// `channels`.
template <typename Dtype>
std::vector<Dtype> ReadImageGtMeanValues(const TransformationParameter& param,
                                         int channels);

}  // namespace kessra

#endif  // KESSRA_LAYERS_IMAGE_GT_SAMPLING_HPP_
