// Ownership of C handles: one move-only owner, `UniqueValue`, for anything a
// C interface hands out with its own release: a pointer and its release
// function (GObject references, GError, g_free memory, sqlite3 statements,
// libsecret values, …) as `Handle`, a file descriptor as `UniqueFd`
// (unique_fd.h).
//
//   util::Handle<sqlite3_stmt, sqlite3_finalize> statement;
//   util::Handle<GError, g_error_free> error;
//   util::Handle<char, g_free> text(g_strdup("…"));
//
// What it holds is released once, when the owner is reset or destroyed
// while it holds a valid one; an invalid one (null, -1) is never released.
// A Handle's out() hands a `T**` to a C function that fills it in.
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <utility>

namespace util {

// Traits: `Value`, `static Value none()`, `static bool valid(Value)` and
// `static void release(Value)`.
template<typename Traits>
class UniqueValue {
public:
    using Value = typename Traits::Value;

    UniqueValue() = default;
    explicit UniqueValue(Value value) : m_value(value) { }
    ~UniqueValue() { reset(); }

    UniqueValue(UniqueValue&& other) noexcept : m_value(other.release()) { }
    UniqueValue& operator=(UniqueValue&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueValue(const UniqueValue&) = delete;
    UniqueValue& operator=(const UniqueValue&) = delete;

    Value get() const { return m_value; }
    explicit operator bool() const { return Traits::valid(m_value); }

    // Gives the value up without releasing it.
    Value release() { return std::exchange(m_value, Traits::none()); }

    void reset(Value value = Traits::none())
    {
        Value old = std::exchange(m_value, value);
        if (Traits::valid(old))
            Traits::release(old);
    }

protected:
    Value m_value = Traits::none();
};

template<typename T, auto Release>
struct PointerTraits {
    using Value = T*;
    static constexpr T* none() { return nullptr; }
    static constexpr bool valid(T* pointer) { return pointer != nullptr; }
    static void release(T* pointer) { Release(pointer); }
};

template<typename T, auto Release>
class Handle : public UniqueValue<PointerTraits<T, Release>> {
public:
    using UniqueValue<PointerTraits<T, Release>>::UniqueValue;

    T* operator->() const { return this->m_value; }

    // Releases what it holds and lends its slot to a C out-parameter.
    T** out()
    {
        this->reset();
        return &this->m_value;
    }
};

} // namespace util
