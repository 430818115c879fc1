/*
 * Shows pages from a caller's handler in a plain GTK window, and lets that caller run script in
 * them and wait for the result. Requests under the "bare" scheme go to the handler, and its answer
 * goes back as a stream with its headers; a value a page posts to "echo" comes straight back as
 * the reply. WebKit runs script asynchronously, so eval() turns the main loop until a callback has
 * filled in a record on its stack. create() sets up GTK and the scheme before anything can load.
 */
#include "shell/gtk/bare_web_view.h"
#include "shell/gtk/main_loop.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace shell {

// Callbacks get this object's raw address, so it stays in one place on the heap. The window owns
// the view through the container; the context is a reference of our own.
struct BareWebView::Impl {
    SchemeHandler serve;
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* impl = static_cast<BareWebView::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = impl->serve(path ? path : "");
    // Whatever the handler's reason for failing, WebKit sees "not found" with the handler's
    // message.
    if (!response) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new() copies the body: WebKit may read the stream after `response` has gone. The
    // stream holds its own reference to the bytes, so ours can go at once.
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The answer takes ownership of the headers, so they aren't freed here.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    webkit_script_message_reply_return_value(reply, message);
    return TRUE;
}

struct EvalCall {
    bool done = false;
    util::Result<std::string> result = std::string("null");
};

void on_eval(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<EvalCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        call->result = util::fail(util::Error::internal(error ? error->message : "script failed"));
        if (error)
            g_error_free(error);
    } else {
        // Undefined has no JSON form, so a script that returns nothing gives "null".
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        call->result = std::string(json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    call->done = true;
}

} // namespace

util::Result<std::unique_ptr<BareWebView>> BareWebView::create(SchemeHandler serve)
{
    if (!gtk_init_check(nullptr, nullptr))
        return util::fail(util::Error::internal("cannot open a display"));
    std::unique_ptr<BareWebView> bare(new BareWebView());
    bare->m_impl = std::make_unique<Impl>();
    auto* impl = bare->m_impl.get();
    impl->serve = std::move(serve);
    impl->context = webkit_web_context_new();
    // `impl` is lent with no destroy function, so it must outlive the requests it serves. The
    // destructor destroys the window and drops the context before m_impl itself is freed.
    webkit_web_context_register_uri_scheme(impl->context, "bare", on_request, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    impl->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context", impl->context, nullptr));
    // The view holds its own reference by now.
    g_object_unref(content);
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(impl->window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    return bare;
}

BareWebView::~BareWebView()
{
    if (!m_impl)
        return;
    gtk_widget_destroy(m_impl->window);
    g_object_unref(m_impl->context);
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
    // The text runs as the body of an async function: it needs a `return` to give a value, and a
    // returned promise is awaited before on_eval() is called.
    webkit_web_view_call_async_javascript_function(m_impl->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        on_eval, &call);
    if (!pump_until([&] { return call.done; }, timeout)) {
        // The callback still holds `call`: wait for it rather than leave it dangling.
        pump_until([&] { return call.done; }, std::chrono::hours(1));
        return util::fail(util::Error::internal("script timed out"));
    }
    return call.result;
}

bool BareWebView::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return pump_main_loop_until(done, timeout);
}

} // namespace shell
