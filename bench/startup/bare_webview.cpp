// The baseline of the start-up benchmark: a bare GTK window with one WebKitGTK view, from
// the same packages as the program, showing the same page with the same resources (the
// same bytes) as the main window of the program's test build: the files of the test front
// end compiled into it, read here from that folder and served under the same origin
// (app://localhost) with the same media types, so that the difference measures the
// program's own cost and not a smaller page. The page's scenario runner sets its title,
// which the window takes as its own; the benchmark watches for "e2e:ready".
// Usage: bare_webview [front-end folder]   (default: the folder the program was built from)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/media_types.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

// The path of an app:// address, without query and fragment; "/" is the entry page.
std::string path_of(const char* uri) {
  std::string path = uri + std::string("app://localhost").size();
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  return path;
}

bool read(const fs::path& file, std::string& bytes) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  std::ifstream in(file, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = path_of(webkit_uri_scheme_request_get_uri(request));
  std::string bytes;
  // Like the program: the file itself, else the entry page.
  if (path.find("..") != std::string::npos || !read(g_root / path.substr(1), bytes)) {
    path = "/index.html";
    read(g_root / "index.html", bytes);
  }
  const std::string type(korvenhale::shell::media_type_of(path));
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

void follow_title(GObject* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  gtk_window_set_title(GTK_WINDOW(window), title ? title : "");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_root = argc > 1 ? argv[1] : KORVENHALE_FRONTEND_DIST;

  WebKitWebContext* context = webkit_web_context_get_default();
  // As the program sets its context: the same cache model, and a scheme from which module
  // scripts and fetch may load.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 750);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
