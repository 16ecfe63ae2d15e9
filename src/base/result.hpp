#pragma once
// A value or an error: the return type of every body that can fail. The error
// is a text (Error) unless a caller needs more, as the HTTP client's
// RequestError does.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavrine {

struct Error {
  std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The text of an Error; any other error as it is.
  const std::string& error() const
    requires std::is_same_v<E, Error>
  {
    return std::get<1>(v_).text;
  }
  const E& error() const
    requires(!std::is_same_v<E, Error>)
  {
    return std::get<1>(v_);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  Result(E e) : err_(std::move(e)) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  // Empty when there is none.
  const std::string& error() const
    requires std::is_same_v<E, Error>
  {
    static const std::string kNone;
    return err_ ? err_->text : kNone;
  }
  const E& error() const
    requires(!std::is_same_v<E, Error>)
  {
    return *err_;
  }

 private:
  std::optional<E> err_;
};

}  // namespace tavrine
