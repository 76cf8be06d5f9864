/*
 * A Result<T> is a variant whose index 0 holds the value and index 1 the Err. Its implicit
 * constructors let a function return either a T or err(text), and callers test ok() or the bool
 * conversion before reading value() or error().
 */
#pragma once
// Errors as values at module edges: a Result holds a value or an error text.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorlane {

struct Err {
  std::string message;
};

inline Err err(std::string message) { return Err{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Each accessor asserts the matching state, so reading the wrong side stops a debug build.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).message;
  }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-built Status is success, and only an Err makes it fail; [[nodiscard]] warns when one
  // is ignored.
  Result() = default;
  Result(Err e) : error_(std::move(e.message)), failed_(true) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quorlane
