/*
 * Turns an image and its boxes into the pixels and label maps of one batch item.
 * ReadImageGtSampling checks the settings once; then, for each item, PlanItemGeometry draws the
 * random choices and moves the boxes, ApplyItemGeometry does the same to the image,
 * WriteItemPixels copies the visible block, and BuildItemLabelMaps matches boxes to cells. The
 * ItemGeometry passed between them is what keeps pixels and boxes aligned, so a change to one step
 * needs its counterpart in the others. Randomness comes only through the DrawSource argument,
 * which makes the order of draws part of the result.
 */
#include "kessra/layers/image_gt_sampling.hpp"

#include <opencv2/core/core.hpp>
#include <opencv2/imgproc/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// Copies the settings into one plain struct and stops the process on values the later steps could
// not use, such as a rate of 0, which LabelMapSide would divide by.
template <typename Param>
ImageGtSampling ReadImageGtSampling(const Param& param,
                                    const TransformationParameter& transform) {
  ImageGtSampling s;
  s.batch_size = SettingAsInt(param.batch_size(), "batch_size");
  s.scale = param.scale();
  // Mirroring has to be switched on in both messages.
  s.mirror = transform.mirror() && param.mirror();
  s.resize = param.has_resize_width() && param.has_resize_height();
  s.resize_width = SettingAsInt(param.resize_width(), "resize_width");
  s.resize_height = SettingAsInt(param.resize_height(), "resize_height");
  s.multi_scale = param.do_multiple_scale() && param.has_min_scale() &&
                  param.has_max_scale();
  s.min_scale = param.min_scale();
  s.max_scale = param.max_scale();
  s.aspect = param.has_min_whaspect() && param.has_max_whaspect();
  s.min_whaspect = param.min_whaspect();
  s.max_whaspect = param.max_whaspect();
  s.fg_threshold = param.fg_threshold();
  s.min_gt_width = param.min_gt_width();
  s.min_gt_height = param.min_gt_height();
  for (int i = 0; i < param.downsample_rate_size(); ++i) {
    s.downsample_rates.push_back(
        SettingAsInt(param.downsample_rate(i), "downsample_rate"));
    CHECK_GT(s.downsample_rates.back(), 0)
        << "downsample_rate " << i << " must be positive";
  }
  for (int i = 0; i < param.field_w_size(); ++i) {
    s.field_widths.push_back(SettingAsInt(param.field_w(i), "field_w"));
  }
  for (int i = 0; i < param.field_h_size(); ++i) {
    s.field_heights.push_back(SettingAsInt(param.field_h(i), "field_h"));
  }
  if (s.multi_scale) {
    CHECK_GT(s.min_scale, 0u) << "min_scale must be positive";
    // Counts the half-octave steps from min_scale to max_scale, both ends included. For 100 and
    // 400, log2(4) is 2, so the count is 2 * 2 + 1 = 5, for the sizes 100, 141, 200, 283 and 400.
    const float count =
        std::round(2.0f * std::log2(static_cast<float>(s.max_scale) /
                                    static_cast<float>(s.min_scale)) +
                   1.0f);
    // DrawScale takes a draw modulo this count, so it must be at least 1. For 100 and 50 the count
    // would be -1, which stops here.
    CHECK(count >= 1.0f) << "max_scale " << s.max_scale << " and min_scale "
                         << s.min_scale << " give no scale step";
    s.scale_count = static_cast<int>(count);
    if (s.aspect) {
      // Counts steps of 0.05 in the width to height ratio. From 0.8 to 1.2 there are 8, and as
      // DrawScale picks step 0 to 7, the largest ratio it uses is 1.15. The upper bound keeps the
      // cast to int in range.
      const float steps = std::round((s.max_whaspect - s.min_whaspect) / 0.05f);
      CHECK(steps >= 1.0f && steps < 2147483648.0f)
          << "max_whaspect " << s.max_whaspect << " and min_whaspect "
          << s.min_whaspect << " give no aspect step";
      s.aspect_steps = static_cast<int>(steps);
    }
  }
  return s;
}

template ImageGtSampling ReadImageGtSampling(const ImageGtDataParameter&,
                                             const TransformationParameter&);
template ImageGtSampling ReadImageGtSampling(const ImageGt2DataParameter&,
                                             const TransformationParameter&);
template ImageGtSampling ReadImageGtSampling(const ImageGt3DataParameter&,
                                             const TransformationParameter&);

// Elements 0 and 2 of a box are its x coordinates, 1 and 3 its y coordinates. Scaling comes before
// shifting, so the shift is in scaled pixels; any further elements, such as label and flag, are
// left alone.
void BoundingboxAffine(BoxList* boxes, float scale_x, float scale_y,
                       float shift_x, float shift_y) {
  for (std::vector<float>& box : *boxes) {
    box[0] = box[0] * scale_x + shift_x;
    box[2] = box[2] * scale_x + shift_x;
    box[1] = box[1] * scale_y + shift_y;
    box[3] = box[3] * scale_y + shift_y;
  }
}

// A draw is used up only when mirroring is on, so switching it changes all later draws for the
// same seed.
bool DrawMirror(const ImageGtSampling& sampling, const DrawSource& draw) {
  return sampling.mirror && (draw() & 1u);
}

namespace {

// The two x coordinates trade places so that the left one stays the smaller. In an image 100 wide,
// a box from 10 to 30 becomes one from 70 to 90.
void MirrorBoxes(BoxList* boxes, float width) {
  for (std::vector<float>& box : *boxes) {
    const float x1 = box[0];
    box[0] = width - box[2];
    box[2] = width - x1;
  }
}

// Boxes and regions go through every step together, because both are compared with the same cells
// later.
void Affine(BoxList* boxes, BoxList* regions, float scale_x, float scale_y,
            float shift_x, float shift_y) {
  BoundingboxAffine(boxes, scale_x, scale_y, shift_x, shift_y);
  BoundingboxAffine(regions, scale_x, scale_y, shift_x, shift_y);
}

// Picks the scale (and maybe the aspect change) that brings the anchor box
// to one of the target sizes.
void DrawScale(const ImageGtSampling& s, const std::vector<float>& anchor,
               const DrawSource& draw, float* scale_x, float* scale_y) {
  const int count = s.scale_count;
  std::vector<float> steps(count);
  for (int i = 0; i < count; ++i) steps[i] = 0.5f * i;
  const float bw = anchor[2] - anchor[0];
  const float bh = anchor[3] - anchor[1];
  const float area = bw * bh;
  // The square is taken in 64 bits, as a large min_scale would overflow 32.
  const double min_square =
      static_cast<double>(static_cast<uint64_t>(s.min_scale) * s.min_scale);
  float best_ratio = 0;
  float best_step = 0;
  // Looks for the step whose target area is nearest to the anchor's by ratio. With min_scale 100
  // and an anchor of 200 by 200, step 1 gives a target area of 40000 and a ratio of 1, so it wins.
  for (int i = 0; i < count; ++i) {
    const float target = static_cast<float>(
        min_square * std::pow(2.0, steps[i]) * std::pow(2.0, steps[i]));
    const float ratio = std::min(target, area) / std::max(target, area);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best_step = steps[i];
    }
  }
  // The steps become exponents relative to the anchor's present size. Steps 0 to 2 with a best
  // step of 1 turn into -1 to 1, so the factor lies between 0.5 and 2 and a 200 pixel anchor ends
  // up between 100 and 400.
  for (float& step : steps) step -= best_step;
  const float o = std::pow(2.0f, steps[draw() % static_cast<unsigned>(count)]);
  *scale_x = o;
  *scale_y = o;
  // With aspect changes on, about half of the draws still keep the box's proportions.
  if (!s.aspect || !(draw() & 1u)) return;
  const float a = s.min_whaspect +
                  0.05f * static_cast<float>(
                              draw() % static_cast<unsigned>(s.aspect_steps));
  // r is the factor from the present width to height ratio to the drawn one. A box 100 wide and
  // 200 high has ratio 0.5, so a = 1 gives r = 2: either the width is doubled or the height
  // halved.
  const float r = a / (bw / bh);
  // A changed side may leave the range of scales by at most a fifth. Beyond that the aspect change
  // is dropped and the uniform scale stays.
  const double low = 0.8 * s.min_scale;
  const double high = 1.2 * s.max_scale;
  if (draw() & 1u) {
    const double w = static_cast<double>(bw * o * r);
    if (low <= w && w <= high) *scale_x = o * r;
  } else {
    const double h = static_cast<double>(bh * o / r);
    if (low <= h && h <= high) *scale_y = o / r;
  }
}

// One axis of the placement: the copied span, its source and destination
// offsets and the translation the boxes take.
void Place(int template_side, int scaled_side, float centre, float scale,
           int shift, int* copy, int* src, int* dst, float* translation) {
  *src = 0;
  *dst = 0;
  *translation = 0;
  if (scaled_side < template_side) {
    *copy = scaled_side;
    // The image is centred and then jittered, but the clamp keeps all of it inside the template. A
    // side of 60 in a template of 100 with shift 5 starts at 25, and the boxes move by the same
    // 25.
    const int offset = RoundedInt((template_side - scaled_side) * 0.5) + shift;
    *dst = std::min(std::max(offset, 0), template_side - scaled_side);
    *translation = static_cast<float>(*dst);
  } else if (scaled_side > template_side) {
    *copy = template_side;
    // Here the template is a window on the larger image, centred on the scaled centre. With centre
    // 300, scale 1, shift 5, a template of 200 and a side of 500, the window starts at 300 + 5 -
    // 100 = 205. The clamp allows 0 to 300, and the boxes move by -205.
    const int offset =
        RoundedInt(centre * scale) + shift - RoundedInt(template_side * 0.5);
    *src = std::min(std::max(offset, 0), scaled_side - template_side);
    *translation = -static_cast<float>(*src);
  } else {
    *copy = template_side;
  }
}

// The copied block fits both the template and the scaled image.
void CheckCopy(int copy_width, int copy_height, int template_width,
               int template_height, int img_width, int img_height) {
  CHECK_LE(copy_width, template_width);
  CHECK_LE(copy_height, template_height);
  CHECK_LE(copy_width, img_width);
  CHECK_LE(copy_height, img_height);
}

}  // namespace

// Works out the whole geometry without touching pixels, changing boxes and regions in place. The
// order is mirror, resize, pre-crop, scale, placement, and ApplyItemGeometry has to follow it. On
// return the boxes are in template coordinates and may reach outside the template.
ItemGeometry PlanItemGeometry(const ImageGtSampling& s, int template_width,
                              int template_height, int image_width,
                              int image_height, bool mirror, BoxList* boxes,
                              BoxList* regions, const DrawSource& draw) {
  ItemGeometry g;
  g.mirror = mirror;
  g.image_width = image_width;
  g.image_height = image_height;
  if (mirror) {
    // Mirrored about the width of the source image, because the pixels are flipped before they are
    // resized.
    MirrorBoxes(boxes, static_cast<float>(image_width));
    MirrorBoxes(regions, static_cast<float>(image_width));
  }
  g.img_width = image_width;
  g.img_height = image_height;
  if (s.resize &&
      (image_width != s.resize_width || image_height != s.resize_height)) {
    g.resize = true;
    g.img_width = s.resize_width;
    g.img_height = s.resize_height;
    Affine(
        boxes, regions,
        static_cast<float>(s.resize_width) / static_cast<float>(image_width),
        static_cast<float>(s.resize_height) / static_cast<float>(image_height),
        0, 0);
  }
  const int img_width = g.img_width;
  const int img_height = g.img_height;
  // Apart from stopping on images that are too small, this keeps the divisors used for the random
  // centre below at 1 or more.
  if (!s.fit_smaller_images) {
    CHECK_LE(template_width, img_width);
    CHECK_LE(template_height, img_height);
  }

  const unsigned int n = static_cast<unsigned int>(boxes->size());
  // With boxes, a random one becomes the anchor and the window is centred on it, so that the item
  // is likely to show an object.
  if (n > 0) {
    g.anchor = static_cast<int>(draw() % n);
    const std::vector<float>& anchor = (*boxes)[g.anchor];
    g.cx = (anchor[0] + anchor[2]) * 0.5f;
    g.cy = (anchor[1] + anchor[3]) * 0.5f;
  } else if (s.fit_smaller_images) {
    // Both draws are made before the sizes are looked at, so the number used up does not depend on
    // the image.
    const unsigned int u1 = draw();
    const unsigned int u2 = draw();
    g.cx = template_width < img_width
               ? static_cast<float>(u1 % static_cast<unsigned>(
                                             img_width - template_width + 1)) +
                     template_width * 0.5f
               : img_width * 0.5f;
    g.cy =
        template_height < img_height
            ? static_cast<float>(u2 % static_cast<unsigned>(
                                          img_height - template_height + 1)) +
                  template_height * 0.5f
            : img_height * 0.5f;
  } else {
    // The centre is drawn so that the window stays inside the image. For an image 500 wide and a
    // template of 300, the left edge falls on 0 to 200 and the centre on 150 to 350.
    g.cx = static_cast<float>(
               draw() % static_cast<unsigned>(img_width - template_width + 1)) +
           template_width * 0.5f;
    g.cy = static_cast<float>(draw() % static_cast<unsigned>(
                                           img_height - template_height + 1)) +
           template_height * 0.5f;
  }

  g.scaled_width = img_width;
  g.scaled_height = img_height;
  // Scaling aims at a target size for the anchor, so an image without boxes keeps its scale and
  // uses no draw here.
  if (s.multi_scale && n > 0 && (draw() & 1u)) {
    DrawScale(s, (*boxes)[g.anchor], draw, &g.scale_x, &g.scale_y);
    g.scaled_width = RoundedInt(img_width * g.scale_x);
    g.scaled_height = RoundedInt(img_height * g.scale_y);
    if (g.scale_x != 1 || g.scale_y != 1) {
      g.rescale = true;
      if (g.scale_x > 1.5f || g.scale_y > 1.5f) {
        // Enlarging only the part around the anchor keeps the enlarged image
        // at most 1.2 times the source size per axis.
        g.precrop = true;
        // For a width of 1000 and a scale of 2 the crop is 600 wide, which enlarges to 1200. On an
        // axis with scale 1 the crop would be 1200, so the minimum keeps the full width.
        g.crop_width =
            std::min(img_width, RoundedInt(img_width * 1.2 / g.scale_x));
        g.crop_height =
            std::min(img_height, RoundedInt(img_height * 1.2 / g.scale_y));
        // The crop is centred on the anchor and then pushed back into the image. With width 1000,
        // crop 600 and centre 900 it would start at 600 and overshoot by 200, so it starts at 400.
        int crop_x1 = RoundedInt(g.cx - g.crop_width * 0.5);
        crop_x1 = std::max(crop_x1, 0);
        crop_x1 -= std::max(crop_x1 + g.crop_width - img_width, 0);
        int crop_y1 = RoundedInt(g.cy - g.crop_height * 0.5);
        crop_y1 = std::max(crop_y1, 0);
        crop_y1 -= std::max(crop_y1 + g.crop_height - img_height, 0);
        CHECK(crop_x1 >= 0);
        CHECK(crop_y1 >= 0);
        g.crop_x1 = crop_x1;
        g.crop_y1 = crop_y1;
        // The centre and the boxes move into the crop's coordinates while still unscaled; the
        // scale is applied to the boxes below and to the centre in Place.
        g.cx -= crop_x1;
        g.cy -= crop_y1;
        Affine(boxes, regions, 1, 1, -static_cast<float>(crop_x1),
               -static_cast<float>(crop_y1));
        g.scaled_width = RoundedInt(g.crop_width * g.scale_x);
        g.scaled_height = RoundedInt(g.crop_height * g.scale_y);
      }
    }
  }
  Affine(boxes, regions, g.scale_x, g.scale_y, 0, 0);

  // The jitter runs from -10 to 9 pixels. It is drawn even where a side equals the template's and
  // Place ignores it, so the number of draws stays the same.
  g.shift_x = static_cast<int>(draw() % 20u) - 10;
  g.shift_y = static_cast<int>(draw() % 20u) - 10;

  float translate_x = 0, translate_y = 0;
  Place(template_width, g.scaled_width, g.cx, g.scale_x, g.shift_x,
        &g.copy_width, &g.src_x, &g.dst_x, &translate_x);
  Place(template_height, g.scaled_height, g.cy, g.scale_y, g.shift_y,
        &g.copy_height, &g.src_y, &g.dst_y, &translate_y);
  Affine(boxes, regions, 1, 1, translate_x, translate_y);

  CheckCopy(g.copy_width, g.copy_height, template_width, template_height,
            g.scaled_width, g.scaled_height);
  return g;
}

// Repeats on the pixels what PlanItemGeometry did to the boxes, up to but not including the
// placement, which WriteItemPixels carries out. A side of zero or less gives an empty image.
cv::Mat ApplyItemGeometry(const cv::Mat& image, const ItemGeometry& g) {
  cv::Mat result;
  if (g.mirror) {
    cv::flip(image, result, 1);
  } else {
    // This shares the pixels with the input. The steps below write to new images, so the input is
    // left unchanged.
    result = image;
  }
  // A side sized to nothing leaves nothing to copy.
  if (g.img_width <= 0 || g.img_height <= 0) return cv::Mat();
  if (g.resize) {
    cv::Mat resized;
    cv::resize(result, resized, cv::Size(g.img_width, g.img_height), 0, 0,
               cv::INTER_LINEAR);
    result = resized;
  }
  if (!g.rescale) return result;
  if (g.precrop) {
    // The crop is a view on the same pixels, so only the part around the anchor is read and
    // enlarged below.
    result =
        result(cv::Rect(g.crop_x1, g.crop_y1, g.crop_width, g.crop_height));
  }
  if (g.scaled_width <= 0 || g.scaled_height <= 0) return cv::Mat();
  cv::Mat scaled;
  cv::resize(result, scaled, cv::Size(g.scaled_width, g.scaled_height), 0, 0,
             cv::INTER_LINEAR);
  return scaled;
}

// Converts interleaved bytes into one plane per channel and writes only the copied block; the
// caller must have zeroed the rest. The mean is subtracted before scaling, so mean values are
// given in the 0 to 255 range of the pixels.
template <typename Dtype>
void WriteItemPixels(const cv::Mat& scaled, const ItemGeometry& g,
                     int template_width, int template_height,
                     const std::vector<Dtype>& mean_values, float scale,
                     Dtype* item_data) {
  const int channels = 3;
  const bool has_mean = !mean_values.empty();
  const Dtype factor = static_cast<Dtype>(scale);
  for (int row = g.dst_y; row < g.dst_y + g.copy_height; ++row) {
    const unsigned char* pixels =
        scaled.ptr<unsigned char>(g.src_y + row - g.dst_y);
    for (int col = g.dst_x; col < g.dst_x + g.copy_width; ++col) {
      const unsigned char* pixel =
          pixels + (g.src_x + col - g.dst_x) * channels;
      for (int c = 0; c < channels; ++c) {
        const Dtype v = static_cast<Dtype>(pixel[c]);
        // In a template 300 high and 400 wide, channel 1, row 2, column 5 lands at (300 + 2) * 400
        // + 5 = 120805.
        item_data[(c * template_height + row) * template_width + col] =
            has_mean ? (v - mean_values[c]) * factor : v * factor;
      }
    }
  }
}

template void WriteItemPixels(const cv::Mat&, const ItemGeometry&, int, int,
                              const std::vector<float>&, float, float*);
template void WriteItemPixels(const cv::Mat&, const ItemGeometry&, int, int,
                              const std::vector<double>&, float, double*);

namespace {

// Whether the field of cell (col, row) reaches beyond the copied image by
// more than a quarter of its own size on some side: such a cell sees mostly
// the zeros around the image and would learn from padding.
bool BeyondCopiedImage(const ItemGeometry& g, int col, int row, int ds,
                       int field_w, int field_h) {
  // With a rate of 8, a field 32 wide and the image starting at 0, column 0 has its centre at 4
  // and its field starts at -12. That is beyond the margin of 8, so the cell is left out; column 1
  // starts at -4 and stays.
  const double cx = (col + 0.5) * ds;
  const double cy = (row + 0.5) * ds;
  const double x1 = cx - field_w / 2.0, x2 = cx + field_w / 2.0;
  const double y1 = cy - field_h / 2.0, y2 = cy + field_h / 2.0;
  const double margin_x = field_w / 4.0, margin_y = field_h / 4.0;
  return x1 < g.dst_x - margin_x || x2 >= g.dst_x + g.copy_width + margin_x ||
         y1 < g.dst_y - margin_y || y2 >= g.dst_y + g.copy_height + margin_y;
}

}  // namespace

// Halves round up, so 300 at rate 8 gives 37.5 and thus 38 cells. The label blobs and
// BuildItemLabelMaps must both use this function, since the latter checks that their sizes agree.
int LabelMapSide(int side, int rate) {
  return static_cast<int>(
      std::round(static_cast<float>(side) / static_cast<float>(rate)));
}

// Fills the maps of one item, which must be zero beforehand, in two passes: first each cell takes
// the box it overlaps best, then boxes left without a cell get one. The channels are label, centre
// x, centre y, width, height and best overlap. Positions and sizes are in template pixels, not in
// cells.
template <typename Dtype>
void BuildItemLabelMaps(const ImageGtSampling& s, const ItemGeometry& g,
                        int template_width, int template_height, int item,
                        BoxList* boxes, const BoxList& regions,
                        const LabelMaps<Dtype>& maps,
                        std::vector<GtBoxRow>* rows) {
  static const std::string kIOU = "IOU";
  static const std::string kIOFU = "IOFU";
  const int label_channel_ = maps.label_channel;
  const std::vector<int>& label_spatial_dims = maps.spatial_dims;
  CHECK(label_channel_ == 6);

  // Flags first: a box whose centre leaves the template, or that is too
  // small, is matched but never learned.
  const int num_gt = static_cast<int>(boxes->size());
  std::vector<Dtype> gt(5 * num_gt);
  for (int k = 0; k < num_gt; ++k) {
    std::vector<float>& box = (*boxes)[k];
    const float cx = (box[0] + box[2]) * 0.5f;
    const float cy = (box[1] + box[3]) * 0.5f;
    if (cx < 0 || cx >= template_width || cy < 0 || cy >= template_height) {
      box[5] = 1;
    }
    // The 1 counts both end pixels, so a box from 10 to 19 is 10 wide.
    if (s.min_gt_width > box[2] - box[0] + 1) box[5] = 1;
    if (s.min_gt_height > box[3] - box[1] + 1) box[5] = 1;
    for (int j = 0; j < 5; ++j) gt[5 * k + j] = static_cast<Dtype>(box[j]);
    // Added after the flags are settled, so the box list shows the same flags as the maps were
    // built with.
    if (rows != nullptr) {
      rows->push_back({static_cast<float>(item), box[0], box[1], box[2], box[3],
                       box[4], box[5]});
    }
  }
  const int num_roni = static_cast<int>(regions.size());
  std::vector<Dtype> roni(4 * num_roni);
  for (int r = 0; r < num_roni; ++r) {
    for (int j = 0; j < 4; ++j) roni[4 * r + j] = regions[r][j];
  }

  // These run across all rates, so a box's best overlap is compared between the label maps and
  // best_rate names the map it fits best.
  std::vector<int> match_count(num_gt, 0);
  std::vector<Dtype> best_iou(num_gt, 0);
  std::vector<int> best_rate(num_gt, 0);
  const Dtype fg_threshold = static_cast<Dtype>(s.fg_threshold);
  const int num_rates = static_cast<int>(s.downsample_rates.size());
  for (int nn = 0; nn < num_rates; ++nn) {
    const int ds = s.downsample_rates[nn];
    const int height = LabelMapSide(template_height, ds);
    const int width = LabelMapSide(template_width, ds);
    const int x0 = LabelMapSide(g.dst_x, ds);
    const int y0 = LabelMapSide(g.dst_y, ds);
    const int cw = LabelMapSide(g.copy_width, ds);
    const int ch = LabelMapSide(g.copy_height, ds);
    const int spatial_dim = height * width;
    CHECK(spatial_dim == label_spatial_dims[nn]);
    Dtype* map = maps.data[nn] + item * label_channel_ * spatial_dim;
    const Dtype field_w = static_cast<Dtype>(s.field_widths[nn]);
    const Dtype field_h = static_cast<Dtype>(s.field_heights[nn]);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const int cell = row * width + col;
        Dtype* overlap = map + 5 * spatial_dim + cell;
        // A cell outside the copied image gets overlap 1 with label 0. This sets it apart from an
        // ordinary unmatched cell, which keeps its real best overlap.
        if (col < x0 || col >= x0 + cw || row < y0 || row >= y0 + ch) {
          *overlap = 1;
          continue;
        }
        // The field is centred on the middle of the cell and has a fixed size per rate, so fx and
        // fy may be negative near the border.
        const Dtype fx = (col + Dtype(0.5)) * ds - field_w / 2;
        const Dtype fy = (row + Dtype(0.5)) * ds - field_h / 2;
        if (s.exclude_border_cells &&
            BeyondCopiedImage(g, col, row, ds, s.field_widths[nn],
                              s.field_heights[nn])) {
          *overlap = 1;
          continue;
        }
        // The shares of all regions are added up: two that give 0.25 each rule the cell out,
        // although neither would alone.
        if (num_roni > 0) {
          float covered = 0;
          for (int r = 0; r < num_roni; ++r) {
            const Dtype* rb = &roni[4 * r];
            covered += static_cast<float>(
                BoxIOU<Dtype>(fx, fy, field_w, field_h, rb[0], rb[1],
                              rb[2] - rb[0], rb[3] - rb[1], kIOFU));
          }
          if (covered >= 0.4f) {
            *overlap = 1;
            continue;
          }
        }
        Dtype best = 0;
        int best_box = -1;
        for (int k = 0; k < num_gt; ++k) {
          const Dtype* b = &gt[5 * k];
          const Dtype iou = BoxIOU<Dtype>(b[0], b[1], b[2] - b[0], b[3] - b[1],
                                          fx, fy, field_w, field_h, kIOU);
          // The comparison is strict, so of two boxes with equal overlap the earlier one keeps the
          // cell, and a box with no overlap is not chosen.
          if (iou > best) {
            best = iou;
            best_box = k;
          }
          // Recorded even when another box wins the cell or the threshold is missed; the second
          // pass depends on it.
          if (iou > best_iou[k]) {
            best_iou[k] = iou;
            best_rate[k] = nn;
          }
        }
        if (best_box >= 0 && best > fg_threshold) {
          const std::vector<float>& box = (*boxes)[best_box];
          // A flagged box writes label 0 but still its position and the overlap, so the cell can
          // be told from plain background.
          map[cell] =
              TruncatedInt(box[5]) != 0 ? Dtype(0) : static_cast<Dtype>(box[4]);
          map[spatial_dim + cell] = (box[0] + box[2]) * 0.5f;
          map[2 * spatial_dim + cell] = (box[1] + box[3]) * 0.5f;
          map[3 * spatial_dim + cell] = box[2] - box[0];
          map[4 * spatial_dim + cell] = box[3] - box[1];
          ++match_count[best_box];
        }
        *overlap = best;
      }
    }
  }

  // A box no cell matched well enough still teaches the cell at its centre.
  for (int k = 0; k < num_gt; ++k) {
    const std::vector<float>& box = (*boxes)[k];
    // Flagged boxes and those that already have a cell are passed over, and so are boxes whose
    // best overlap at any rate stays below 0.2.
    if (TruncatedInt(box[5]) != 0 || match_count[k] >= 1 ||
        !(best_iou[k] >= Dtype(0.2))) {
      continue;
    }
    const int nn = best_rate[k];
    const int ds = s.downsample_rates[nn];
    const int height = LabelMapSide(template_height, ds);
    const int width = LabelMapSide(template_width, ds);
    const int spatial_dim = height * width;
    const float cx = (box[0] + box[2]) * 0.5f;
    const float cy = (box[1] + box[3]) * 0.5f;
    // A centre at 100 with rate 8 gives row 12. The clamp matters because the map side is rounded:
    // a side of 298 has 37 cells, yet a centre at 297 would fall into cell 37, one past the last.
    const int row =
        std::min(std::max(TruncatedInt(std::floor(cy / ds)), 0), height - 1);
    const int col =
        std::min(std::max(TruncatedInt(std::floor(cx / ds)), 0), width - 1);
    Dtype* map = maps.data[nn] + item * label_channel_ * spatial_dim;
    const int cell = row * width + col;
    // A cell that already teaches a box keeps it, so this pass does not take away a match, and the
    // earlier of two leftover boxes wins. The overlap channel is left as it was.
    if (map[cell] > 0) continue;
    map[cell] = static_cast<Dtype>(box[4]);
    map[spatial_dim + cell] = cx;
    map[2 * spatial_dim + cell] = cy;
    map[3 * spatial_dim + cell] = box[2] - box[0];
    map[4 * spatial_dim + cell] = box[3] - box[1];
  }
}

template void BuildItemLabelMaps(const ImageGtSampling&, const ItemGeometry&,
                                 int, int, int, BoxList*, const BoxList&,
                                 const LabelMaps<float>&,
                                 std::vector<GtBoxRow>*);
template void BuildItemLabelMaps(const ImageGtSampling&, const ItemGeometry&,
                                 int, int, int, BoxList*, const BoxList&,
                                 const LabelMaps<double>&,
                                 std::vector<GtBoxRow>*);

// Writes one row per box: item number, two corners, label and flag. With no boxes at all it writes
// a single flagged placeholder row, so the blob does not end up with zero rows.
template <typename Dtype>
void WriteGtBoxList(const std::vector<GtBoxRow>& rows, Blob<Dtype>* blob) {
  static const GtBoxRow kPlaceholder = {0, 1, 1, 2, 2, 1, 1};
  const int num = rows.empty() ? 1 : static_cast<int>(rows.size());
  blob->Reshape(num, 7, 1, 1);
  Dtype* data = blob->mutable_cpu_data();
  for (int k = 0; k < num; ++k) {
    const GtBoxRow& row = rows.empty() ? kPlaceholder : rows[k];
    for (int j = 0; j < 7; ++j) data[7 * k + j] = static_cast<Dtype>(row[j]);
  }
}

template void WriteGtBoxList(const std::vector<GtBoxRow>&, Blob<float>*);
template void WriteGtBoxList(const std::vector<GtBoxRow>&, Blob<double>*);

// An empty result means that nothing is subtracted, which is how WriteItemPixels reads it.
template <typename Dtype>
std::vector<Dtype> ReadImageGtMeanValues(const TransformationParameter& param,
                                         int num_channels) {
  if (param.has_mean_file()) {
    CHECK(false) << "Cannot specify mean_file at this time";
  }
  // The names are those of the layers' members that these values fill: the
  // check below prints its condition, which users see.
  std::vector<Dtype> mean_values_;
  if (param.mean_value_size() == 0) return mean_values_;
  const size_t channels = static_cast<size_t>(num_channels);
  for (int c = 0; c < param.mean_value_size(); ++c) {
    mean_values_.push_back(static_cast<Dtype>(param.mean_value(c)));
  }
  // A single value is repeated for every channel, because WriteItemPixels looks up the mean by
  // channel number.
  if (mean_values_.size() == 1 && channels > 1) {
    mean_values_.resize(channels, mean_values_[0]);
  }
  CHECK(mean_values_.size() == 1 || mean_values_.size() == channels)
      << "Specify either 1 mean_value or as many as channels: " << channels;
  return mean_values_;
}

template std::vector<float> ReadImageGtMeanValues<float>(
    const TransformationParameter&, int);
template std::vector<double> ReadImageGtMeanValues<double>(
    const TransformationParameter&, int);

}  // namespace kessra
