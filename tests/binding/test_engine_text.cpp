// The engine's text form, the stored part of every pickled sampler object: its format, the
// round trip, and the texts the parser refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ludra/engine_text.hpp"

namespace {

// Splits at every single space, so "a  b" gives "a", "" and "b". The format test relies on those
// empty words to notice doubled, leading or trailing spaces.
std::vector<std::string> split_on_space(const std::string& text)
{
    std::vector<std::string> words;
    std::string::size_type begin = 0;
    while (true) {
        const auto end = text.find(' ', begin);
        // On the last word end is npos, and the huge count makes substr take the rest. After a
        // trailing space begin equals the text size, for which substr returns an empty word rather
        // than throwing.
        words.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) {
            return words;
        }
        begin = end + 1;
    }
}

std::string join(const std::vector<std::string>& words, const std::string& sep)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        out += (i ? sep : "") + words[i];
    }
    return out;
}

TEST(EngineText, FormatOfFreshlySeededEngine)
{
    const std::string text = ludra::engine_text(mcmc::rand_engine_t(42));
    const auto words = split_on_space(text);
    // The text holds the 312 state words of the 64-bit Mersenne Twister followed by its position
    // in them.
    ASSERT_EQ(words.size(), 313u);
    for (const auto& w : words) {
        ASSERT_FALSE(w.empty()) << "double space or edge whitespace";
        EXPECT_EQ(w.find_first_not_of("0123456789"), std::string::npos) << w;
        // No leading zeros are allowed, except that zero itself is written "0".
        EXPECT_TRUE(w == "0" || w[0] != '0') << w;
    }
    // Seeding stores the seed as word 0 and derives word 1 from it; the position is 312.
    EXPECT_EQ(words[0], "42");
    // The seeding recurrence multiplies the previous word, xored with its own top two bits, and
    // adds the index. For 42 the shift gives 0, leaving the multiplier times 42 plus 1, and
    // unsigned overflow supplies the reduction modulo 2^64.
    const std::uint64_t word1 = 6364136223846793005ULL * (42ULL ^ (42ULL >> 62)) + 1ULL;
    EXPECT_EQ(words[1], std::to_string(word1));
    EXPECT_EQ(words[312], "312");

    // A first draw regenerates the buffer and leaves the position at 1.
    mcmc::rand_engine_t engine(42);
    // At position 312 the buffer is used up, so this call refills it and takes element 0.
    engine();
    EXPECT_EQ(split_on_space(ludra::engine_text(engine)).back(), "1");
}

TEST(EngineText, RoundTripContinuesStreamWithAnyWhitespace)
{
    mcmc::rand_engine_t engine(7);
    // The first draw refills the buffer and so does draw 313, which leaves the position at 500 -
    // 312 = 188.
    engine.discard(500);  // mid-buffer position
    const auto words = split_on_space(ludra::engine_text(engine));
    for (const std::string sep : {" ", "\n", "\t", "  \r\n", "\v\f "}) {
        SCOPED_TRACE(testing::Message() << "separator of " << sep.size() << " chars");
        mcmc::rand_engine_t restored = ludra::parse_engine_text("\n " + join(words, sep) + " \t\n");
        EXPECT_TRUE(restored == engine);
        // A copy is drawn from, so that engine keeps its state for the next separator.
        mcmc::rand_engine_t original = engine;
        // From position 188 there are 124 outputs left, so 1000 draws cross three refills (at
        // draws 125, 437 and 749) and check the restored words as well as the position.
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(restored(), original()) << "output " << i;
        }
    }
}

TEST(EngineText, AcceptsBoundaryValuesAsTheStandardExtractionReadsThem)
{
    auto words = split_on_space(ludra::engine_text(mcmc::rand_engine_t(3)));
    words[5] = "18446744073709551615";  // 2^64 - 1
    // These are the two ends of the position's range: at 0 the whole buffer is still to be read,
    // at 312 the next draw must refill it.
    for (const char* position : {"0", "312"}) {
        SCOPED_TRACE(position);
        words[312] = position;
        const std::string text = join(words, " ");
        // The standard library's own extraction of the same text serves as the reference.
        std::mt19937_64 expected;
        std::istringstream in(text);
        in >> expected;
        ASSERT_FALSE(in.fail());
        mcmc::rand_engine_t parsed;
        ASSERT_NO_THROW(parsed = ludra::parse_engine_text(text));
        EXPECT_TRUE(parsed == expected);
        EXPECT_EQ(parsed(), expected());
    }
}

TEST(EngineText, RejectsMalformedText)
{
    const auto good = split_on_space(ludra::engine_text(mcmc::rand_engine_t(11)));
    struct bad_case {
        const char* name;
        // The text is built only when the loop calls this, so the lambdas may capture good and
        // with by reference, as both outlive the loop.
        std::function<std::string()> text;
    };
    // Works on a copy of the valid words, so one case's damage does not reach the next.
    const auto with = [&](size_t index, const std::string& word) {
        auto w = good;
        w[index] = word;
        return join(w, " ");
    };
    // Several cases sit one step past what is accepted: 2^64 after 2^64 - 1, position 313 after
    // 312, and 312 or 314 integers around the required 313.
    const bad_case cases[] = {
        // The standard extraction would silently read "-1" as 2^64 - 1.
        {"minus sign", [&] { return with(0, "-1"); }},
        {"plus sign", [&] { return with(0, "+1"); }},
        {"word of 2^64", [&] { return with(4, "18446744073709551616"); }},
        {"word far above 2^64", [&] { return with(4, "99999999999999999999999"); }},
        {"position 313", [&] { return with(312, "313"); }},
        {"position of 2^64", [&] { return with(312, "18446744073709551616"); }},
        {"312 integers", [&] { return join({good.begin(), good.end() - 1}, " "); }},
        {"314 integers", [&] { return join(good, " ") + " 5"; }},
        {"empty", [] { return std::string(); }},
        {"only whitespace", [] { return std::string(" \n\t "); }},
        {"letter inside a word", [&] { return with(8, "12a4"); }},
        {"decimal point", [&] { return with(8, "1.5"); }},
        {"hexadecimal", [&] { return with(8, "0x1F"); }},
        {"comma separators", [&] { return join(good, ","); }},
        {"trailing junk", [&] { return join(good, " ") + "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ludra::parse_engine_text(c.text()), std::invalid_argument);
    }
}

}  // namespace
