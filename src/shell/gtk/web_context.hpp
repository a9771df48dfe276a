#pragma once
// The one WebKit context of the program: website data under the per-user application
// directory, the `app` scheme (the asset protocol), the `ipc` scheme (the bridge), and
// the views, each with the bridge script and the navigation rules.
//
// The bridge travels over the `ipc` scheme rather than a script-message handler: a POST
// carries the command in its address, the headers as they are and a raw body without
// re-encoding (attachments), and the handler can answer later, from any thread, with a
// status, a content type and bytes. The handler knows the calling view, from which it
// takes the window and the page's origin.
#include <string>

#include <webkit2/webkit2.h>

#include "shell/backend.hpp"
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

class WebContext {
 public:
  WebContext(Backend& backend, BackendEvents& events);
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  // A new view for the window `label` (a floating reference, for the window to sink).
  WebKitWebView* create_view(const std::string& label);

  // The window label a view was made for, or empty.
  static std::string label_of(WebKitWebView* view);

 private:
  static void serve_app(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc(WebKitURISchemeRequest* request, gpointer self);
  void dispatch(Ref<WebKitURISchemeRequest> request, IpcRequest call);
  Responder responder_for(Ref<WebKitURISchemeRequest> request);

  Backend& backend_;
  BackendEvents& events_;
  Ref<WebKitWebContext> context_;
};

// Finishes a scheme request with status, headers (Content-Type among them) and body. The
// body moves into the stream WebKit reads, which owns it from then on: never copied.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse response);

}  // namespace korvenhale::shell::gtk
