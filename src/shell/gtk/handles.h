// Owners for the GLib, GObject and WebKit references the GTK shell holds
// beyond one scope (locals use g_autoptr / g_autofree where GLib offers
// them).
//
// Thread-safety: as util::Handle; the objects themselves are main-thread only.
#pragma once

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

} // namespace shell
