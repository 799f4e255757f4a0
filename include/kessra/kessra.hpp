// The whole framework in one include: the context, blobs, layers and their
// registry, nets, solvers and their registry, the SGD family, and the file
// and math helpers.
#ifndef KESSRA_KESSRA_HPP_
#define KESSRA_KESSRA_HPP_

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/data_transformer.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/sgd_solvers.hpp"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/upgrade_proto.hpp"

#endif  // KESSRA_KESSRA_HPP_
