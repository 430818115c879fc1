// The page bridge: the injected page global with its invoke key, requests
// from the page to the dispatcher and their answers, and events to pages.
#include <deque>
#include <memory>
#include <optional>
#include <random>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/shell_impl.h"
#include "util/log.h"

namespace shell {

namespace {

// Unanswered requests held per view (those without the invoke key).
constexpr std::size_t k_max_dropped_replies = 64;

// The failure of a request with the key that names no command.
constexpr std::string_view k_no_command = "a request names its command with a string \"cmd\"";

// From this size a request's text is read off the main thread: a few
// milliseconds of reading there, more for many small values.
constexpr std::size_t k_read_elsewhere_bytes = 64 * 1024;

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A request's way back to its page. Shared by the copies of its responder,
// the last of which may die on any thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_refs(Refs {ScriptReplyPtr(webkit_script_message_reply_ref(reply)), ref_object(context)})
    {
    }

    bool on_main_thread() const { return m_refs.here(); }

    // A success goes as its JSON text, untouched however large; a failure
    // is marked by a leading "!", which no JSON text starts with. The
    // references go with it. REQUIRES: on the main thread.
    void send(Answer answer)
    {
        Refs* refs = m_refs.get();
        if (!refs)
            return;
        if (!answer.ok)
            answer.json.insert(0, 1, '!');
        // From bytes, since jsc_value_new_string() widens its text to UTF-16
        // first (about 6 ms a MiB); this form copies ASCII as it is.
        auto* text = new std::string(std::move(answer.json));
        g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(text->data(), text->size(),
            [](gpointer held) { delete static_cast<std::string*>(held); }, text);
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(refs->context.get(), bytes));
        webkit_script_message_reply_return_value(refs->reply.get(), value.get());
        m_refs.reset();
    }

    // The reply, to be held unanswered. REQUIRES: on the main thread.
    ScriptReplyPtr keep_unanswered()
    {
        Refs* refs = m_refs.get();
        ScriptReplyPtr reply = refs ? std::move(refs->reply) : ScriptReplyPtr();
        m_refs.reset();
        return reply;
    }

private:
    struct Refs {
        ScriptReplyPtr reply;
        GObjectPtr<JSCContext> context;
    };
    OnMainThread<Refs> m_refs;
};

// Sends `answer` from the main thread; `pending` is let go there too.
void send_on_main_thread(const std::shared_ptr<PendingReply>& pending, Answer answer)
{
    if (pending->on_main_thread()) {
        pending->send(std::move(answer));
        return;
    }
    run_on_main_context([pending, answer = std::move(answer)]() mutable { pending->send(std::move(answer)); });
}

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

// One request from a view's page, from its arrival until its turn.
struct Arrival {
    std::shared_ptr<PendingReply> pending;
    // Whether the page that sent it was one of ours, as it was then.
    bool local_origin = false;
    GCharPtr text;
    Envelope envelope;
    bool read = false;
};

} // namespace

// A view's requests, dispatched in the order its page sent them: a large
// one is read on the request threads, and those after it wait for it.
struct PageRequests {
    WindowEntry* entry = nullptr;
    std::deque<std::shared_ptr<Arrival>> arrivals;
};

namespace {

// A request without the key is held unanswered, as if nobody listened.
void keep_unanswered(WindowEntry& entry, ScriptReplyPtr reply)
{
    // Past a bound the oldest goes, so a noisy frame can't grow the list forever.
    if (entry.dropped.size() >= k_max_dropped_replies)
        entry.dropped.erase(entry.dropped.begin());
    entry.dropped.push_back(std::move(reply));
}

void dispatch_arrival(WindowEntry& entry, Arrival& arrival)
{
    auto& envelope = arrival.envelope;
    auto* impl = entry.impl;
    if (!envelope.key || *envelope.key != impl->invoke_key) {
        keep_unanswered(entry, arrival.pending->keep_unanswered());
        return;
    }
    if (envelope.unreadable || !envelope.cmd) {
        // The page's own request that we can't read (a lone surrogate, too
        // deep a nesting, no command named): its call must still settle.
        std::string why = envelope.unreadable ? envelope.unreadable->message() : std::string(k_no_command);
        Answer failure{false, {}};
        util::append_json_string(failure.json, envelope.cmd ? "Command " + *envelope.cmd + " failed: " + why : why);
        arrival.pending->send(std::move(failure));
        return;
    }

    InvokeRequest request;
    request.command = std::move(*envelope.cmd);
    // The arguments travel on by move: a large body is never copied.
    request.body = std::move(envelope.args);
    request.window_label = entry.label;
    request.webview_label = entry.label;
    request.local_origin = arrival.local_origin;

    // A command that answers at once (on the main thread) replies within
    // this call. Nothing here needs the shell: a worker may answer after it.
    request.responder = Responder(
        [pending = std::move(arrival.pending)](Answer answer) { send_on_main_thread(pending, std::move(answer)); });
    impl->dispatch(std::move(request));
}

// Dispatches the view's requests that have been read, up to the first that
// has not. A command may close the view, and its requests with it.
void dispatch_in_order(const std::weak_ptr<PageRequests>& weak)
{
    while (true) {
        std::shared_ptr<Arrival> next;
        WindowEntry* entry = nullptr;
        {
            auto requests = weak.lock();
            if (!requests || requests->arrivals.empty() || !requests->arrivals.front()->read)
                return;
            next = std::move(requests->arrivals.front());
            requests->arrivals.pop_front();
            entry = requests->entry;
        }
        dispatch_arrival(*entry, *next);
    }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* entry = static_cast<WindowEntry*>(data);
    if (!jsc_value_is_string(message)) {
        keep_unanswered(*entry, ScriptReplyPtr(webkit_script_message_reply_ref(reply)));
        return TRUE;
    }
    auto arrival = std::make_shared<Arrival>();
    arrival->pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    arrival->local_origin = entry->committed_local;
    // The text must be taken here, on the main thread; reading it need not.
    arrival->text = GCharPtr(jsc_value_to_string(message));
    std::string_view text = arrival->text ? arrival->text.get() : "";
    std::weak_ptr<PageRequests> requests = entry->requests;
    entry->requests->arrivals.push_back(arrival);
    if (text.size() < k_read_elsewhere_bytes) {
        arrival->envelope = read_envelope(text);
        arrival->text.reset();
        arrival->read = true;
        dispatch_in_order(requests);
        return TRUE;
    }
    entry->impl->request_threads.post([requests, arrival] {
        // A closed view's requests go unread.
        if (!requests.expired())
            arrival->envelope = read_envelope(arrival->text.get());
        arrival->text.reset();
        run_on_main_context([requests, arrival] {
            arrival->read = true;
            dispatch_in_order(requests);
        });
    });
    return TRUE;
}

} // namespace

void GtkShell::Impl::install_bridge(WindowEntry& entry)
{
    entry.requests = std::make_shared<PageRequests>();
    entry.requests->entry = &entry;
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
