// Exact byte serialisation of a production NUTS chain: a tag with a version, then every field
// but the scratch workspace in a fixed order, numbers as their raw bytes, the engine as the
// standard library's text form of its state.
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/chain.hpp"

namespace mcmc::chain {

namespace {

constexpr char serial_tag[8] = {'L', 'U', 'D', 'N', 'U', 'T', 'S', '1'};

[[noreturn]] void corrupt(const char* what)
{
    throw std::invalid_argument(std::string("The chain bytes ") + what + ": they are truncated or corrupt.");
}

struct writer_t {
    std::string out;

    template <typename T>
    void field(const T& v)
    {
        static_assert(std::is_arithmetic_v<T>);
        out.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void field(const bool& v) { field(static_cast<uint8_t>(v)); }
    void field(const ColVec_t& v)
    {
        field(static_cast<int64_t>(v.size()));
        out.append(reinterpret_cast<const char*>(v.data()), sizeof(fp_t) * static_cast<size_t>(v.size()));
    }
    void field(const Mat_t& m)
    {
        field(static_cast<int64_t>(m.rows()));
        field(static_cast<int64_t>(m.cols()));
        out.append(reinterpret_cast<const char*>(m.data()), sizeof(fp_t) * static_cast<size_t>(m.size()));
    }
    template <typename E>
    void enum_field(const E& v, int32_t)
    {
        field(static_cast<int32_t>(v));
    }
    void engine(const rand_engine_t& e)
    {
        std::ostringstream text;
        text << e;
        const std::string s = text.str();
        field(static_cast<uint64_t>(s.size()));
        out.append(s);
    }
};

struct reader_t {
    const std::string& in;
    size_t pos = 0;

    const char* take(size_t n)
    {
        if (n > in.size() - pos) {
            corrupt("end early");
        }
        const char* at = in.data() + pos;
        pos += n;
        return at;
    }
    template <typename T>
    void field(T& v)
    {
        static_assert(std::is_arithmetic_v<T>);
        std::memcpy(&v, take(sizeof(T)), sizeof(T));
    }
    void field(bool& v)
    {
        uint8_t b = 0;
        field(b);
        v = b != 0;
    }
    // An empty vector's data() may be null, which memcpy must never receive.
    void copy_from_input(fp_t* dest, size_t bytes)
    {
        const char* src = take(bytes);
        if (bytes > 0) {
            std::memcpy(dest, src, bytes);
        }
    }
    int64_t size()
    {
        int64_t n = 0;
        field(n);
        if (n < 0 || static_cast<uint64_t>(n) > in.size() - pos) {
            corrupt("hold an impossible size");
        }
        return n;
    }
    void field(ColVec_t& v)
    {
        v.resize(size());
        copy_from_input(v.data(), sizeof(fp_t) * static_cast<size_t>(v.size()));
    }
    void field(Mat_t& m)
    {
        const int64_t rows = size();
        const int64_t cols = size();
        if (rows > 0 && cols > static_cast<int64_t>(in.size() - pos) / rows) {
            corrupt("hold an impossible size");
        }
        m.resize(rows, cols);
        copy_from_input(m.data(), sizeof(fp_t) * static_cast<size_t>(m.size()));
    }
    template <typename E>
    void enum_field(E& v, int32_t max_value)
    {
        int32_t raw = 0;
        field(raw);
        if (raw < 0 || raw > max_value) {
            corrupt("hold an unknown metric or adaptation");
        }
        v = static_cast<E>(raw);
    }
    void engine(rand_engine_t& e)
    {
        uint64_t n = 0;
        field(n);
        std::istringstream text(std::string(take(static_cast<size_t>(n)), static_cast<size_t>(n)));
        text >> e;
        if (!text) {
            corrupt("hold a damaged random-engine state");
        }
    }
};

// Every serialised field, in order; Chain is const chain_t when writing.
template <typename Io, typename Chain>
void visit_fields(Io& io, Chain& chain)
{
    auto& c = chain.config;
    io.field(c.warmup);
    io.enum_field(c.metric, 2);
    io.enum_field(c.adaptation, 1);
    io.field(c.target_accept);
    io.field(c.max_tree_depth);
    io.field(c.max_energy_error);
    io.field(c.initial_step_size);
    io.field(c.lower_bounds);
    io.field(c.upper_bounds);
    io.field(chain.q);
    io.field(chain.lp);
    io.field(chain.grad);
    io.engine(chain.engine);
    io.field(chain.iteration);
    io.field(chain.step_size);
    io.field(chain.n_grad_evals);
    io.field(chain.metric.inv_diag);
    io.field(chain.metric.inv_dense);
    io.field(chain.metric.inv_chol);
    io.field(chain.dual_averaging.mu);
    io.field(chain.dual_averaging.h);
    io.field(chain.dual_averaging.log_epsilon_bar);
    io.field(chain.dual_averaging_count);
    io.field(chain.windows.init_buffer);
    io.field(chain.windows.term_buffer);
    io.field(chain.windows.window_size);
    io.field(chain.windows.window_end);
    io.field(chain.windows.adapt_metric);
    for (auto* e : {&chain.draws_estimator, &chain.older_draws, &chain.older_grads, &chain.newer_draws,
                    &chain.newer_grads}) {
        io.field(e->n);
        io.field(e->mean);
        io.field(e->m2_diag);
        io.field(e->m2_dense);
    }
}

}  // namespace

std::string serialize_chain(const chain_t& chain)
{
    writer_t w;
    w.out.append(serial_tag, sizeof(serial_tag));
    visit_fields(w, chain);
    return w.out;
}

chain_t deserialize_chain(const std::string& bytes)
{
    if (bytes.size() < sizeof(serial_tag) || std::memcmp(bytes.data(), serial_tag, sizeof(serial_tag)) != 0) {
        throw std::invalid_argument("These bytes are not a serialised NUTS chain (wrong tag or version).");
    }
    reader_t r{bytes, sizeof(serial_tag)};
    chain_t chain;
    visit_fields(r, chain);
    const chain_config_t& c = chain.config;
    if (r.pos != bytes.size()) {
        throw std::invalid_argument("The chain bytes run on past the chain: they are corrupt.");
    }
    const int64_t d = chain.q.size();
    const bool bounded = c.lower_bounds.size() > 0 || c.upper_bounds.size() > 0;
    if (d == 0 || chain.grad.size() != d || chain.metric.inv_diag.size() != d ||
        (bounded && (c.lower_bounds.size() != d || c.upper_bounds.size() != d)) ||
        (c.metric == metric_kind_t::dense && (chain.metric.inv_chol.rows() != d || chain.metric.inv_chol.cols() != d ||
                                              chain.metric.inv_dense.rows() != d || chain.metric.inv_dense.cols() != d))) {
        throw std::invalid_argument("The chain bytes hold inconsistent sizes: they are corrupt.");
    }
    for (const welford_t* e : {&chain.draws_estimator, &chain.older_draws, &chain.older_grads, &chain.newer_draws,
                               &chain.newer_grads}) {
        const bool diag_form = e->m2_diag.size() == d && e->m2_dense.size() == 0;
        const bool dense_form = e->m2_diag.size() == 0 && e->m2_dense.rows() == d && e->m2_dense.cols() == d;
        if (e->mean.size() != d || !(diag_form || dense_form)) {
            throw std::invalid_argument("The chain bytes hold inconsistent sizes: they are corrupt.");
        }
    }
    if (c.max_tree_depth < 1 || c.max_tree_depth > 30) {
        throw std::invalid_argument("The chain bytes hold an impossible max_tree_depth: they are corrupt.");
    }
    chain.metric.kind = c.metric;
    chain.box = box_of(c, d);
    allocate_workspace(chain);
    return chain;
}

}  // namespace mcmc::chain
