// A Schwarz subdomain of the fixed-effects model: one connected component of
// a factor pair's level graph.
#pragma once

#include <cstddef>
#include <utility>

#include "morvell/domain.hpp"

namespace vexal {

// `core` lists the global DOFs of the component's q levels, then of its r
// levels (strictly ascending, since every DOF of q lies below every DOF of r
// when q < r), with their partition weights. Subdomains travel together with
// the CrossTab of their own component.
struct Subdomain {
    morvell::SubdomainCore core;
    std::pair<std::size_t, std::size_t> factor_pair;
};

}  // namespace vexal
