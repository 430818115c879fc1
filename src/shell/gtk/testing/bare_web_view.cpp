/*
 * Opens plain web view windows whose pages come from a SchemeHandler under the custom scheme
 * `bare`, and runs scripts in them. The first window registers the scheme on its own web context
 * with its Impl as the callback's data; a window made beside it shares that context, so its
 * requests reach the first one's handler. Callers load a page, and eval or pump_until then runs
 * the main loop from inside the call until WebKit's callbacks have done their part.
 */
#include "shell/gtk/testing/bare_web_view.h"

#include "shell/gtk/handles.h"
#include "shell/gtk/scheme_response.h"
#include "shell/gtk/testing/main_loop.h"

namespace shell {

// The scheme callback keeps this address, so it lives on the heap. `serve` is declared before
// `context` and so destroyed after it. `view` is a child of `window` and goes with it; both
// pointers are borrowed.
struct BareWebView::Impl {
    SchemeHandler serve;
    GObjectPtr<WebKitWebContext> context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* impl = static_cast<BareWebView::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish_scheme_request(request, impl->serve(path ? path : ""));
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    webkit_script_message_reply_return_value(reply, message);
    // TRUE tells WebKit that the message was handled; the reply has already been given, so nothing
    // needs to keep it alive.
    return TRUE;
}

struct EvalCall {
    bool done = false;
    util::Result<std::string> result = std::string("null");
};

void on_eval(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<EvalCall*>(data);
    g_autoptr(GError) error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
    // A script that throws, or whose promise rejects, finishes with no value and with `error` set.
    if (!value) {
        call->result = util::fail(util::Error::internal(error ? error->message : "script failed"));
    } else {
        // JSON has no undefined, so a body that returns nothing gives "null", while `return 1 + 1`
        // gives "2".
        g_autofree char* json = jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0);
        call->result = std::string(json ? json : "null");
    }
    call->done = true;
}

} // namespace

namespace {

void add_view(BareWebView::Impl& impl)
{
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "echo", nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    // The view takes its own reference to the content manager, which therefore outlives the local
    // pointer.
    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
        "web-context", impl.context.get(), nullptr));
    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(impl.window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
}

} // namespace

util::Result<std::unique_ptr<BareWebView>> BareWebView::create(SchemeHandler serve)
{
    if (!gtk_init_check(nullptr, nullptr))
        return util::fail(util::Error::internal("cannot open a display"));
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<BareWebView> bare(new BareWebView());
    bare->m_impl = std::make_unique<Impl>();
    auto* impl = bare->m_impl.get();
    impl->serve = std::move(serve);
    impl->context = GObjectPtr<WebKitWebContext>(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(impl->context.get(), "bare", on_request, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    add_view(*impl);
    return bare;
}

util::Result<std::unique_ptr<BareWebView>> BareWebView::create_beside(const BareWebView& first)
{
    std::unique_ptr<BareWebView> bare(new BareWebView());
    bare->m_impl = std::make_unique<Impl>();
    // The scheme stays the first view's: it must outlive this one.
    bare->m_impl->context = ref_object(first.m_impl->context.get());
    add_view(*bare->m_impl);
    return bare;
}

BareWebView::~BareWebView()
{
    if (!m_impl)
        return;
    gtk_widget_destroy(m_impl->window);
}

void BareWebView::load(const std::string& path)
{
    std::string uri = "bare://localhost/" + path;
    webkit_web_view_load_uri(m_impl->view, uri.c_str());
    gtk_widget_show_all(m_impl->window);
}

util::Result<std::string> BareWebView::eval(const std::string& body, std::chrono::milliseconds timeout)
{
    EvalCall call;
    webkit_web_view_call_async_javascript_function(m_impl->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        on_eval, &call);
    // Other main loop work, page loads included, runs inside this wait. A script that ends after
    // the timeout still counts as timed out, and its result is dropped.
    if (!pump_until([&] { return call.done; }, timeout)) {
        // The callback still holds `call`: wait for it rather than leave it dangling.
        pump_until([&] { return call.done; }, std::chrono::hours(1));
        return util::fail(util::Error::internal("script timed out"));
    }
    return call.result;
}

// Leaves the window's visibility alone: one that load has already shown stays shown.
void BareWebView::load_hidden(const std::string& path)
{
    std::string uri = "bare://localhost/" + path;
    webkit_web_view_load_uri(m_impl->view, uri.c_str());
}

bool BareWebView::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return pump_main_loop_until(done, timeout);
}

} // namespace shell
