// The in-memory baseline of the cache-read benchmark (run.py here): one GTK window with one
// WebKitGTK view, from the same packages as the program, whose page fetches 256 MiB from
// the `ipc` scheme the way the program's bridge does (a POST, the answer read as an
// ArrayBuffer), answered by the program's own scheme code (answer_response and
// finish_request) from bytes already in memory. What the program adds on top of this is
// the cache's read of the file.
//
// The page starts on Enter, puts "bench:<JSON>" in its title and keeps it; the page-title
// property and the loop gaps of the test build are linked in (CMakeLists.txt), so the
// benchmark reads it the same way.
// Usage: memory_answer [bytes]   (default: 268435456)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/web_context.hpp"

namespace {

using korvenhale::Bytes;
using korvenhale::shell::Answer;
namespace gtk = korvenhale::shell::gtk;

Bytes g_held;  // the answer, made at start; main thread only

constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>ready</title><body>in-memory answer<script>
addEventListener('keydown', async (event) => {
  if (event.key !== 'Enter') return;
  document.title = 'running';
  const t0 = performance.now();
  const bytes = await new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', 'ipc://localhost/blob_cache_read');
    request.setRequestHeader('content-type', 'application/json');
    request.responseType = 'arraybuffer';
    request.onloadend = () => (request.status === 200 ? resolve(request.response) : reject(request.status));
    request.send('{"id":"cafe0000-0000-4000-8000-000000000256"}');
  });
  const readMs = performance.now() - t0;
  document.title = 'bench:' + JSON.stringify({ bytes: bytes.byteLength, readMs: Math.round(readMs * 10) / 10 });
});
</script>)";

gtk::SchemeResponse page() {
  gtk::SchemeResponse response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body = Bytes(kPage, kPage + std::char_traits<char>::length(kPage));
  return response;
}

void serve_app(WebKitURISchemeRequest* request, gpointer) { gtk::finish_request(request, page()); }

void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::string(method) == "OPTIONS") {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* asked = headers ? soup_message_headers_get_one(headers, "Access-Control-Request-Headers") : nullptr;
    gtk::finish_request(request, gtk::preflight_response(asked ? asked : ""));
    return;
  }
  // Made at start, handed over as the cache's read hands its bytes over.
  gtk::finish_request(request, gtk::answer_response(Answer::of_raw(std::move(g_held))));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_held.assign(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : std::size_t{256} << 20, 0x5a);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "app", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvenhale");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
