// The shell's URI scheme: our pages, served by the options' SchemeHandler.
#include "shell/gtk/scheme_response.h"

#include <exception>
#include <memory>

#include "shell/gtk/shell_impl.h"

namespace shell {

void finish_scheme_request(WebKitURISchemeRequest* request, util::Result<SchemeResponse> response)
{
    if (!response) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    auto length = static_cast<gint64>(response->body.size());
    // The stream keeps the body alive; it is moved there, never copied.
    auto* body = new std::string(std::move(response->body));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response->status), nullptr);
    if (!response->content_type.empty())
        webkit_uri_scheme_response_set_content_type(answer.get(), response->content_type.c_str());
    // The response takes this reference.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

namespace {

// A request on its way through the asset threads and back; the asset
// thread may hold it last.
struct SchemeJob {
    SchemeJob(SchemeHandler s, std::string p, WebKitURISchemeRequest* r)
        : serve(std::move(s))
        , path(std::move(p))
        , request(ref_object(r))
    {
    }
    SchemeHandler serve;
    std::string path;
    OnMainThread<GObjectPtr<WebKitURISchemeRequest>> request;
    util::Result<SchemeResponse> response = util::fail(util::Error::not_found("no pages are served"));
};

gboolean finish_job(gpointer data)
{
    auto& job = *static_cast<std::shared_ptr<SchemeJob>*>(data);
    if (auto* request = job->request.get())
        finish_scheme_request(request->get(), std::move(job->response));
    job->request.reset();
    return G_SOURCE_REMOVE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto job = std::make_shared<SchemeJob>(impl->options.serve, path ? path : "", request);
    // Finding and decompressing the file runs on the asset threads, so the
    // main thread is not held by it; the answer is given on the main thread.
    impl->asset_threads.post([job] {
        try {
            if (job->serve)
                job->response = job->serve(job->path);
        } catch (const std::exception& error) {
            job->response = util::fail(util::Error::internal(error.what()));
        } catch (...) {
            job->response = util::fail(util::Error::internal("the page could not be served"));
        }
        if (job->response)
            job->response->headers.emplace(job->response->headers.begin(), "Access-Control-Allow-Origin", "*");
        g_idle_add_full(G_PRIORITY_DEFAULT, finish_job, new std::shared_ptr<SchemeJob>(job),
            [](gpointer held) { delete static_cast<std::shared_ptr<SchemeJob>*>(held); });
    });
}

} // namespace

void GtkShell::Impl::register_scheme()
{
    webkit_web_context_register_uri_scheme(web_context.get(), k_scheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
}

} // namespace shell
