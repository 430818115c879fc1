// A move-only std::function (std::move_only_function is C++23): it can
// hold a callable that owns something move-only, such as a deferred answer
// or a lock guard.
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace util {

template<typename Signature>
class UniqueFunction;

template<typename R, typename... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) { }

    template<typename F>
        requires(!std::same_as<std::decay_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& fn) : m_callable(std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(fn)))
    {
    }

    R operator()(Args... args) { return m_callable->call(std::forward<Args>(args)...); }
    explicit operator bool() const { return m_callable != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template<typename F>
    struct Callable final : Base {
        explicit Callable(F&& f) : fn(std::move(f)) { }
        explicit Callable(const F& f) : fn(f) { }
        R call(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };

    std::unique_ptr<Base> m_callable;
};

} // namespace util
