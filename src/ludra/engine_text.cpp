/*
 * Writes the random engine's state through its stream operator and reads it back in two passes.
 * The reading side first scans the whole text by hand, checking characters, word size, count and
 * position. Only text that passes reaches the engine's own extraction, so a rejected one ends in
 * std::invalid_argument before any engine is built.
 */
#include "ludra/engine_text.hpp"

#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace ludra {

std::string engine_text(const mcmc::rand_engine_t& engine)
{
    std::ostringstream stream;
    stream << engine;
    return stream.str();
}

mcmc::rand_engine_t parse_engine_text(const std::string& text)
{
    constexpr size_t n_words = mcmc::rand_engine_t::state_size;
    constexpr unsigned long long max_position = n_words;

    size_t n_read = 0;
    size_t pos = 0;
    unsigned long long value = 0;
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

    while (true) {
        while (pos < text.size() && is_space(text[pos])) {
            ++pos;
        }
        if (pos == text.size()) {
            break;
        }
        if (!is_digit(text[pos])) {
            throw std::invalid_argument("Engine state text must hold only unsigned decimal integers; found '"
                                        + std::string(1, text[pos]) + "'.");
        }
        // Reset for each integer but not after the loop, so the last one read, the position, is
        // still here for the check below.
        value = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            const auto digit = static_cast<unsigned long long>(text[pos] - '0');
            // Tested before multiplying, since unsigned overflow would wrap unnoticed: after
            // 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, while a 6 is refused.
            if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
                throw std::invalid_argument("Engine state text holds a word above 2^64 - 1.");
            }
            value = value * 10 + digit;
            ++pos;
        }
        if (pos < text.size() && !is_space(text[pos])) {
            throw std::invalid_argument("Engine state text must hold only unsigned decimal integers; found '"
                                        + std::string(1, text[pos]) + "'.");
        }
        ++n_read;
    }
    // Checked before the position, because the last integer is the position only when the count is
    // right.
    if (n_read != n_words + 1) {
        std::ostringstream msg;
        msg << "Engine state text must hold " << n_words + 1 << " integers, but holds " << n_read << ".";
        throw std::invalid_argument(msg.str());
    }
    if (value > max_position) {
        std::ostringstream msg;
        msg << "Engine state position " << value << " lies above " << max_position << ".";
        throw std::invalid_argument(msg.str());
    }

    mcmc::rand_engine_t engine;
    std::istringstream stream(text);
    stream >> engine;
    return engine;
}

}  // namespace ludra
