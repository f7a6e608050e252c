// Result<T, E>: a value or an error, for operations that fail with a readable reason.
//
//   Result<int> parse(std::string_view s);            // error type defaults to std::string
//   if (auto r = parse("12"); r) use(*r); else log(r.error());
//   return Err("bad input: " + what);                  // converts to any Result<T, std::string>
//   Status (= Result<void>) for operations with no value: return ok();
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlecast_base {

template <class E = std::string>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
Err(const char*)->Err<std::string>;
Err(std::string)->Err<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  // An error type that cannot be mistaken for the value (such as CameraError) converts directly.
  template <class F = E, class = std::enable_if_t<!std::is_convertible_v<F, T> &&
                                                  !std::is_same_v<F, std::string>>>
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  // By value, so that `for (auto& x : f().value())` does not refer into a destroyed temporary.
  T value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` when this holds an error.
  T value_or(T fallback) const& { return has_value() ? std::get<0>(v_) : std::move(fallback); }
  T value_or(T fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : std::move(fallback);
  }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  // Holds the error `e`. Only for error types other than text (EXPECT_EQ(r, MediaError::x)).
  friend bool operator==(const Result& r, const E& e) requires(!std::is_same_v<E, std::string>) {
    return !r.has_value() && r.error() == e;
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : err_(E(std::move(e.error))) {}
  template <class F = E, class = std::enable_if_t<!std::is_same_v<F, std::string>>>
  Result(E e) : err_(std::move(e)) {}

  bool has_value() const { return !err_.has_value(); }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const& {
    assert(err_);
    return *err_;
  }
  E&& error() && {
    assert(err_);
    return std::move(*err_);
  }

  friend bool operator==(const Result& r, const E& e) requires(!std::is_same_v<E, std::string>) {
    return !r.has_value() && r.error() == e;
  }

 private:
  std::optional<E> err_;
};

// Xlib defines Status as a macro; the name stays ours inside this header whatever came before.
#pragma push_macro("Status")
#undef Status
using Status = Result<void>;
inline Status ok() { return {}; }
#pragma pop_macro("Status")

}  // namespace brindlecast_base
