// An in-memory credential store for tests, with scripted failures.
//
// A scripted fault fires once, on the first call of its operation (and
// key, when one is named) after it was scripted; faults fire in the order
// they were scripted. A write or delete fault may first make its change,
// as a real store whose read-back failed would have.
//
// A closed gate holds every call (persistence included) until it opens, as
// a keyring that waits for an unlock prompt or a stuck D-Bus call would.
//
// Thread-safety: safe from any thread; one mutex guards the entries and
// the script, another the gate. It also counts calls that overlap, so tests can show that
// the vault never lets two reach the store at once.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "auth/credential_backend.h"
#include "util/mutex.h"

namespace auth {

class MemoryCredentialStore final : public CredentialBackend {
public:
    enum class Op { Read, Write, Delete };

    struct Fault {
        Op op = Op::Write;
        std::string key; // empty: any key
        AuthVaultErrorCode code = AuthVaultErrorCode::WriteFailed;
        std::string message = "scripted failure";
        // Write and delete: the change is made, then the failure reported.
        bool after_change = false;
        // Read: instead of failing, answer this (none: absent).
        std::optional<std::optional<std::string>> answer;
    };

    // A read of `key` that answers `answer` (none: absent) instead of failing.
    static Fault read_answers(std::string key, std::optional<std::string> answer)
    {
        Fault fault;
        fault.op = Op::Read;
        fault.key = std::move(key);
        fault.answer.emplace(std::move(answer));
        return fault;
    }

    void script(Fault fault);

    // Direct access to the entries, bypassing the script.
    void put(const std::string& service, const std::string& key, std::string text);
    std::optional<std::string> get(const std::string& service, const std::string& key) const;
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

    void set_persistence(Persistence persistence);

    // Calls of `op` so far, and whether any two calls ever overlapped.
    int calls(Op op) const;
    bool saw_overlap() const { return m_overlap.load(); }
    // Scripted faults not fired yet.
    std::size_t pending_faults() const;

    // Calls from now on wait at the gate until it opens.
    void close_gate();
    void open_gate();
    // Waits until `count` calls wait at the closed gate.
    void wait_for_held_calls(int count = 1);

protected:
    VaultResult<std::optional<std::string>> read_entry_impl(std::string_view service, std::string_view key) override;
    VaultResult<void> write_entry_impl(std::string_view service, std::string_view key, std::string_view text) override;
    VaultResult<void> delete_entry_impl(std::string_view service, std::string_view key) override;
    Persistence persistence_impl() override;

private:
    class Call;
    std::optional<Fault> take_fault(Op op, std::string_view key) REQUIRES(m_mutex);
    void pass_gate();

    mutable util::Mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_entries GUARDED_BY(m_mutex);
    std::deque<Fault> m_faults GUARDED_BY(m_mutex);
    std::map<Op, int> m_calls GUARDED_BY(m_mutex);
    Persistence m_persistence GUARDED_BY(m_mutex);
    util::Mutex m_gate_mutex;
    util::CondVar m_gate_changed;
    bool m_gate_closed GUARDED_BY(m_gate_mutex) = false;
    int m_held GUARDED_BY(m_gate_mutex) = 0;
    std::atomic<int> m_in_flight{0};
    std::atomic<bool> m_overlap{false};
};

} // namespace auth
