// The random engine's state as text: the stored form inside every pickled sampler object.
#pragma once

#include <string>

#include "misc/mcmc_structs.hpp"

namespace ludra {

// The engine's state as the standard stream form: 312 words then the position, single spaces.
std::string engine_text(const mcmc::rand_engine_t& engine);

// Reads engine_text's format (any whitespace between the 313 unsigned decimal integers).
// std::invalid_argument for anything else: a sign, a word above 2^64 - 1, a position above
// 312, a wrong count or stray characters.
mcmc::rand_engine_t parse_engine_text(const std::string& text);

}  // namespace ludra
