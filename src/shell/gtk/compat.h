// The GTK, WebKitGTK and libsoup headers, and the oldest versions the shell
// is built for. Every file of the GTK shell includes these through here, so
// a version check lives in one place.
#pragma once

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

// gdk_seat_*, gtk_menu_popup_at_pointer.
#if !GTK_CHECK_VERSION(3, 22, 0)
#error "the GTK shell needs GTK 3.22 or later"
#endif

// Script messages with a reply, webkit_web_view_evaluate_javascript and
// webkit_uri_scheme_response_*.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the GTK shell needs WebKitGTK 2.40 or later"
#endif
