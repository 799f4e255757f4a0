// Rewrites a net description so that every blob with more than one use passes
// through a "Split" layer with one top per use.
#ifndef KESSRA_UTIL_INSERT_SPLITS_HPP_
#define KESSRA_UTIL_INSERT_SPLITS_HPP_

#include <string>

#include "kessra/proto/kessra.pb.h"

namespace kessra {

// A use is a bottom that reads the blob, or a non-zero loss weight on the
// top that produces it. Each split layer stands right after the producer of
// its blob; each consumer reads a split top of its own. A loss top's weight
// moves to split top 0, and the producer's other tops keep theirs. A bottom
// that no declared input and no earlier top provides stops with "Unknown
// bottom blob '<name>' (layer '<layer>', bottom index <j>)".
void InsertSplits(const NetParameter& param, NetParameter* param_split);

// A "Split" layer reading blob_name, as produced by top blob_idx of layer
// layer_name ("input" for a net input), with split_count tops; split top 0
// carries loss_weight when it is not zero.
void ConfigureSplitLayer(const std::string& layer_name,
                         const std::string& blob_name, const int blob_idx,
                         const int split_count, const float loss_weight,
                         LayerParameter* split_layer_param);

// blob + "_" + layer + "_" + blob_idx + "_split".
std::string SplitLayerName(const std::string& layer_name,
                           const std::string& blob_name, const int blob_idx);

// blob + "_" + layer + "_" + blob_idx + "_split_" + split_idx.
std::string SplitBlobName(const std::string& layer_name,
                          const std::string& blob_name, const int blob_idx,
                          const int split_idx);

}  // namespace kessra

#endif  // KESSRA_UTIL_INSERT_SPLITS_HPP_
