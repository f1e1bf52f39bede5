// A value-or-error result for the core, where failures are values, not exceptions.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tessul {

template <class E>
struct failure {
    E error;
};

template <class E>
failure(E) -> failure<E>;

// result<T, E> holds either a T or an E. It converts implicitly from a T and from
// failure<E>, so functions return `value` or `failure{err}`.
template <class T, class E>
class result {
public:
    template <class U>
        requires std::is_constructible_v<T, U&&>
    result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
    template <class F>
    result(failure<F> f) : state_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

}  // namespace tessul
