// Ownership of C handles: one move-only owner for any pointer that a C
// library hands out with its own release function (GObject references,
// GError, g_free memory, sqlite3 statements, libsecret values, …).
//
//   util::Handle<sqlite3_stmt, sqlite3_finalize> statement;
//   util::Handle<GError, g_error_free> error;
//   util::Handle<char, g_free> text(g_strdup("…"));
//
// The release function is called once, with the pointer, when the owner
// is reset or destroyed while it holds one. A null pointer is never
// released. out() hands a `T**` to a C function that fills it in.
//
// Thread-safety: a plain value; one thread at a time.
#pragma once

#include <utility>

namespace util {

template<typename T, auto Release>
class Handle {
public:
    Handle() = default;
    explicit Handle(T* pointer) : m_pointer(pointer) { }
    ~Handle() { reset(); }

    Handle(Handle&& other) noexcept : m_pointer(other.release()) { }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }

    // Gives the pointer up without releasing it.
    T* release() { return std::exchange(m_pointer, nullptr); }

    void reset(T* pointer = nullptr)
    {
        T* old = std::exchange(m_pointer, pointer);
        if (old)
            Release(old);
    }

    // Releases what it holds and lends its slot to a C out-parameter.
    T** out()
    {
        reset();
        return &m_pointer;
    }

private:
    T* m_pointer = nullptr;
};

} // namespace util
