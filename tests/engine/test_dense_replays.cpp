// Whole chains in three dimensions with a dense, non-diagonal preconditioner, recomputed draw for
// draw with the standard library's engine and distributions and plain loops. Every product is
// written as the row sum it stands for (from +0.0, in column order, the scalar factor applied to
// the sum), the Cholesky factor by its defining recurrences. A transposed or upper factor, or a
// preconditioner applied on the wrong side, changes the draws and fails these tests; the
// one-dimensional checks elsewhere cannot see such faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "dual_averaging_reference.hpp"
#include "gradient_test_support.hpp"
#include "mcmc/exact/automala.hpp"
#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/mala.hpp"
#include "mcmc/exact/nuts.hpp"

namespace {

using namespace gradient_test;

constexpr int dim = 3;

// ---------------------------------------------------------------------------------------
// Plain-loop linear algebra.

// base + alpha * (A x), the row sum of A x formed first.
ColVec_t row_sums(const Mat_t& A, const ColVec_t& x, fp_t alpha, const ColVec_t& base)
{
    ColVec_t out(dim);
    for (int i = 0; i < dim; ++i) {
        fp_t sum = 0.0;
        for (int j = 0; j < dim; ++j) {
            sum = sum + A(i, j) * x(j);
        }
        out(i) = sum * alpha + base(i);
    }
    return out;
}

ColVec_t times(const Mat_t& A, const ColVec_t& x)
{
    return row_sums(A, x, 1.0, ColVec_t::Zero(dim));
}

fp_t dot(const ColVec_t& a, const ColVec_t& b)
{
    fp_t sum = a(0) * b(0);
    for (int i = 1; i < dim; ++i) {
        sum = sum + a(i) * b(i);
    }
    return sum;
}

// Lower Cholesky factor: L_jj = sqrt(A_jj - sum_k L_jk^2), L_ij = (A_ij - sum_k L_ik L_jk) / L_jj.
Mat_t cholesky(const Mat_t& A)
{
    Mat_t L = Mat_t::Zero(dim, dim);
    for (int j = 0; j < dim; ++j) {
        fp_t diag = A(j, j);
        if (j > 0) {
            fp_t sq = L(j, 0) * L(j, 0);
            for (int k = 1; k < j; ++k) {
                sq = sq + L(j, k) * L(j, k);
            }
            diag = diag - sq;
        }
        L(j, j) = std::sqrt(diag);
        for (int i = j + 1; i < dim; ++i) {
            fp_t off = A(i, j);
            for (int k = 0; k < j; ++k) {
                off = off - L(i, k) * L(j, k);
            }
            L(i, j) = off / L(j, j);
        }
    }
    return L;
}

// Log density of N(mean, C) at x, from the Cholesky factor of C by forward substitution.
fp_t normal_log_density(const ColVec_t& x, const ColVec_t& mean, const Mat_t& C)
{
    const Mat_t L = cholesky(C);
    ColVec_t w(dim);
    fp_t log_det = 0.0;
    for (int i = 0; i < dim; ++i) {
        fp_t r = x(i) - mean(i);
        for (int k = 0; k < i; ++k) {
            r -= L(i, k) * w(k);
        }
        w(i) = r / L(i, i);
        log_det += 2.0 * std::log(L(i, i));
    }
    return -0.5 * (dim * std::log(2.0 * M_PI) + log_det + dot(w, w));
}

ColVec_t normals(rand_engine_t& engine)
{
    ColVec_t z(dim);
    for (int i = 0; i < dim; ++i) {
        z(i) = ref_normal(engine);
    }
    return z;
}

// ---------------------------------------------------------------------------------------
// The target, N(mean, Q^-1) with a dense precision Q, and the preconditioner.

Mat_t mat3(std::initializer_list<fp_t> vals)
{
    Mat_t out(dim, dim);
    auto it = vals.begin();
    for (int i = 0; i < dim; ++i) {
        for (int j = 0; j < dim; ++j) {
            out(i, j) = *it++;
        }
    }
    return out;
}

const Mat_t precision = mat3({1.2, 0.5, 0.2, 0.5, 1.0, -0.3, 0.2, -0.3, 0.8});
const ColVec_t target_mean = vec({0.5, -1.0, 0.3});
const Mat_t dense_precond = mat3({2.0, 0.6, -0.3, 0.6, 1.5, 0.4, -0.3, 0.4, 1.2});
const ColVec_t x_start = vec({1.4, 0.2, -0.9});

ColVec_t target_grad(const ColVec_t& x)
{
    const ColVec_t q = times(precision, x - target_mean);
    return -q;
}

fp_t target_log_k(const ColVec_t& x)
{
    const ColVec_t c = x - target_mean;
    return -0.5 * dot(c, times(precision, c));
}

grad_log_kernel_t target_kernel()
{
    return [](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
        if (grad) {
            *grad = target_grad(x);
        }
        return target_log_k(x);
    };
}

template <typename Settings>
algo_settings_t record(Settings algo_settings_t::*part, size_t n_burnin, size_t n_keep, uint64_t seed)
{
    return test_support::seeded_record(part, n_burnin, n_keep, seed);
}

// ---------------------------------------------------------------------------------------
// Hamiltonian reference pieces: K(p) = p . (M^-1 p) / 2 and leap-frog steps with M^-1.

struct hamiltonian_ref_t {
    Mat_t inv_mass;  // Eigen's inverse of the preconditioner, as the engine is given M
    Mat_t chol;      // lower factor of M

    explicit hamiltonian_ref_t(const Mat_t& mass) : inv_mass(mass.inverse()), chol(cholesky(mass)) {}

    fp_t kinetic(const ColVec_t& p) const { return dot(p, times(inv_mass, p)) / 2.0; }

    ColVec_t momentum(rand_engine_t& engine) const { return times(chol, normals(engine)); }

    void leap_frog(fp_t eps, size_t n_steps, ColVec_t& x, ColVec_t& p) const
    {
        for (size_t s = 0; s < n_steps; ++s) {
            half_kick(eps, x, p);
            x = row_sums(inv_mass, p, eps, x);
            half_kick(eps, x, p);
        }
    }

    static void half_kick(fp_t eps, const ColVec_t& x, ColVec_t& p)
    {
        const ColVec_t g = target_grad(x);
        for (int i = 0; i < dim; ++i) {
            p(i) = p(i) + (eps * g(i)) / 2.0;
        }
    }
};

fp_t potential(const ColVec_t& x)
{
    const fp_t U = -target_log_k(x);
    return std::isfinite(U) ? U : inf;
}

// Compares each kept row with the recomputed chain and counts the recomputed decisions.
struct kept_rows_check_t {
    const Mat_t& draws;
    size_t n_burnin;
    size_t n_accept = 0;
    size_t n_reject = 0;

    ::testing::AssertionResult operator()(size_t it, bool accepted, const ColVec_t& x)
    {
        if (it < n_burnin) {
            return ::testing::AssertionSuccess();
        }
        (accepted ? n_accept : n_reject) += 1;
        return same(row_of(draws, it - n_burnin), x) << " at row " << it - n_burnin;
    }

    // Both outcomes must occur, or the chain would not show a wrong decision.
    void expect_counts(size_t engine_n_accept) const
    {
        EXPECT_EQ(engine_n_accept, n_accept);
        EXPECT_GT(n_accept, 0u);
        EXPECT_GT(n_reject, 0u);
    }
};

// ---------------------------------------------------------------------------------------

TEST(DenseReplay, HmcMatchesAPlainLoopChain)
{
    const size_t n_burnin = 10, n_keep = 40, n_leap = 3;
    const fp_t eps = 0.45;
    algo_settings_t settings = record(&algo_settings_t::hmc_settings, n_burnin, n_keep, 77);
    settings.hmc_settings.precond_mat = dense_precond;
    settings.hmc_settings.step_size = eps;
    settings.hmc_settings.n_leap_steps = n_leap;
    rand_engine_t engine = settings.rand_engine;
    Mat_t draws;
    mcmc::hmc(x_start, target_kernel(), draws, nullptr, settings);

    const hamiltonian_ref_t ham(dense_precond);
    ColVec_t x = x_start;
    fp_t U = -target_log_k(x);
    kept_rows_check_t kept{draws, n_burnin};
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        ColVec_t p = ham.momentum(engine);
        const fp_t K = ham.kinetic(p);
        ColVec_t y = x;
        ham.leap_frog(eps, n_leap, y, p);
        const fp_t prop_U = potential(y);
        const fp_t diff = (U + K) - (prop_U + ham.kinetic(p));
        const bool accept = diff > std::log(ref_uniform(engine));
        if (accept) {
            x = y;
            U = prop_U;
        }
        ASSERT_TRUE(kept(it, accept, x));
    }
    kept.expect_counts(settings.hmc_settings.n_accept_draws);
}

// The proposal correction comes from a QR solve in the engine and from a Cholesky solve here:
// equal up to rounding, so each accept decision is checked to lie far from its threshold.
TEST(DenseReplay, MalaMatchesAPlainLoopChain)
{
    const size_t n_burnin = 10, n_keep = 60;
    const fp_t h = 0.8;
    algo_settings_t settings = record(&algo_settings_t::mala_settings, n_burnin, n_keep, 5);
    settings.mala_settings.precond_mat = dense_precond;
    settings.mala_settings.step_size = h;
    rand_engine_t engine = settings.rand_engine;
    Mat_t draws;
    mcmc::mala(x_start, target_kernel(), draws, nullptr, settings);

    const Mat_t chol = cholesky(dense_precond);
    const Mat_t prop_cov = (h * h) * dense_precond;
    auto mean_at = [&](const ColVec_t& x) {
        const ColVec_t drift = row_sums(dense_precond, target_grad(x), h * h, ColVec_t::Zero(dim));
        ColVec_t m(dim);
        for (int i = 0; i < dim; ++i) {
            m(i) = x(i) + drift(i) / 2.0;
        }
        return m;
    };
    ColVec_t x = x_start;
    fp_t LP = target_log_k(x);
    kept_rows_check_t kept{draws, n_burnin};
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        const ColVec_t y = row_sums(chol, normals(engine), h, mean_at(x));
        const fp_t prop_LP = target_log_k(y);
        const fp_t log_ratio = (prop_LP - LP) + (normal_log_density(x, mean_at(y), prop_cov)
                                                 - normal_log_density(y, mean_at(x), prop_cov));
        const fp_t log_u = std::log(ref_uniform(engine));
        ASSERT_GT(std::abs(log_ratio - log_u), 1e-9) << "iteration " << it << " too close to call";
        const bool accept = log_ratio > log_u;
        if (accept) {
            x = y;
            LP = prop_LP;
        }
        ASSERT_TRUE(kept(it, accept, x));
    }
    kept.expect_counts(settings.mala_settings.n_accept_draws);
}

// autoMALA accepts only diagonal preconditioners; its momentum factor M is the Cholesky factor
// of the preconditioner, and each leap-frog solves M s = p through a Cholesky factor of M.
TEST(DenseReplay, AutoMalaMatchesAPlainLoopChainWithADiagonalPreconditioner)
{
    const size_t n_burnin = 20, n_keep = 60, n_adapt = 5;
    const fp_t eps0 = 0.3;
    const Mat_t diag_precond = mat3({2.0, 0.0, 0.0, 0.0, 0.7, 0.0, 0.0, 0.0, 1.3});
    algo_settings_t settings = record(&algo_settings_t::automala_settings, n_burnin, n_keep, 21);
    settings.automala_settings.precond_mat = diag_precond;
    settings.automala_settings.step_size = eps0;
    settings.automala_settings.n_adapt_draws = n_adapt;
    rand_engine_t engine = settings.rand_engine;
    Mat_t draws;
    mcmc::automala(x_start, target_kernel(), draws, nullptr, settings);

    const Mat_t M = cholesky(diag_precond);
    const Mat_t M_chol = cholesky(M);
    const fp_t log_2pi = 1.8378770664093453;
    auto G = [&](const ColVec_t& p) {
        fp_t log_diag_sum = 0.0;
        ColVec_t w(dim);
        for (int i = 0; i < dim; ++i) {
            log_diag_sum += std::log(M(i, i));
            w(i) = p(i) / M(i, i);
        }
        return -0.5 * ((dot(w, w) + dim * log_2pi) + (log_diag_sum + log_diag_sum));
    };
    struct step_t {
        ColVec_t x, p;
        fp_t logp;
    };
    auto leap = [&](const ColVec_t& x, const ColVec_t& p, fp_t eps) {
        ColVec_t p1(dim), v(dim), x1(dim), p2(dim);
        const ColVec_t g = target_grad(x);
        for (int i = 0; i < dim; ++i) {
            p1(i) = p(i) + (0.5 * eps) * g(i);
            v(i) = (p1(i) / M_chol(i, i)) / M_chol(i, i);
            x1(i) = x(i) + eps * v(i);
        }
        const ColVec_t g1 = target_grad(x1);
        for (int i = 0; i < dim; ++i) {
            p2(i) = -(p1(i) + (0.5 * eps) * g1(i));
        }
        return step_t{x1, p2, target_log_k(x1)};
    };
    auto ell = [&](fp_t logp, const ColVec_t& p, const step_t& s) { return ((s.logp - logp) + G(s.p)) - G(p); };
    // Doubles or halves from eps0 until the log ratio of one step leaves [log a, log b]; returns
    // the exponent j of the step size eps0 * 2^j and the step taken with it.
    auto search = [&](const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b, fp_t logp, int& j_out) {
        step_t s = leap(x, p, eps0);
        fp_t l = ell(logp, p, s);
        const int delta = (l >= std::log(b) ? 1 : 0) - (l <= std::log(a) ? 1 : 0);
        int j = 0;
        fp_t eps = eps0;
        while (delta != 0) {
            eps = (delta > 0 ? 2.0 : 0.5) * eps;
            j += delta;
            EXPECT_LT(std::abs(j), 60);
            s = leap(x, p, eps);
            l = ell(logp, p, s);
            if (delta == 1 && l < std::log(b)) {
                s = leap(x, p, 0.5 * eps);
                j -= 1;
                break;
            }
            if (delta == -1 && l > std::log(a)) {
                break;
            }
        }
        j_out = j;
        return s;
    };

    ColVec_t x = x_start;
    fp_t LP = target_log_k(x);
    kept_rows_check_t kept{draws, n_burnin};
    size_t n_moved_search = 0;
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        const ColVec_t p = times(M, normals(engine));
        const fp_t u1 = ref_uniform(engine), u2 = ref_uniform(engine);
        const fp_t a = std::min(u1, u2), b = std::max(u1, u2);
        int j = 0, j_rev = 0;
        const step_t fwd = search(x, p, a, b, LP, j);
        n_moved_search += j != 0 ? 1 : 0;
        if (it < n_adapt) {
            continue;
        }
        search(fwd.x, fwd.p, a, b, fwd.logp, j_rev);
        const fp_t alpha = ((fwd.logp - LP) + G(fwd.p)) - G(p);
        const fp_t log_u = std::log(ref_uniform(engine));  // drawn whatever the searches found
        const bool accept = j == j_rev && alpha > log_u;
        if (accept) {
            x = fwd.x;
            LP = fwd.logp;
        }
        ASSERT_TRUE(kept(it, accept, x));
    }
    kept.expect_counts(settings.automala_settings.n_accept_draws);
    EXPECT_GT(n_moved_search, 0u);
}

// ---------------------------------------------------------------------------------------
// NUTS, recomputed with an iterative tree: the leaves of a doubling are made one after another,
// and a stack of finished first halves is merged bottom-up, each merge drawing its uniform; a
// subtree that stops is merged only with the halves still waiting for it, as the recursive
// definition returns a stopped first half unmerged.

struct nuts_node_t {
    int level;
    ColVec_t cand;
    size_t n;     // leaves inside the slice
    size_t go;    // 1 while the subtree may be extended
    fp_t alpha;   // summed acceptance statistics
    size_t n_alpha;
    ColVec_t x_pos, p_pos, x_neg, p_neg;
};

size_t no_u_turn(const ColVec_t& x_pos, const ColVec_t& p_pos, const ColVec_t& x_neg, const ColVec_t& p_neg)
{
    const ColVec_t span = x_pos - x_neg;
    return (dot(span, p_neg) >= 0.0 && dot(span, p_pos) >= 0.0) ? 1 : 0;
}

struct nuts_reference_t {
    const hamiltonian_ref_t& ham;
    rand_engine_t& engine;

    // near was built first, far continues the trajectory beyond it in direction v.
    nuts_node_t merge(const nuts_node_t& near, const nuts_node_t& far, int v) const
    {
        nuts_node_t out = near;
        out.level = far.level + 1;
        const fp_t prob = static_cast<fp_t>(far.n) / (static_cast<fp_t>(near.n) + static_cast<fp_t>(far.n));
        if (prob > ref_uniform(engine)) {
            out.cand = far.cand;
        }
        out.n = near.n + far.n;
        out.alpha = far.alpha + near.alpha;
        out.n_alpha = near.n_alpha + far.n_alpha;
        if (v > 0) {
            out.x_pos = far.x_pos;
            out.p_pos = far.p_pos;
        } else {
            out.x_neg = far.x_neg;
            out.p_neg = far.p_neg;
        }
        out.go = far.go * no_u_turn(out.x_pos, out.p_pos, out.x_neg, out.p_neg);
        return out;
    }

    nuts_node_t doubling(ColVec_t x, ColVec_t p, int v, int depth, fp_t eps, fp_t log_u, fp_t U0, fp_t K0) const
    {
        std::vector<nuts_node_t> waiting;
        for (long leaf = 0; leaf < (1L << depth); ++leaf) {
            ham.leap_frog(v * eps, 1, x, p);
            const fp_t U = potential(x), K = ham.kinetic(p);
            const fp_t diff = (U0 + K0) - (U + K);
            nuts_node_t node{0, x, ((-U) - K >= log_u) ? 1u : 0u, ((1000.0 - U) - K > log_u) ? 1u : 0u,
                             std::isnan(diff) ? 0.0 : std::exp(std::min(diff, 0.0)), 1, x, p, x, p};
            while (!waiting.empty() && waiting.back().level == node.level && node.go == 1) {
                node = merge(waiting.back(), node, v);
                waiting.pop_back();
            }
            if (node.go != 1) {
                for (; node.level < depth; ++node.level) {
                    if (!waiting.empty() && waiting.back().level == node.level) {
                        node = merge(waiting.back(), node, v);
                        --node.level;
                        waiting.pop_back();
                    }
                }
                return node;
            }
            if (node.level == depth) {
                return node;
            }
            waiting.push_back(node);
        }
        ADD_FAILURE() << "doubling ended without a root";
        return {};
    }
};

TEST(DenseReplay, NutsMatchesAnIterativeTreeChain)
{
    const size_t n_burnin = 40, n_keep = 60, n_adapt = 40, max_depth = 6;
    algo_settings_t settings = record(&algo_settings_t::nuts_settings, n_burnin, n_keep, 2024);
    settings.nuts_settings.precond_mat = dense_precond;
    settings.nuts_settings.step_size = 0.9;
    settings.nuts_settings.n_adapt_draws = n_adapt;
    settings.nuts_settings.max_tree_depth = max_depth;
    settings.nuts_settings.target_accept_rate = 0.9;
    rand_engine_t engine = settings.rand_engine;
    Mat_t draws;
    mcmc::nuts(x_start, target_kernel(), draws, nullptr, settings);

    const hamiltonian_ref_t ham(dense_precond);
    const nuts_reference_t tree{ham, engine};

    // Initial step size: double while one step loses less than ln 2, each trial continuing.
    const fp_t ln2 = 0.6931471805599453;
    const ColVec_t p_search = ham.momentum(engine);
    fp_t log_eps = std::log(0.9);
    {
        const fp_t H0 = potential(x_start) + ham.kinetic(p_search);
        ColVec_t x = x_start, p = p_search;
        ham.leap_frog(std::exp(log_eps), 1, x, p);
        while (H0 - (potential(x) + ham.kinetic(p)) > -ln2) {
            log_eps += ln2;
            ham.leap_frog(std::exp(log_eps), 1, x, p);
        }
    }
    fp_t eps = std::exp(log_eps);
    test_support::dual_averaging_reference_t adaptation;
    adaptation.delta = 0.9;
    adaptation.start(eps);

    ColVec_t x = x_start;
    fp_t U = -target_log_k(x);
    size_t n_accept = 0, deepest = 0, built_on_adopted = 0;
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        const ColVec_t p0 = ham.momentum(engine);
        const fp_t K0 = ham.kinetic(p0);
        const fp_t log_u = (std::log(ref_uniform(engine)) - U) - K0;
        ColVec_t x_pos = x, x_neg = x, p_pos = p0, p_neg = p0;
        size_t n = 1, go = 1, depth = 0;
        bool adopted = false, adopted_before = false;
        nuts_node_t last{};
        while (go == 1 && depth < max_depth) {
            const int v = ref_uniform(engine) <= 0.5 ? -1 : 1;
            built_on_adopted += adopted ? 1 : 0;
            last = v > 0 ? tree.doubling(x_pos, p_pos, v, static_cast<int>(depth), eps, log_u, U, K0)
                         : tree.doubling(x_neg, p_neg, v, static_cast<int>(depth), eps, log_u, U, K0);
            if (v > 0) {
                x_pos = last.x_pos;
                p_pos = last.p_pos;
            } else {
                x_neg = last.x_neg;
                p_neg = last.p_neg;
            }
            if (last.go == 1 && static_cast<fp_t>(last.n) / static_cast<fp_t>(n) > ref_uniform(engine)) {
                x = last.cand;
                U = potential(x);
                adopted = true;
            }
            n += last.n;
            ++depth;
            go = last.go * no_u_turn(x_pos, p_pos, x_neg, p_neg);
        }
        deepest = std::max(deepest, depth);
        adopted_before = adopted;
        eps = adaptation.next(static_cast<fp_t>(it + 1), it < n_adapt,
                              last.alpha / static_cast<fp_t>(last.n_alpha));
        if (it >= n_burnin) {
            ASSERT_TRUE(same(row_of(draws, it - n_burnin), x)) << "row " << it - n_burnin;
            n_accept += adopted_before ? 1 : 0;
        }
    }
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_accept);
    EXPECT_EQ(settings.nuts_settings.step_size, eps);
    EXPECT_EQ(settings.rand_engine, engine);
    // The chain exercises deep trees, and doublings that start after an adoption changed H0.
    EXPECT_GE(deepest, 3u);
    EXPECT_GT(built_on_adopted, 0u);
}

}  // namespace
