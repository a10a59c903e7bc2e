// The production NUTS: multinomial trajectories, generalised U-turn criterion, and a windowed
// warm-up of step size and metric. A chain is a value: its whole state is one record that can
// be copied, serialised and advanced in chunks; any split of a run gives the draws of one run.
#pragma once

#include <cstdint>
#include <string>

#include "mcmc/chain/config.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

struct chain_t;  // defined in chain/state.hpp: point, engine, adaptation, metric, counters

// Seeds chain chain_id of seed with std::mt19937_64 from std::seed_seq{seed low 32 bits, seed
// high 32 bits, chain_id low 32 bits, chain_id high 32 bits}, evaluates the target at x0
// (constrained space) and throws std::invalid_argument when x0 is outside the bounds, empty,
// or gives a non-finite log density or gradient.
chain_t make_chain(const chain_config_t& config, const ColVec_t& x0, uint64_t seed, uint64_t chain_id,
                   const target_t& target);

// Advances n_iter iterations (warm-up first, while the chain's iteration < warmup). When the
// target throws, the chain stays at its last completed iteration and the exception propagates;
// chain.iteration then tells how many rows of `out` were written by this call.
void advance(chain_t& chain, const target_t& target, uint64_t n_iter, const chain_output_t& out);

// Exact byte serialisation of the whole state, engine included. deserialize_chain accepts only
// what serialize_chain can produce and throws std::invalid_argument naming the first field
// that is not.
std::string serialize_chain(const chain_t& chain);
chain_t deserialize_chain(const std::string& bytes);

// At most the bytes serialize_chain writes for a chain of these settings and dimension d (kept
// beside the byte layout in serialize.cpp), so a caller can tell before a run what its states need.
uint64_t state_bytes_bound(const chain_config_t& config, int64_t d);

// The current point in the target's own (constrained) space.
ColVec_t chain_point(const chain_t& chain);

// Dimension of the chain's target (defined in chain/state.hpp).
inline int64_t chain_dim(const chain_t& chain);

// True while the chain's next iteration is a warm-up iteration (defined in chain/state.hpp).
inline bool chain_in_warmup(const chain_t& chain);

}  // namespace mcmc::chain

#include "mcmc/chain/state.hpp"

// The entry points under the engine's namespace, for callers that need nothing else.
namespace mcmc {
using chain::advance;
using chain::chain_config_t;
using chain::chain_dim;
using chain::chain_in_warmup;
using chain::chain_output_t;
using chain::chain_point;
using chain::chain_t;
using chain::deserialize_chain;
using chain::logp_grad_fn_t;
using chain::make_chain;
using chain::metric_adaptation_t;
using chain::metric_kind_t;
using chain::serialize_chain;
using chain::state_bytes_bound;
using chain::target_t;
}  // namespace mcmc
