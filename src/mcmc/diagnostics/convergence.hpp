#pragma once
// The checks after a run: rank-normalised split R-hat, bulk and tail ESS (Vehtari, Gelman,
// Simpson, Carpenter and Buerkner 2021, "Rank-normalization, folding, and localization"), the
// ESS of the mean for Monte Carlo standard errors, and E-BFMI per chain. Conventions follow
// arviz-stats: Blom's offset (r - 3/8) / (S + 1/4) for ranks, an odd draw count drops each
// chain's middle draw when split, ESS at most S log10(S), and a constant element has R-hat NaN
// and ESS equal to its number of split draws.

#include <cstddef>
#include <vector>

namespace mcmc::diagnostics {

// One variable's draws: draw t of chain c starts at chains[c] + t * row_stride and holds
// `elements` contiguous values (row_stride == elements for a (chains, draws, elements) array).
// The chains may lie apart, as each chain's rows of a run do.
struct draws_view {
    std::vector<const double*> chains;
    std::size_t elements;
    std::size_t row_stride;
};

// Per element of each variable, in the order the variables were given. r_hat is NaN for one
// chain; every figure is NaN for an element holding a NaN or when draws < 4.
struct convergence_t {
    std::vector<double> r_hat;
    std::vector<double> ess_bulk;
    std::vector<double> ess_tail;  // the smaller of the 5% and 95% quantile ESS
    std::vector<double> ess_mean;  // empty unless asked for
};

struct convergence_options {
    bool ess_mean = false;
    unsigned threads = 1;  // elements are independent, so the figures do not depend on this
};

// Every view holds `chains` chains. Throws std::invalid_argument otherwise, and for 2^32 draws
// or more.
convergence_t convergence(const std::vector<draws_view>& variables, std::size_t chains,
                          std::size_t draws, const convergence_options& options = {});

// E-BFMI of each chain from its (draws) energies, chain after chain: the mean squared change
// between successive energies over their variance (ddof 1).
std::vector<double> e_bfmi(const double* energy, std::size_t chains, std::size_t draws);

}  // namespace mcmc::diagnostics
