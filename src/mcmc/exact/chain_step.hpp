// Bookkeeping shared by the samplers that make one Metropolis decision per iteration (RWMH,
// MALA, HMC, autoMALA): the private copy of the settings record, and the update and storing
// of the chain state.
#pragma once

#include "mcmc/exact/kept_draws.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// The record a copying sampler runs on: a copy of the caller's record, engine included, so the
// caller's engine never advances; a default record only when there is none (constructing one
// reads std::random_device).
inline algo_settings_t private_settings_copy(const algo_settings_t* settings_inp)
{
    return settings_inp ? *settings_inp : algo_settings_t();
}

// Moves the chain to the proposal when accepted (counting acceptances only once burn-in is
// over), then stores the chain state as the next kept row; a rejection repeats the previous
// state. An accepted proposal is swapped in, leaving the old state in new_draw, which every
// sampler overwrites before it reads it again.
inline void metropolis_update(bool accepted, size_t draw_ind, size_t n_burnin_draws, ColVec_t& new_draw,
                              fp_t new_val, ColVec_t& prev_draw, fp_t& prev_val, size_t& n_accept,
                              kept_draws_writer_t& kept_draws)
{
    const bool kept = draw_ind >= n_burnin_draws;
    if (accepted) {
        prev_draw.swap(new_draw);
        prev_val = new_val;
        if (kept) {
            ++n_accept;
        }
    }
    if (kept) {
        kept_draws.store(prev_draw);
    }
}

}  // namespace internal

}  // namespace mcmc
