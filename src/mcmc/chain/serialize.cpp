// Exact byte serialisation of a production NUTS chain, and the validation that lets bytes from
// anywhere (a pickle, a file) become a chain only when serialize_chain could have written them.
//
// The bytes, little-endian, in this order (vec = i64 size then the doubles; mat = i64 rows,
// i64 cols, then the doubles column by column):
//   magic "LUDRACHN" (8 bytes), format version u32
//   config: warmup u64, metric i32, adaptation i32, target_accept f64, max_tree_depth u32,
//           max_energy_error f64, initial_step_size f64, lower_bounds vec, upper_bounds vec
//   q vec, lp f64, grad vec, engine (u64 length, then the standard stream text of std::mt19937_64)
//   iteration u64, step_size f64, n_grad_evals u64
//   inv_metric_diag vec, inv_metric_dense mat, inv_metric_chol mat
//   lowrank_basis mat, lowrank_eigenvalues vec, recent_draws mat, recent_grads mat, recent_count u64
//   dual averaging mu, h, log_epsilon_bar f64, dual_averaging_count u64
//   init_buffer, term_buffer, window_size, window_end u64, adapt_metric u8
//   five estimators (draws_estimator, older_draws, older_grads, newer_draws, newer_grads),
//           each n u64, mean vec, m2_diag vec, m2_dense mat
//   skipped_metric_updates u64 (from version 5)
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <Eigen/Cholesky>

#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/chain.hpp"
#include "mcmc/chain/metric_estimate.hpp"

namespace mcmc::chain {

namespace {

constexpr char magic[8] = {'L', 'U', 'D', 'R', 'A', 'C', 'H', 'N'};
// 3 added the lowrank metric's fields and the draws-and-gradients warm-up schedule; 4 keeps 3's
// fields but draws normals and uniforms from the engine differently (Boost's ziggurat), so a
// state of 3 would continue with other numbers than its own run. 5 adds skipped_metric_updates
// and draws as 4 does, so a state of 4 is read (with none skipped).
constexpr uint32_t format_version = 5;
constexpr uint32_t oldest_readable_version = 4;
// Version 1 had no version field: its bytes began with this tag.
constexpr char version_1_tag[8] = {'L', 'U', 'D', 'N', 'U', 'T', 'S', '1'};

[[noreturn]] void refuse_version(uint64_t version)
{
    const std::string older = version < oldest_readable_version
                                  ? " (older ludras drew other random numbers, so its run cannot continue exactly here)"
                                  : "";
    throw std::invalid_argument("chain state format version " + std::to_string(version) + "; this ludra reads " +
                                std::to_string(oldest_readable_version) + " to " + std::to_string(format_version) +
                                older +
                                ": resume the run with the ludra that wrote it, or start it afresh.");
}

[[noreturn]] void reject(const std::string& field, const std::string& why)
{
    throw std::invalid_argument("Chain state field " + field + " " + why +
                                ": these bytes are not a chain state that to_bytes wrote (corrupt or crafted); "
                                "restore only bytes that Chain.to_bytes or pickling wrote.");
}

std::string str(double v)
{
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

std::string str(uint64_t v)
{
    return std::to_string(v);
}

struct writer_t {
    std::string out;

    template <typename T>
    void field(const char*, const T& v)
    {
        static_assert(std::is_arithmetic_v<T>);
        out.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void field(const char* name, const bool& v) { field(name, static_cast<uint8_t>(v)); }
    void field(const char* name, const ColVec_t& v)
    {
        field(name, static_cast<int64_t>(v.size()));
        out.append(reinterpret_cast<const char*>(v.data()), sizeof(fp_t) * static_cast<size_t>(v.size()));
    }
    void field(const char* name, const Mat_t& m)
    {
        field(name, static_cast<int64_t>(m.rows()));
        field(name, static_cast<int64_t>(m.cols()));
        out.append(reinterpret_cast<const char*>(m.data()), sizeof(fp_t) * static_cast<size_t>(m.size()));
    }
    template <typename E>
    void enum_field(const char* name, const E& v, int32_t)
    {
        field(name, static_cast<int32_t>(v));
    }
    void engine(const char* name, const rand_engine_t& e)
    {
        std::ostringstream text;
        text << e;
        const std::string s = text.str();
        field(name, static_cast<uint64_t>(s.size()));
        out.append(s);
    }
};

// The words and position of a std::mt19937_64 text, read strictly: exactly the stream form
// that the engine writes (so it reads back to the same state), position at most 312, and not
// the one state the engine cannot leave (all state bits zero: it then yields zeros for ever).
rand_engine_t parse_engine(const char* name, const std::string& text)
{
    constexpr size_t n = rand_engine_t::state_size;
    std::istringstream in(text);
    uint64_t words[n];
    uint64_t position = 0;
    for (uint64_t& w : words) {
        in >> w;
    }
    in >> position;
    if (!in || !(in >> std::ws).eof()) {
        reject(name, "is not the text of a random-engine state");
    }
    if (position > n) {
        reject(name, "holds position " + str(position) + ", above " + str(static_cast<uint64_t>(n)));
    }
    // The recurrence reads only the upper w - r bits of the oldest word.
    bool zero = (words[0] >> rand_engine_t::mask_bits) == 0;
    for (size_t i = 1; i < n && zero; ++i) {
        zero = words[i] == 0;
    }
    if (zero) {
        reject(name, "holds the all-zero state, which the engine never leaves");
    }
    rand_engine_t e;
    std::istringstream again(text);
    again >> e;
    std::ostringstream written;
    written << e;
    if (!again || written.str() != text) {
        reject(name, "is not in the engine's own text form");
    }
    return e;
}

struct reader_t {
    const std::string& in;
    size_t pos = 0;

    const char* take(const char* name, size_t n)
    {
        if (n > in.size() - pos) {
            reject(name, "runs past the end of the bytes (they are truncated)");
        }
        const char* at = in.data() + pos;
        pos += n;
        return at;
    }
    template <typename T>
    void field(const char* name, T& v)
    {
        static_assert(std::is_arithmetic_v<T>);
        std::memcpy(&v, take(name, sizeof(T)), sizeof(T));
    }
    void field(const char* name, bool& v)
    {
        uint8_t b = 0;
        field(name, b);
        if (b > 1) {
            reject(name, "holds " + str(static_cast<uint64_t>(b)) + " where a flag (0 or 1) belongs");
        }
        v = b != 0;
    }
    // An empty vector's data() may be null, which memcpy must never receive.
    void copy_from_input(const char* name, fp_t* dest, size_t bytes)
    {
        const char* src = take(name, bytes);
        if (bytes > 0) {
            std::memcpy(dest, src, bytes);
        }
    }
    // A size whose doubles fit in what is left of the bytes.
    int64_t size(const char* name, int64_t other = 1)
    {
        int64_t n = 0;
        field(name, n);
        const uint64_t left = (in.size() - pos) / sizeof(fp_t);
        if (n < 0 || static_cast<uint64_t>(n) > left || (other > 0 && static_cast<uint64_t>(n) > left / other)) {
            reject(name, "holds size " + std::to_string(n) +
                             ", more than the rest of the bytes hold (they are truncated)");
        }
        return n;
    }
    void field(const char* name, ColVec_t& v)
    {
        v.resize(size(name));
        copy_from_input(name, v.data(), sizeof(fp_t) * static_cast<size_t>(v.size()));
    }
    void field(const char* name, Mat_t& m)
    {
        const int64_t rows = size(name);
        const int64_t cols = size(name, rows);
        m.resize(rows, cols);
        copy_from_input(name, m.data(), sizeof(fp_t) * static_cast<size_t>(m.size()));
    }
    template <typename E>
    void enum_field(const char* name, E& v, int32_t max_value)
    {
        int32_t raw = 0;
        field(name, raw);
        if (raw < 0 || raw > max_value) {
            reject(name, "holds the unknown value " + std::to_string(raw));
        }
        v = static_cast<E>(raw);
    }
    void engine(const char* name, rand_engine_t& e)
    {
        uint64_t n = 0;
        field(name, n);
        if (n > in.size() - pos) {
            reject(name, "runs past the end of the bytes (they are truncated)");
        }
        e = parse_engine(name, std::string(take(name, static_cast<size_t>(n)), static_cast<size_t>(n)));
    }
};

constexpr const char* estimator_names[5] = {"draws_estimator", "older_draws", "older_grads", "newer_draws",
                                            "newer_grads"};

// Every serialised field, in order; Chain is const chain_t when writing.
template <typename Io, typename Chain>
void visit_fields(Io& io, Chain& chain, uint32_t version)
{
    auto& c = chain.config;
    auto& warmup = chain.warmup_state;
    auto& metric = chain.sampler.metric;
    io.field("warmup", c.warmup);
    io.enum_field("metric", c.metric, static_cast<int32_t>(std::size(metric_names)) - 1);
    io.enum_field("adaptation", c.adaptation, static_cast<int32_t>(std::size(adaptation_names)) - 1);
    io.field("target_accept", c.target_accept);
    io.field("max_tree_depth", c.max_tree_depth);
    io.field("max_energy_error", c.max_energy_error);
    io.field("initial_step_size", c.initial_step_size);
    io.field("lower_bounds", c.lower_bounds);
    io.field("upper_bounds", c.upper_bounds);
    io.field("q", chain.point.q);
    io.field("lp", chain.point.lp);
    io.field("grad", chain.point.grad);
    io.engine("engine", chain.engine);
    io.field("iteration", chain.counters.iteration);
    io.field("step_size", chain.sampler.step_size);
    io.field("n_grad_evals", chain.counters.n_grad_evals);
    io.field("inv_metric_diag", metric.inv_diag);
    io.field("inv_metric_dense", metric.inv_dense);
    io.field("inv_metric_chol", metric.inv_chol);
    io.field("lowrank_basis", metric.lowrank_basis);
    io.field("lowrank_eigenvalues", metric.lowrank_eigenvalues);
    io.field("recent_draws", warmup.recent_draws);
    io.field("recent_grads", warmup.recent_grads);
    io.field("recent_count", warmup.recent_count);
    io.field("dual_averaging.mu", warmup.dual_averaging.mu);
    io.field("dual_averaging.h", warmup.dual_averaging.h);
    io.field("dual_averaging.log_epsilon_bar", warmup.dual_averaging.log_epsilon_bar);
    io.field("dual_averaging_count", warmup.dual_averaging_count);
    io.field("init_buffer", warmup.windows.init_buffer);
    io.field("term_buffer", warmup.windows.term_buffer);
    io.field("window_size", warmup.windows.window_size);
    io.field("window_end", warmup.windows.window_end);
    io.field("adapt_metric", warmup.windows.adapt_metric);
    const char* const* name = estimator_names;
    for (auto* e : {&warmup.draws_estimator, &warmup.older_draws, &warmup.older_grads, &warmup.newer_draws,
                    &warmup.newer_grads}) {
        io.field(*name, e->n);
        io.field(*name, e->mean);
        io.field(*name, e->m2_diag);
        io.field(*name, e->m2_dense);
        ++name;
    }
    if (version >= 5) {
        io.field("skipped_metric_updates", warmup.skipped_metric_updates);
    }
}

// --- validation: each check names the field it refuses ---------------------------------------

void check_config(const chain_t& chain, int64_t d)
{
    if (const auto fault = setting_fault(chain.config, d)) {
        reject(fault->field, "breaks the rule \"" + fault->message + "\"");
    }
}

void check_point(const chain_t& chain, int64_t d)
{
    if (d == 0) {
        reject("q", "is empty");
    }
    if (!std::isfinite(chain.point.lp)) {
        reject("lp", "is " + str(chain.point.lp) + "; a chain's point always has a finite log density");
    }
    if (chain.point.grad.size() != d) {
        reject("grad",
               "has " + std::to_string(chain.point.grad.size()) + " entries for " + std::to_string(d) + " coordinates");
    }
    if (!chain.point.grad.allFinite()) {
        reject("grad", "is not finite");
    }
}

void check_counts(const chain_t& chain)
{
    const warmup_state_t& w = chain.warmup_state;
    if (std::isnan(chain.sampler.step_size) || chain.sampler.step_size < 0.0) {
        reject("step_size", "is " + str(chain.sampler.step_size));
    }
    // The start costs one evaluation and every iteration at least one more.
    const counters_t& n = chain.counters;
    if (n.n_grad_evals < n.iteration || n.n_grad_evals - n.iteration < 1) {
        reject("n_grad_evals", "is " + str(n.n_grad_evals) + ", fewer than " + str(n.iteration) +
                                   " iterations and the start need");
    }
    if (w.dual_averaging_count > chain.counters.iteration || w.dual_averaging_count > chain.config.warmup) {
        reject("dual_averaging_count", "is " + str(w.dual_averaging_count) + ", more than the " +
                                           str(chain.counters.iteration) + " iterations done");
    }
    // At most a draw and a window end's estimate per warm-up iteration.
    const uint64_t warmup_done = std::min(chain.counters.iteration, chain.config.warmup);
    if (w.skipped_metric_updates > 2 * warmup_done) {
        reject("skipped_metric_updates", "is " + str(w.skipped_metric_updates) + ", more than " +
                                             str(warmup_done) + " warm-up iterations can skip");
    }
}

// The lowrank kind's correction and its ring of recent draws; other kinds keep them empty.
void check_lowrank(const chain_t& chain, int64_t d)
{
    const metric_t& m = chain.sampler.metric;
    const warmup_state_t& w = chain.warmup_state;
    const Eigen::Index k = m.lowrank_basis.cols();
    if (m.kind != metric_kind_t::lowrank) {
        if (m.lowrank_basis.size() != 0 || m.lowrank_eigenvalues.size() != 0 || w.recent_draws.size() != 0 ||
            w.recent_grads.size() != 0 || w.recent_count != 0) {
            reject("lowrank_basis", "or the recent draws hold values, which only a lowrank metric has");
        }
        return;
    }
    if ((k > 0 && m.lowrank_basis.rows() != d) || m.lowrank_basis.size() != d * k ||
        m.lowrank_eigenvalues.size() != k || !m.lowrank_basis.allFinite() ||
        !(m.lowrank_eigenvalues.array() > 0.0).all() || !m.lowrank_eigenvalues.allFinite()) {
        reject("lowrank_basis", "is not " + std::to_string(d) + " x k with k positive finite eigenvalues");
    }
    const bool ring = w.recent_draws.rows() == d && w.recent_draws.cols() == lowrank_history;
    if (!(ring || w.recent_draws.size() == 0) || w.recent_grads.rows() != w.recent_draws.rows() ||
        w.recent_grads.cols() != w.recent_draws.cols()) {
        reject("recent_draws", "is neither empty nor " + std::to_string(d) + " x " + std::to_string(lowrank_history));
    }
    if (w.recent_count > chain.counters.iteration || (w.recent_count > 0 && !ring)) {
        reject("recent_count", "is " + str(w.recent_count) + " for " + str(chain.counters.iteration) + " iterations");
    }
}

void check_metric(const chain_t& chain, int64_t d)
{
    const metric_t& m = chain.sampler.metric;
    if (m.inv_diag.size() != d) {
        reject("inv_metric_diag", "has " + std::to_string(m.inv_diag.size()) + " entries for " + std::to_string(d) +
                                      " coordinates");
    }
    check_lowrank(chain, d);
    if (m.kind == metric_kind_t::diag || m.kind == metric_kind_t::lowrank) {
        for (int64_t i = 0; i < d; ++i) {
            if (!(m.inv_diag(i) > 0.0) || !std::isfinite(m.inv_diag(i))) {
                reject("inv_metric_diag", "entry " + std::to_string(i) + " is " + str(m.inv_diag(i)) +
                                              ", not positive and finite");
            }
        }
    } else if (!(m.inv_diag.array() == 1.0).all()) {
        reject("inv_metric_diag", "is not all ones, as a unit or dense metric keeps it");
    }
    if (m.kind != metric_kind_t::dense) {
        if (m.inv_dense.size() != 0) {
            reject("inv_metric_dense", "holds a matrix, which only a dense metric has");
        }
        if (m.inv_chol.size() != 0) {
            reject("inv_metric_chol", "holds a matrix, which only a dense metric has");
        }
        return;
    }
    if (m.inv_dense.rows() != d || m.inv_dense.cols() != d) {
        reject("inv_metric_dense", "is not " + std::to_string(d) + " x " + std::to_string(d));
    }
    if (m.inv_chol.rows() != d || m.inv_chol.cols() != d) {
        reject("inv_metric_chol", "is not " + std::to_string(d) + " x " + std::to_string(d));
    }
    if (!m.inv_dense.allFinite()) {
        reject("inv_metric_dense", "is not finite");
    }
    // The estimate is symmetric up to the rounding of its one-pass sums.
    const fp_t scale = m.inv_dense.norm();
    if (!((m.inv_dense - m.inv_dense.transpose()).norm() <= 1e-8 * scale)) {
        reject("inv_metric_dense", "is not symmetric");
    }
    if (Eigen::LLT<Mat_t>(m.inv_dense).info() != Eigen::Success) {
        reject("inv_metric_dense", "is not positive definite");
    }
    const Mat_t& L = m.inv_chol;
    if (!L.allFinite() || !(L.diagonal().array() > 0.0).all() ||
        !L.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0.0)) {
        reject("inv_metric_chol", "is not a lower triangular factor with a positive diagonal");
    }
    if (!((L * L.transpose() - m.inv_dense).norm() <= 1e-8 * scale)) {
        reject("inv_metric_chol", "is not the Cholesky factor of inv_metric_dense");
    }
}

// The schedule fields are those of the warm-up's schedule after the iterations done.
void check_windows(const chain_t& chain)
{
    const uint64_t warmup = chain.config.warmup;
    window_schedule_t want = make_window_schedule(warmup, chain.config.metric != metric_kind_t::unit,
                                                  uses_draws_and_gradients(chain.config));
    const uint64_t done = std::min(chain.counters.iteration, warmup);
    if (want.adapt_metric) {
        const uint64_t last = warmup - want.term_buffer - 1;
        // Windows double, so this runs at most 64 times.
        while (want.window_end < done && want.window_end != last) {
            next_window(want, warmup, want.window_end);
        }
    }
    const window_schedule_t& got = chain.warmup_state.windows;
    if (got.adapt_metric != want.adapt_metric) {
        reject("adapt_metric", "disagrees with the warm-up length and metric");
    }
    const std::pair<const char*, bool> fields[] = {{"init_buffer", got.init_buffer == want.init_buffer},
                                                   {"term_buffer", got.term_buffer == want.term_buffer},
                                                   {"window_size", got.window_size == want.window_size},
                                                   {"window_end", got.window_end == want.window_end}};
    for (const auto& [name, agrees] : fields) {
        if (!agrees) {
            reject(name, "disagrees with the warm-up schedule after " + str(chain.counters.iteration) + " iterations");
        }
    }
}

void check_estimators(const chain_t& chain, int64_t d)
{
    const warmup_state_t& w = chain.warmup_state;
    const welford_t* estimators[5] = {&w.draws_estimator, &w.older_draws, &w.older_grads,
                                      &w.newer_draws, &w.newer_grads};
    const bool dense = chain.config.metric == metric_kind_t::dense;
    for (int k = 0; k < 5; ++k) {
        const welford_t& e = *estimators[k];
        const char* name = estimator_names[k];
        const bool want_dense = k == 0 && dense;  // only the window estimator of a dense chain
        if (e.mean.size() != d) {
            reject(name, "has a mean of " + std::to_string(e.mean.size()) + " entries for " + std::to_string(d) +
                             " coordinates");
        }
        const bool diag_form = e.m2_diag.size() == d && e.m2_dense.size() == 0;
        const bool dense_form = e.m2_diag.size() == 0 && e.m2_dense.rows() == d && e.m2_dense.cols() == d;
        if (want_dense ? !dense_form : !diag_form) {
            reject(name, std::string("is not in the ") + (want_dense ? "dense" : "diagonal") + " form this " +
                             (dense ? "dense" : chain.config.metric == metric_kind_t::diag ? "diag" : "unit") +
                             " chain keeps it in");
        }
        if (!e.mean.allFinite() || !e.m2_diag.allFinite() || !e.m2_dense.allFinite()) {
            reject(name, "is not finite");
        }
        if (e.n > chain.counters.iteration) {
            reject(name, "counts " + str(e.n) + " draws in " + str(chain.counters.iteration) + " iterations");
        }
    }
    const bool by_windows = w.windows.adapt_metric && !uses_draws_and_gradients(chain.config);
    const bool by_draws_and_gradients = w.windows.adapt_metric && uses_draws_and_gradients(chain.config);
    if (!by_windows && w.draws_estimator.n != 0) {
        reject("draws_estimator", "counts draws, but this chain's metric does not adapt by windows");
    }
    if (!by_draws_and_gradients) {
        for (int k = 1; k < 5; ++k) {
            if (estimators[k]->n != 0) {
                reject(estimator_names[k], "counts draws, but this chain does not adapt by draws and gradients");
            }
        }
    }
    if (w.older_grads.n != w.older_draws.n) {
        reject("older_grads", "counts other draws than older_draws");
    }
    if (w.newer_grads.n != w.newer_draws.n) {
        reject("newer_grads", "counts other draws than newer_draws");
    }
    if (w.newer_draws.n > w.older_draws.n) {
        reject("newer_draws", "counts more draws than older_draws, which holds them too");
    }
}

void check_state(const chain_t& chain)
{
    const int64_t d = chain.point.q.size();
    check_point(chain, d);
    check_config(chain, d);
    check_counts(chain);
    check_metric(chain, d);
    check_windows(chain);
    check_estimators(chain, d);
}

}  // namespace

std::string serialize_chain(const chain_t& chain)
{
    writer_t w;
    w.out.append(magic, sizeof(magic));
    w.field("version", format_version);
    visit_fields(w, chain, format_version);
    return w.out;
}

uint64_t state_bytes_bound(const chain_config_t& config, int64_t d)
{
    // Beyond this d a dense state's d x d doubles would not fit in 64 bits of bytes.
    if (d < 0 || d > (int64_t{1} << 28)) {
        return std::numeric_limits<uint64_t>::max();
    }
    const auto n = static_cast<uint64_t>(d);
    const auto vec = [](uint64_t size) { return 8 + 8 * size; };
    const auto mat = [](uint64_t rows, uint64_t cols) { return 16 + 8 * rows * cols; };
    const bool bounded = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;
    const bool dense = config.metric == metric_kind_t::dense;
    const bool lowrank = config.metric == metric_kind_t::lowrank;
    const uint64_t ring = lowrank ? static_cast<uint64_t>(lowrank_history) : 0;
    // The correction's rank is at most that of the ring's draws and gradients together.
    const uint64_t rank = lowrank ? std::min<uint64_t>(n, 2 * ring) : 0;
    // std::mt19937_64's text: its words of at most 20 digits and its position, space-separated.
    const uint64_t engine_text = 8 + rand_engine_t::state_size * 21 + 3;
    const uint64_t estimator = 8 + vec(n) + vec(n) + mat(0, 0);
    return sizeof(magic) + sizeof(format_version)                          //
           + 8 + 4 + 4 + 8 + 4 + 8 + 8 + 2 * vec(bounded ? n : 0)          // config
           + vec(n) + 8 + vec(n) + engine_text                             // point, engine
           + 8 + 8 + 8                                                     // iteration, step size, gradients
           + vec(n) + 2 * mat(dense ? n : 0, dense ? n : 0)                // metric
           + mat(n, rank) + vec(rank) + 2 * mat(n, ring) + 8               // low-rank correction, ring
           + 4 * 8 + 4 * 8 + 1                                             // dual averaging, windows
           + 5 * estimator + (dense ? 8 * n * n : 0)                       // estimators
           + 8;                                                            // skipped metric updates
}

chain_t deserialize_chain(const std::string& bytes)
{
    if (bytes.size() >= sizeof(version_1_tag) && std::memcmp(bytes.data(), version_1_tag, sizeof(version_1_tag)) == 0) {
        refuse_version(1);
    }
    if (bytes.size() < sizeof(magic) || std::memcmp(bytes.data(), magic, sizeof(magic)) != 0) {
        throw std::invalid_argument("These bytes are not a ludra chain state: they do not begin with its magic.");
    }
    reader_t r{bytes, sizeof(magic)};
    uint32_t version = 0;
    r.field("version", version);
    if (version < oldest_readable_version || version > format_version) {
        refuse_version(version);
    }
    chain_t chain;
    visit_fields(r, chain, version);
    if (r.pos != bytes.size()) {
        reject(version >= 5 ? "skipped_metric_updates" : "newer_grads", "is followed by " + std::to_string(bytes.size() - r.pos) +
                                  " more bytes (the bytes run on past the chain)");
    }
    chain.sampler.metric.kind = chain.config.metric;
    check_state(chain);
    if (chain.sampler.metric.kind == metric_kind_t::lowrank) {
        set_lowrank_diagonal(chain.sampler.metric, chain.sampler.metric.inv_diag);
        chain.sampler.metric.lowrank_scratch.resize(chain.sampler.metric.lowrank_basis.cols());
    }
    chain.box = box_of(chain.config, chain.point.q.size());
    allocate_workspace(chain);
    return chain;
}

}  // namespace mcmc::chain
