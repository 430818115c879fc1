/*
 * A credential backend in memory that tests can make fail, hold back and observe. An entry
 * operation passes the gate, marks itself as in flight, then under m_mutex counts the call, takes
 * a matching scripted fault and acts on the map. The gate has its own mutex, so a test can still
 * inspect or open the store while calls are held. put, get and entries go straight to the map,
 * without gate, faults or counting.
 */
#include "auth/memory_credential_store.h"
#include "util/mutex.h"

#include <thread>

namespace auth {

// Marks the span of one store call; a second call inside it is an overlap.
class MemoryCredentialStore::Call {
public:
    explicit Call(MemoryCredentialStore& store) : m_store(store)
    {
        // fetch_add returns the count before this call, so any value but 0 means another call is
        // still inside.
        if (m_store.m_in_flight.fetch_add(1) != 0)
            m_store.m_overlap = true;
        // Widen the window in which an unserialised caller would be caught.
        std::this_thread::yield();
    }
    ~Call() { m_store.m_in_flight.fetch_sub(1); }

private:
    MemoryCredentialStore& m_store;
};

void MemoryCredentialStore::script(Fault fault)
{
    util::MutexLock lock(m_mutex);
    m_faults.push_back(std::move(fault));
}

void MemoryCredentialStore::put(const std::string& service, const std::string& key, std::string text)
{
    util::MutexLock lock(m_mutex);
    m_entries[{service, key}] = std::move(text);
}

std::optional<std::string> MemoryCredentialStore::get(const std::string& service, const std::string& key) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_entries.find({service, key});
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const
{
    util::MutexLock lock(m_mutex);
    return m_entries;
}

void MemoryCredentialStore::set_persistence(Persistence persistence)
{
    util::MutexLock lock(m_mutex);
    m_persistence = std::move(persistence);
}

int MemoryCredentialStore::calls(Op op) const
{
    util::MutexLock lock(m_mutex);
    auto it = m_calls.find(op);
    return it == m_calls.end() ? 0 : it->second;
}

std::size_t MemoryCredentialStore::pending_faults() const
{
    util::MutexLock lock(m_mutex);
    return m_faults.size();
}

void MemoryCredentialStore::close_gate()
{
    util::MutexLock lock(m_gate_mutex);
    m_gate_closed = true;
}

void MemoryCredentialStore::open_gate()
{
    util::MutexLock lock(m_gate_mutex);
    m_gate_closed = false;
    m_gate_changed.notify_all();
}

// Blocks until `count` calls are waiting at the closed gate, with no time limit if fewer arrive.
void MemoryCredentialStore::wait_for_held_calls(int count)
{
    util::MutexLock lock(m_gate_mutex);
    while (m_held < count)
        m_gate_changed.wait(lock);
}

void MemoryCredentialStore::pass_gate()
{
    util::MutexLock lock(m_gate_mutex);
    if (!m_gate_closed)
        return;
    ++m_held;
    // Wakes wait_for_held_calls, which shares this condition variable with the held calls; hence
    // notify_all.
    m_gate_changed.notify_all();
    // A gate closed again before this call wakes keeps it held.
    while (m_gate_closed)
        m_gate_changed.wait(lock);
    --m_held;
}

// The caller holds m_mutex. Counts the call, then removes and returns the first fault that fits;
// an empty key fits every key. With faults for "" and then "a", a first read of "a" takes the
// former and a second read the latter.
std::optional<MemoryCredentialStore::Fault> MemoryCredentialStore::take_fault(Op op, std::string_view key)
{
    ++m_calls[op];
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->op == op && (it->key.empty() || it->key == key)) {
            Fault fault = std::move(*it);
            m_faults.erase(it);
            return fault;
        }
    }
    return std::nullopt;
}

VaultResult<std::optional<std::string>> MemoryCredentialStore::read_entry_impl(std::string_view service, std::string_view key)
{
    pass_gate();
    // Made after the gate, so held calls do not count as overlapping, and before m_mutex, which
    // would otherwise serialise the callers and hide an overlap.
    Call call(*this);
    util::MutexLock lock(m_mutex);
    if (auto fault = take_fault(Op::Read, key)) {
        // A scripted answer replaces the stored entry; without one the fault is an error.
        if (fault->answer)
            return *fault->answer;
        return vault_error(fault->code, fault->message);
    }
    auto it = m_entries.find({std::string(service), std::string(key)});
    if (it == m_entries.end())
        return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

VaultResult<void> MemoryCredentialStore::write_entry_impl(std::string_view service, std::string_view key, std::string_view text)
{
    pass_gate();
    Call call(*this);
    util::MutexLock lock(m_mutex);
    auto fault = take_fault(Op::Write, key);
    // With after_change the write takes effect and still reports an error: writing "b" over "a"
    // fails but leaves "b". Without it "a" stays.
    if (!fault || fault->after_change)
        m_entries[{std::string(service), std::string(key)}] = std::string(text);
    if (fault)
        return vault_error(fault->code, fault->message);
    return {};
}

VaultResult<void> MemoryCredentialStore::delete_entry_impl(std::string_view service, std::string_view key)
{
    pass_gate();
    Call call(*this);
    util::MutexLock lock(m_mutex);
    auto fault = take_fault(Op::Delete, key);
    // Erasing an absent entry is a success.
    if (!fault || fault->after_change)
        m_entries.erase({std::string(service), std::string(key)});
    if (fault)
        return vault_error(fault->code, fault->message);
    return {};
}

Persistence MemoryCredentialStore::persistence_impl()
{
    // Can be held at the gate, but is not counted, takes no fault and is not checked for overlap.
    pass_gate();
    util::MutexLock lock(m_mutex);
    return m_persistence;
}

} // namespace auth
