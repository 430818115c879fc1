// The page bridge: the injected page global with its invoke key, requests
// from the page to the dispatcher and their answers, and events to pages.
#include <optional>
#include <random>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

// Unanswered requests held per view (those without the invoke key).
constexpr std::size_t k_max_dropped_replies = 64;

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A request's way back to its page. Shared by the copies of its responder.
struct PendingReply {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;

    // A success goes as its JSON text, untouched however large; a failure
    // is marked by a leading "!", which no JSON text starts with.
    void send(Answer answer) const
    {
        if (!answer.ok)
            answer.json.insert(0, 1, '!');
        // From bytes, since jsc_value_new_string() widens its text to UTF-16
        // first (about 6 ms a MiB); this form copies ASCII as it is.
        auto* text = new std::string(std::move(answer.json));
        g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(text->data(), text->size(),
            [](gpointer held) { delete static_cast<std::string*>(held); }, text);
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context.get(), bytes));
        webkit_script_message_reply_return_value(reply.get(), value.get());
    }
};

// A page's request as the bridge writes it: {"key", "cmd", "args"}. Read
// member by member, so that a request whose key matched but whose rest
// can't be read still gets an answer; a later repeated member replaces an
// earlier one.
struct Envelope {
    std::optional<std::string> key;
    std::optional<std::string> cmd;
    Json args = Json::object();
    std::optional<util::Error> unreadable; // why reading stopped
};

Envelope read_envelope(std::string_view text)
{
    Envelope envelope;
    util::JsonTextReader reader(text);
    auto read = [&]() -> util::Result<void> {
        TRY(reader.begin_object());
        while (auto name = TRY(reader.next_key())) {
            if (*name == "key" || *name == "cmd") {
                auto& field = *name == "key" ? envelope.key : envelope.cmd;
                if (TRY(reader.peek()) == util::JsonKind::String) {
                    field = TRY(reader.read_string());
                } else {
                    field.reset();
                    TRY(reader.skip_value());
                }
            } else if (*name == "args") {
                envelope.args = TRY(reader.read_value());
            } else {
                TRY(reader.skip_value());
            }
        }
        return reader.finish();
    };
    if (auto done = read(); !done)
        envelope.unreadable = done.error();
    return envelope;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    auto* impl = entry->impl;
    auto drop = [&] {
        // Held unanswered; past a bound the oldest goes, so a noisy frame can't grow the list forever.
        if (entry->dropped.size() >= k_max_dropped_replies)
            entry->dropped.erase(entry->dropped.begin());
        entry->dropped.emplace_back(webkit_script_message_reply_ref(reply));
        return TRUE;
    };
    if (!jsc_value_is_string(message))
        return drop();
    Envelope envelope;
    {
        g_autofree char* text = jsc_value_to_string(message);
        envelope = read_envelope(text ? text : "");
    }
    if (!envelope.key || *envelope.key != impl->invoke_key)
        return drop();
    auto pending = std::make_shared<PendingReply>(
        PendingReply{ScriptReplyPtr(webkit_script_message_reply_ref(reply)), ref_object(jsc_value_get_context(message))});
    if (envelope.unreadable) {
        // The page's own request that it wrote but we can't read (a lone
        // surrogate, too deep a nesting): its call must still settle.
        Answer failure{false, {}};
        util::append_json_string(failure.json,
            envelope.cmd ? "Command " + *envelope.cmd + " failed: " + envelope.unreadable->message()
                         : envelope.unreadable->message());
        pending->send(std::move(failure));
        return TRUE;
    }
    if (!envelope.cmd)
        return drop();

    InvokeRequest request;
    request.command = std::move(*envelope.cmd);
    // The arguments travel on by move: a large body is never copied.
    request.body = std::move(envelope.args);
    request.window_label = entry->label;
    request.webview_label = entry->label;
    request.local_origin = entry->committed_local;

    GtkShell* shell = impl->shell;
    request.responder = Responder([shell, pending](Answer answer) mutable {
        // A command that answers at once (on the main thread) replies within this call.
        if (shell->is_main_thread()) {
            pending->send(std::move(answer));
            return;
        }
        // Handed over whole, so the reply and its JS context are released on
        // the main thread, not with the responder on the settling one.
        shell->post_to_main(
            [pending = std::move(pending), answer = std::move(answer)]() mutable { pending->send(std::move(answer)); });
    });
    impl->dispatch(std::move(request));
    return TRUE;
}

} // namespace

void GtkShell::Impl::install_bridge(WindowEntry& entry)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(entry.content, "halvets", nullptr);
    g_signal_connect(entry.content, "script-message-with-reply-received::halvets", G_CALLBACK(on_script_message), &entry);
    std::string quoted;
    util::append_json_string(quoted, entry.label);
    // The label sits inside a string literal of the script.
    std::string label = quoted.substr(1, quoted.size() - 2);
    std::string bridge = replace_all(replace_all(k_bridge_script, "@INVOKE_KEY@", invoke_key), "@WINDOW_LABEL@", label);
    // The bridge, and its key, go only into our own pages.
    const std::string our_pages = std::string(k_origin) + "/*";
    const char* const allow_list[] = {our_pages.c_str(), nullptr};
    util::Handle<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(bridge.c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(entry.content, script.get());
}

void GtkShell::Impl::deliver_event(WindowEntry& entry, const std::string& event, const std::string& payload)
{
    // Events are for our own pages only, never for a page from elsewhere.
    if (!entry.committed_local)
        return;
    std::string script = "window.__halvetsDeliver && window.__halvetsDeliver(";
    util::append_json_string(script, invoke_key);
    script += ',';
    util::append_json_string(script, event);
    script += ',';
    script += payload;
    script += ");";
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string random_invoke_key()
{
    std::random_device random;
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += k_hex[random() & 0xF];
    return key;
}

} // namespace shell
