// Every engine header in one translation unit, so that two types or functions sharing one name
// fail the build here (as the exact NUTS's and the production chain's workspaces once did,
// silently, in separate units). The test below keeps the list complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mcmc/exact/automala.hpp"
#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/chain.hpp"
#include "mcmc/chain/config.hpp"
#include "mcmc/chain/lanes.hpp"
#include "mcmc/chain/leapfrog.hpp"
#include "mcmc/chain/metric.hpp"
#include "mcmc/chain/metric_estimate.hpp"
#include "mcmc/chain/state.hpp"
#include "mcmc/chain/step_size.hpp"
#include "mcmc/chain/trajectory.hpp"
#include "mcmc/chain/u_turn.hpp"
#include "mcmc/chain/warmup.hpp"
#include "mcmc/chain/welford.hpp"
#include "mcmc/chain/window_schedule.hpp"
#include "mcmc/exact/chain_step.hpp"
#include "mcmc/diagnostics/convergence.hpp"
#include "mcmc/diagnostics/ess.hpp"
#include "mcmc/diagnostics/rank_normal.hpp"
#include "mcmc/dual_averaging.hpp"
#include "mcmc/exact/hamiltonian.hpp"
#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/kept_draws.hpp"
#include "mcmc/exact/mala.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"
#include "misc/box_constraints.hpp"
#include "misc/determine_bounds_type.hpp"
#include "misc/draw_counts.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/linear_map.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/mcmc_structs.hpp"
#include "misc/precond.hpp"
#include "misc/transform_vals.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"
#include "ludra_chains/chain_threads.hpp"

namespace {

// Compares the headers on disk with this source file's own text, both read at run time, so a
// header added to a scanned folder fails the test until its include line is written above. The
// order of the includes plays no part.
TEST(AllHeaders, EveryEngineHeaderIsIncludedAbove)
{
    namespace fs = std::filesystem;
    const fs::path src = fs::path(LUDRA_SOURCE_DIR) / "src";
    // If this file can't be opened, the text stays empty and every header found counts as missing,
    // so a wrong path fails the test instead of passing it.
    std::ifstream self(fs::path(LUDRA_SOURCE_DIR) / "tests" / "engine" / "test_all_headers.cpp");
    std::stringstream text;
    text << self.rdbuf();
    std::vector<std::string> missing;
    // Only these three folders are scanned; a header elsewhere, such as
    // ludra_chains/chain_threads.hpp, has to be kept in the list by hand.
    for (const char* folder : {"misc", "stats", "mcmc"}) {
        // The iterator throws when a folder does not exist, so renaming one can't silently drop
        // its headers from the check.
        for (const auto& entry : fs::recursive_directory_iterator(src / folder)) {
            if (entry.path().extension() != ".hpp") {
                continue;
            }
            // Builds the exact line expected above: src/mcmc/chain/chain.hpp gives #include
            // "mcmc/chain/chain.hpp". generic_string keeps forward slashes on every platform, and
            // a different spelling or spacing would not match.
            const std::string include = "#include \"" + entry.path().lexically_relative(src).generic_string() + "\"";
            if (text.str().find(include) == std::string::npos) {
                missing.push_back(include);
            }
        }
    }
    // One line per header, so a single failing run names them all, ready to paste.
    std::string list;
    for (const std::string& line : missing) {
        list += "\n" + line;
    }
    EXPECT_TRUE(missing.empty()) << "add to tests/engine/test_all_headers.cpp:" << list;
}

}  // namespace
