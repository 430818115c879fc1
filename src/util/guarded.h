// State that can be reached only under its lock, and what happens after an
// exception escaped while the lock was held (the state may be half
// changed; this is what "poisoned" means here):
//   OnPoison::Refuse  — every later lock() fails with Poisoned, which the
//                       caller maps to its own documented message;
//   OnPoison::Recover — later lock()s go on, each logging the line given
//                       at construction at error level.
// The mark is never cleared.
//
//   util::Guarded<std::vector<std::string>, util::OnPoison::Refuse> m_labels;
//   auto labels = m_labels.lock();
//   if (!labels)
//       return util::fail(util::Error::internal("… poisoned"));
//   (*labels)->push_back(label);
//
// Thread-safety: any thread. An Access holds the lock until it ends; with
// a Lock that allows it (CrossThreadLock) it may end on another thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "util/log.h"

namespace util {

enum class OnPoison { Refuse, Recover };

// The failure of lock() on a poisoned Refuse-policy state.
struct Poisoned { };

// The log line of the Recover policy; both views must outlive the state.
struct RecoveryLog {
    std::string_view target;
    std::string_view line;
};

template<typename T, OnPoison Policy, typename Lock = std::mutex>
class Guarded {
public:
    template<typename... Args>
        requires(Policy == OnPoison::Refuse)
    explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }

    template<typename... Args>
        requires(Policy == OnPoison::Recover)
    explicit Guarded(RecoveryLog log, Args&&... args) : m_log(log), m_value(std::forward<Args>(args)...)
    {
    }

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The state with the lock held; an exception that ends the Access's
    // scope by unwinding poisons the state.
    class Access {
    public:
        Access(Access&& other) noexcept
            : m_owner(other.m_owner)
            , m_lock(std::move(other.m_lock))
            , m_exceptions(std::uncaught_exceptions())
        {
        }
        Access& operator=(Access&&) = delete;
        ~Access()
        {
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned = true;
        }

        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Access(Guarded& owner)
            : m_owner(&owner)
            , m_lock(owner.m_lock)
            , m_exceptions(std::uncaught_exceptions())
        {
        }
        Guarded* m_owner;
        std::unique_lock<Lock> m_lock;
        int m_exceptions;
    };

    // Refuse: the state, or Poisoned.
    tl::expected<Access, Poisoned> lock()
        requires(Policy == OnPoison::Refuse)
    {
        Access access(*this);
        if (m_poisoned)
            return tl::unexpected(Poisoned {});
        return access;
    }

    // Recover: the state, after logging the recovery line when poisoned.
    Access lock()
        requires(Policy == OnPoison::Recover)
    {
        Access access(*this);
        if (m_poisoned)
            log::error(m_log.target, m_log.line);
        return access;
    }

    bool poisoned() const { return m_poisoned.load(); }

private:
    [[no_unique_address]] std::conditional_t<Policy == OnPoison::Recover, RecoveryLog, std::monostate> m_log;
    Lock m_lock;
    std::atomic<bool> m_poisoned {false};
    T m_value; // guarded by m_lock
};

} // namespace util
