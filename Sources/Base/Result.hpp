#pragma once

#include <optional>
#include <ostream>
#include <utility>
#include <variant>

#include "Error.hpp"

namespace roomtrace {

// The value of an operation that can fail, or the Error saying why it did not give one. `value()` and
// `error()` may be called only on the side `ok()` names (the other side throws std::bad_variant_access).
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(state_); }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    std::variant<T, Error> state_;
};

// An operation that gives nothing but may fail; a default-made one succeeded.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const { return error_.value(); }

    friend bool operator==(const Result&, const Result&) = default;
    // "ok", or the error, as failed test assertions show it.
    friend std::ostream& operator<<(std::ostream& out, const Result& result) {
        if (result.ok()) return out << "ok";
        return out << result.error();
    }

  private:
    std::optional<Error> error_;
};

}  // namespace roomtrace
