#pragma once
// Fatal assertions for coroutine bodies (gtest's ASSERT_* use `return`, which a coroutine cannot).

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    const bool co_ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(co_ok_) << #cond;        \
    if (!co_ok_) co_return;              \
  } while (0)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!static_cast<bool>(cond))

#define CO_ASSERT_EQ(a, b)            \
  do {                                \
    const bool co_eq_ = ((a) == (b)); \
    EXPECT_EQ(a, b);                  \
    if (!co_eq_) co_return;           \
  } while (0)
