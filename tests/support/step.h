#pragma once
// A driver step of a window walk that must succeed, or the walk stops with its error.
#include <gtest/gtest.h>

#define STEP(expr)                                                          \
    do {                                                                    \
        auto step_result_ = (expr);                                         \
        ASSERT_TRUE(step_result_) << #expr << ": " << step_result_.error(); \
    } while (0)
