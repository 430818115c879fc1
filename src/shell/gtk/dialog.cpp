// Dialogs a page asks for: the folder picker and the message dialog, each
// modal to the page's window. The answer goes out once, when the user
// answers, or as a failure when the dialog goes away with its page (the
// page reloads or leaves, or its window closes).
#include "shell/gtk/shell_impl.h"

namespace shell {

namespace {

// Rides on the dialog's object data, freed with the dialog.
template<typename Done>
struct DialogCall {
    Done done;
    bool answered = false;
};

// The answer of a dialog whose page went away before the user answered.
util::Error page_gone() { return util::Error::cancelled("the dialog was closed with the page that opened it"); }

// A new document in the view: the page that opened the dialog is gone.
// (Connected until the dialog is finalized, which may come after its
// answer.)
template<typename Done>
void on_page_replaced(WebKitWebView*, WebKitLoadEvent load_event, gpointer dialog)
{
    auto* call = static_cast<DialogCall<Done>*>(g_object_get_data(G_OBJECT(dialog), "halvets-dialog-call"));
    if (load_event == WEBKIT_LOAD_COMMITTED && call && !call->answered)
        gtk_widget_destroy(GTK_WIDGET(dialog));
}

template<typename Done>
void attach(WindowEntry& entry, GtkWidget* dialog, DialogCall<Done>* call)
{
    g_object_set_data_full(G_OBJECT(dialog), "halvets-dialog-call", call,
        [](gpointer data) { delete static_cast<DialogCall<Done>*>(data); });
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* call = static_cast<DialogCall<Done>*>(data);
        if (call->answered)
            return;
        call->answered = true;
        auto done = std::move(call->done);
        done(util::fail(page_gone()));
    }), call);
    // Goes with the dialog; its window takes the dialog along when it closes.
    g_signal_connect_object(entry.view, "load-changed", G_CALLBACK(on_page_replaced<Done>), dialog, GConnectFlags(0));
}

using FolderCall = DialogCall<Shell::FolderPicked>;
using MessageCall = DialogCall<Shell::MessageDone>;

void on_folder_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* call = static_cast<FolderCall*>(data);
    std::optional<std::vector<std::string>> folders;
    if (response == GTK_RESPONSE_ACCEPT) {
        folders.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* at = files; at; at = at->next) {
            folders->emplace_back(static_cast<const char*>(at->data));
            g_free(at->data);
        }
        g_slist_free(files);
        if (folders->empty())
            folders.reset();
    }
    call->answered = true;
    auto done = std::move(call->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done(std::move(folders));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* call = static_cast<MessageCall*>(data);
    call->answered = true;
    auto done = std::move(call->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    done(response == GTK_RESPONSE_ACCEPT);
}

GtkMessageType message_type(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: return GTK_MESSAGE_INFO;
    }
    return GTK_MESSAGE_INFO;
}

} // namespace

void GtkShell::Impl::pick_folder(WindowEntry& entry, const FolderPickerOptions& options, Shell::FolderPicked done)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? nullptr : options.title.c_str(),
        GTK_WINDOW(entry.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path)
        gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
    auto* call = new FolderCall {std::move(done)};
    attach(entry, dialog, call);
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), call);
    gtk_widget_show(dialog);
}

void GtkShell::Impl::show_message(WindowEntry& entry, const MessageDialogOptions& options, Shell::MessageDone done)
{
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(entry.window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(options.kind),
        GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (!options.title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (options.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
    auto* call = new MessageCall {std::move(done)};
    attach(entry, dialog, call);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show(dialog);
}

void GtkShell::show_start_failure(const std::string& reason, const std::string& what_to_do)
{
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", "Halvets could not start");
    // As text, never markup: the reason may quote paths and errors.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", reason.c_str(), what_to_do.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Halvets");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace shell
