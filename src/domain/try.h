// Early return on failure for expected-returning code.
#pragma once

#include <utility>

#include <tl/expected.hpp>

// Evaluates an expected; on failure returns its error from the calling function.
#define QUENDREL_TRY(expr)                                                   \
  do {                                                                       \
    auto&& quendrel_try_result = (expr);                                     \
    if (!quendrel_try_result) return tl::unexpected(std::move(quendrel_try_result.error())); \
  } while (0)

// Evaluates an expected; on success moves its value into `target`.
#define QUENDREL_TRY_ASSIGN(target, expr)                                    \
  do {                                                                       \
    auto&& quendrel_try_result = (expr);                                     \
    if (!quendrel_try_result) return tl::unexpected(std::move(quendrel_try_result.error())); \
    (target) = std::move(*quendrel_try_result);                              \
  } while (0)
