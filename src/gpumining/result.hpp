#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tazmer {

// Either a value or the display text of what went wrong.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string error) { return Result(std::nullopt, std::move(error)); }

    explicit operator bool() const { return value_.has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    const std::string& error() const { return error_; }

  private:
    Result(std::nullopt_t, std::string error) : error_(std::move(error)) {}

    std::optional<T> value_;
    std::string error_;
};

}  // namespace tazmer
