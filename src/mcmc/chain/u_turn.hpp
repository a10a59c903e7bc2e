// The generalised no-U-turn criterion (Betancourt 2017, appendix A.4.2) at the merge of two
// adjacent pieces of a trajectory, with the extra checks across the seam that keep a subtree
// from turning back within itself unnoticed.
#pragma once

#include <cstdint>

#include "mcmc/chain/lanes.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

// Two adjacent pieces, "init" before "final" in the direction of travel, as the checks of their
// merge see them: the whole's first and last velocities, each piece's summed momentum, and the
// momenta and velocities either side of the seam.
struct merge_t {
    const fp_t* v_first;
    const fp_t* v_last;
    const fp_t* rho_init;
    const fp_t* rho_final;
    const fp_t* p_init_end;
    const fp_t* v_init_end;
    const fp_t* p_final_beg;
    const fp_t* v_final_beg;
};

// Writes the whole's summed momentum rho to rho_out and returns whether it makes no U-turn:
// both end velocities point along rho (v_first . rho > 0 and v_last . rho > 0) and, unless
// WholeOnly, the same holds for each piece extended by the other's neighbouring leaf, all in one
// pass. WholeOnly needs only v_first, v_last, rho_init and rho_final.
template <bool WholeOnly>
bool merge_no_u_turn(int64_t d, const merge_t& mg, fp_t* __restrict rho_out)
{
    const fp_t* __restrict vf = mg.v_first;
    const fp_t* __restrict vl = mg.v_last;
    const fp_t* __restrict ri = mg.rho_init;
    const fp_t* __restrict rf = mg.rho_final;
    const fp_t* __restrict pie = mg.p_init_end;
    const fp_t* __restrict vie = mg.v_init_end;
    const fp_t* __restrict pfb = mg.p_final_beg;
    const fp_t* __restrict vfb = mg.v_final_beg;
    // [0] and [1]: the whole at its last and first velocity; [2] and [3]: the init piece plus the
    // final's first leaf, at that leaf's and the first velocity; [4] and [5]: the final piece plus
    // the init's last leaf, at the last velocity and that leaf's.
    constexpr int n_sums = WholeOnly ? 2 : 6;
    lanes_t sums[n_sums];
    for (lanes_t& s : sums) {
        s.setZero();
    }
    // Every load of a pair comes before its store: the loop body's pointers reach it without
    // their __restrict, so a store in between would force the loads after it to be repeated.
    const int64_t tail = for_each_pair(d, [&](int64_t i) {
        const lanes_t r_init = lanes_in_t(ri + i);
        const lanes_t r_final = lanes_in_t(rf + i);
        const lanes_t v_last = lanes_in_t(vl + i);
        const lanes_t v_first = lanes_in_t(vf + i);
        const lanes_t whole = r_init + r_final;
        sums[0] += v_last * whole;
        sums[1] += v_first * whole;
        if constexpr (!WholeOnly) {
            const lanes_t init_plus = r_init + lanes_in_t(pfb + i);
            const lanes_t final_plus = r_final + lanes_in_t(pie + i);
            sums[2] += lanes_in_t(vfb + i) * init_plus;
            sums[3] += v_first * init_plus;
            sums[4] += v_last * final_plus;
            sums[5] += lanes_in_t(vie + i) * final_plus;
        }
        lanes_out_t(rho_out + i) = whole;
    });
    fp_t total[n_sums];
    for (int k = 0; k < n_sums; ++k) {
        total[k] = sums[k](0);
    }
    if (tail < d) {
        const fp_t whole = ri[tail] + rf[tail];
        rho_out[tail] = whole;
        total[0] += vl[tail] * whole;
        total[1] += vf[tail] * whole;
        if constexpr (!WholeOnly) {
            const fp_t init_plus = ri[tail] + pfb[tail];
            const fp_t final_plus = rf[tail] + pie[tail];
            total[2] += vfb[tail] * init_plus;
            total[3] += vf[tail] * init_plus;
            total[4] += vl[tail] * final_plus;
            total[5] += vie[tail] * final_plus;
        }
    }
    for (int k = 0; k < n_sums; ++k) {
        if (!(total[k] + sums[k](1) > 0.0)) {
            return false;
        }
    }
    return true;
}

}  // namespace mcmc::chain
