// Reading net and solver descriptions from files, and bringing descriptions
// written in older layouts to the current one.
//
// A net description exists in three layouts: the current one (layers in
// `layer`, a type string each; "V2" in the names below), the V1 layout
// (layers in `layers`, an enumerated type, per-blob settings in parallel
// lists, and in an older variant the transformation settings inside the data
// parameters) and the V0 layout (entries of `layers` that hold a flat
// V0LayerParameter in `layer`). Only descriptions read from files are
// upgraded. Problems are logged and the upgrade goes on; only malformed
// inputs are fatal.
#ifndef KESSRA_UTIL_UPGRADE_PROTO_HPP_
#define KESSRA_UTIL_UPGRADE_PROTO_HPP_

#include <string>

#include "kessra/proto/kessra.pb.h"

namespace kessra {

// ---- Net descriptions ------------------------------------------------------

// Whether any of the layout upgrades below applies.
bool NetNeedsUpgrade(const NetParameter& net_param);

// Runs, in order, each upgrade whose test fires on the description as the
// earlier ones left it; `param_file` is used in log lines only. Returns true
// when every upgrade that ran succeeded fully.
bool UpgradeNetAsNeeded(const std::string& param_file, NetParameter* param);

// Reads a text or wire-format net description and upgrades it; a file that
// cannot be opened or parsed is fatal.
void ReadNetParamsFromTextFileOrDie(const std::string& param_file,
                                    NetParameter* param);
void ReadNetParamsFromBinaryFileOrDie(const std::string& param_file,
                                      NetParameter* param);

// V0 to V1: true when some entry of `layers` carries a nested `layer`.
bool NetNeedsV0ToV1Upgrade(const NetParameter& net_param);

// Rebuilds a V0 net in the V1 layout. Returns true when every layer converted
// fully.
bool UpgradeV0Net(const NetParameter& v0_net_param, NetParameter* net_param);

// Copies a V0 net without its "padding" layers, folding each padding into the
// convolution or pooling layer that reads it.
void UpgradeV0PaddingLayers(const NetParameter& param,
                            NetParameter* param_upgraded_pad);

// Converts one V0 entry (bottom, top and the nested layer). Returns true when
// every set field found its place.
bool UpgradeV0LayerParameter(const V1LayerParameter& v0_layer_connection,
                             V1LayerParameter* layer_param);

V1LayerParameter_LayerType UpgradeV0LayerType(const std::string& type);

// Data transformation: true when a V1 DATA, IMAGE_DATA or WINDOW_DATA layer
// sets scale, mean_file, crop_size or mirror in its data parameters.
bool NetNeedsDataUpgrade(const NetParameter& net_param);

// Moves those settings of every V1 data layer into its transform_param.
void UpgradeNetDataTransformation(NetParameter* net_param);

// V1 to current: true when `layers` has any entry.
bool NetNeedsV1ToV2Upgrade(const NetParameter& net_param);

// Rebuilds a V1 net in the current layout. Returns true when every layer
// converted fully and the net had no current-layout layers to drop.
bool UpgradeV1Net(const NetParameter& v1_net_param, NetParameter* net_param);

bool UpgradeV1LayerParameter(const V1LayerParameter& v1_layer_param,
                             LayerParameter* layer_param);

const char* UpgradeV1LayerType(const V1LayerParameter_LayerType type);

// ---- Solver descriptions ---------------------------------------------------

// True when the older enumerated `solver_type` is set, whatever its value.
bool SolverNeedsTypeUpgrade(const SolverParameter& solver_param);

// Writes `type` from `solver_type` and clears `solver_type`; setting both is
// fatal. Returns false, changing nothing, when `solver_type` is not set.
bool UpgradeSolverType(SolverParameter* solver_param);

// Converts and logs when needed; `param_file` is used in log lines only.
bool UpgradeSolverAsNeeded(const std::string& param_file,
                           SolverParameter* param);

// Reads a text solver description and upgrades it; a file that cannot be
// opened or parsed is fatal.
void ReadSolverParamsFromTextFileOrDie(const std::string& param_file,
                                       SolverParameter* param);

}  // namespace kessra

#endif  // KESSRA_UTIL_UPGRADE_PROTO_HPP_
