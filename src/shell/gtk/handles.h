// Owners for the GLib, GObject and WebKit references the GTK shell holds
// beyond one scope (locals use g_autoptr / g_autofree where GLib offers
// them).
//
// Thread-safety: as util::Handle; the objects themselves are main-thread
// only. OnMainThread may be dropped on any thread.
#pragma once

#include <optional>
#include <thread>
#include <utility>

#include "shell/gtk/compat.h"
#include "util/handle.h"

namespace shell {

template<typename T>
using GObjectPtr = util::Handle<T, g_object_unref>;
using ScriptReplyPtr = util::Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using GCharPtr = util::Handle<char, g_free>;

// Takes a new reference to `object`.
template<typename T>
GObjectPtr<T> ref_object(T* object)
{
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// References to a page's objects, held by something that may end on
// another thread (a request that a worker answers): they are let go on the
// thread that took them, the main thread, whichever thread drops them. A
// JSC value released elsewhere takes the page's lock from the wrong thread.
template<typename Refs>
class OnMainThread {
public:
    explicit OnMainThread(Refs refs) : m_refs(std::move(refs)) { }
    ~OnMainThread() { reset(); }

    OnMainThread(const OnMainThread&) = delete;
    OnMainThread& operator=(const OnMainThread&) = delete;

    // Whether this is the thread that took the references.
    bool here() const { return std::this_thread::get_id() == m_owner; }

    // The references; none once reset. REQUIRES: here().
    Refs* get() { return m_refs ? &*m_refs : nullptr; }

    // Lets them go: at once on their own thread, else from the default
    // main context, which only the main thread runs.
    void reset()
    {
        if (!m_refs)
            return;
        if (here()) {
            m_refs.reset();
            return;
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer held) -> gboolean {
            delete static_cast<Refs*>(held);
            return G_SOURCE_REMOVE;
        }, new Refs(std::move(*m_refs)), nullptr);
        m_refs.reset();
    }

private:
    std::thread::id m_owner = std::this_thread::get_id();
    std::optional<Refs> m_refs;
};

} // namespace shell
