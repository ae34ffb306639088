#pragma once
// The one error value of the program, and Result<T> for operations that can fail.
// An Error carries a human-readable message; nothing else is needed by any caller.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tandrel {

struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
// Taking the value of a failed result (or the error of a successful one) is a fault in the caller:
// stop there, saying what failed, instead of reading memory that holds no such thing.
[[noreturn]] inline void result_misuse(const char* what, const std::string& message) noexcept {
    std::fprintf(stderr, "%s%s\n", what, message.c_str());
    std::fflush(stderr);
    std::abort();
}
} // namespace detail

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return *checked_value(); }
    const T& value() const& { return *checked_value(); }
    T&& value() && { return std::move(*checked_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return checked_value(); }
    const T* operator->() const { return checked_value(); }

    const Error& error() const& { return *checked_error(); }
    Error&& error() && { return std::move(*checked_error()); }

private:
    T* checked_value() {
        if (auto* e = std::get_if<1>(&v_))
            detail::result_misuse("Result::value() on an error: ", e->message);
        return std::get_if<0>(&v_);
    }
    const T* checked_value() const { return const_cast<Result*>(this)->checked_value(); }
    Error* checked_error() {
        if (ok())
            detail::result_misuse("Result::error() on a value", "");
        return std::get_if<1>(&v_);
    }
    const Error* checked_error() const { return const_cast<Result*>(this)->checked_error(); }

    std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

private:
    Error err_;
    bool failed_ = false;
};

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

} // namespace tandrel
