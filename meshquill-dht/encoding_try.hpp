#pragma once
// Early return of a failed encoding or decoding step, so that a layout reads field by field.
// Both forward the step's error as std::unexpected; use them in functions returning an
// std::expected with the same error type.

#include <expected>
#include <utility>

// Runs `expr` (an std::expected<void, E>) and returns its error when it failed.
#define MESHQUILL_DHT_TRY(expr)                                              \
  do {                                                                       \
    if (auto try_r_ = (expr); !try_r_) {                                     \
      return std::unexpected(std::move(try_r_.error()));                     \
    }                                                                        \
  } while (0)

// Declares `var` as a reference to the value of `expr`, or returns its error.
#define MESHQUILL_DHT_TRY_DECODE(var, expr)                                  \
  auto var##_try_r_ = (expr);                                                \
  if (!var##_try_r_) return std::unexpected(std::move(var##_try_r_.error())); \
  auto& var = *var##_try_r_
