// The library's default local solver, as the Python layer fills it in: the
// sampled Schur complement (seed 0, split 1), the approximate factorisation
// with split 2 and seed 0, dense threshold 24. For the bench programs that
// build with the default configuration.
#pragma once

#include "vexal/config.hpp"

namespace bench {

inline vexal::LocalSolverConfig default_local() {
    vexal::LocalSolverConfig local;
    local.tanrel.seed = 0;
    local.tanrel.split_merge = 2;
    local.approx_schur = vexal::ApproxSchurConfig{0, 1};
    local.dense_threshold = 24;
    return local;
}

}  // namespace bench
