/*
 * Keeps either a T (index 0) or an Error (index 1) in one variant. The accessors assert the
 * matching case, so check isSuccess or the bool conversion first.
 */
#pragma once
// Success-or-error result: holds either a value or a platform::Error.

#include <cassert>
#include <utility>
#include <variant>

#include "platform/core/Error.hpp"

namespace platform {

template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(Error error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool isSuccess() const { return storage_.index() == 0; }
  explicit operator bool() const { return isSuccess(); }

  const T& value() const& { assert(isSuccess()); return std::get<0>(storage_); }
  T& value() & { assert(isSuccess()); return std::get<0>(storage_); }
  // On an rvalue result the value is moved out.
  T&& value() && { assert(isSuccess()); return std::get<0>(std::move(storage_)); }
  const Error& error() const { assert(!isSuccess()); return std::get<1>(storage_); }

 private:
  // Index tags choose the alternative explicitly, so no conversion between T and Error can pick
  // the wrong one.
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> i, V&& v) : storage_(i, std::forward<V>(v)) {}
  std::variant<T, Error> storage_;
};

}  // namespace platform
