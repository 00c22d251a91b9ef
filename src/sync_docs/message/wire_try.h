// Early return of a reader's error: binds `name` to the value of an expected, or returns its
// error as the caller's unexpected. For the readers of this folder's .cc files only.
#pragma once

#define ZELTO_WIRE_TRY(name, expr)                                      \
  auto name##_result = (expr);                                          \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)
