/*
 * Checks only that mcmc/rwmh.hpp compiles and the test program runs.
 */
#include <gtest/gtest.h>
#include "mcmc/rwmh.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
