#include "shell/gtk/web_context.hpp"

#include <libsoup/soup.h>

#include "base/log.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace korvenhale::shell::gtk {

namespace {

constexpr const char* kLabelKey = "korvenhale-window-label";

// The views' folders are the program's own: made private, and never reached through a
// link, which would put the front end's storage wherever it leads.
Status keep_private(const platform::Path& base) {
  for (const auto& dir : {base, base / "data", base / "cache"}) {
    if (auto made = platform::ensure_private_dir(dir); !made) {
      return fail(dir.string() + ": " + made.error().text);
    }
  }
  return ok();
}

Ref<WebKitWebsiteDataManager> make_data_manager(const std::optional<platform::Path>& dir) {
  // Cookies, local storage and caches live with the program's other per-user data;
  // without that folder the views keep nothing on disk.
  if (dir) {
    platform::Path base = *dir / "webview";
    if (Status kept = keep_private(base); kept) {
      return Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
          "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr));
    } else {
      log::error("the web views keep no data on disk in this run: " + kept.error());
    }
  }
  return Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && allows_navigation(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Pages open no windows; the shell makes every window itself.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// A scheme request held by a call that may be answered on another thread. WebKit
// objects belong to the main thread, so the last reference is dropped there too.
class PendingRequest {
 public:
  PendingRequest(Backend& backend, Ref<WebKitURISchemeRequest> request)
      : backend_(backend), request_(std::move(request)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (!request_ || backend_.on_main_thread()) return;
    WebKitURISchemeRequest* raw = request_.release();
    // When the loop has ended the reference is left to the process's end.
    (void)backend_.post([raw] { g_object_unref(raw); });
  }

  Backend& backend() { return backend_; }
  // Main thread: answers the request (once).
  void finish(SchemeResponse response) {
    if (!request_) return;
    auto request = std::move(request_);
    finish_request(request.get(), std::move(response));
  }

 private:
  Backend& backend_;
  Ref<WebKitURISchemeRequest> request_;
};

struct BodyRead {
  WebContext* context;
  Ref<WebKitURISchemeRequest> request;
  IpcRequest call;
  Ref<GOutputStream> sink;
};

std::vector<std::pair<std::string, std::string>> read_headers(SoupMessageHeaders* headers) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace_back(name, value ? value : "");
  return out;
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new SharedBytes(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<SharedBytes*>(data); }, body);
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto answer = Ref<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  // The page sees only the header set; the content type is given both ways.
  if (auto type = response.content_type(); !type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

WebContext::WebContext(Backend& backend, BackendEvents& events) : backend_(backend), events_(events) {
  auto data = make_data_manager(events.data_dir());
  context_ = Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // Only the program's own pages are shown: nothing to gain from a browser's caches.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (const char* scheme : {"app", "ipc"}) {
    // Secure: the pages get a secure context (Web Crypto). CORS-enabled: fetch() and
    // module scripts may load from the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kAppScheme).c_str(), &WebContext::serve_app,
                                         this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kIpcScheme).c_str(), &WebContext::serve_ipc,
                                         this, nullptr);
}

WebKitWebView* WebContext::create_view(const std::string& label) {
  auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::string source = bridge_script(events_.run_key(), label);
  // Into every main-frame document, whatever its address: the script itself gives the
  // bridge to the program's own pages only, and claims its name in all the others first,
  // before any script of theirs, so that no realm a page has scripted ever runs it first.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  auto settings = Ref<WebKitSettings>::adopt(webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE, nullptr));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            nullptr));
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(label.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  return view;
}

std::string WebContext::label_of(WebKitWebView* view) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  return label ? label : "";
}

// ---- The asset protocol ----

void WebContext::serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebContext*>(data);
  AssetResponse asset = self->events_.serve_asset(webkit_uri_scheme_request_get_uri(request));
  finish_request(request, SchemeResponse{asset.status, std::move(asset.headers), std::move(asset.body)});
}

// ---- The bridge ----

void WebContext::serve_ipc(WebKitURISchemeRequest* raw, gpointer data) {
  auto* self = static_cast<WebContext*>(data);
  auto request = Ref<WebKitURISchemeRequest>::retain(raw);
  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
  if (method && std::string_view(method) == "OPTIONS") {
    const char* asked = headers ? soup_message_headers_get_one(headers, "Access-Control-Request-Headers") : nullptr;
    finish_request(raw, preflight_response(asked ? asked : ""));
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
  if (!view) {
    finish_request(raw, refusal_response(403, "the call comes from no window"));
    return;
  }

  IpcRequest call;
  call.method = method ? method : "";
  call.url = webkit_uri_scheme_request_get_uri(raw);
  call.headers = read_headers(headers);
  const char* page = webkit_web_view_get_uri(view);
  call.page_uri = page ? page : "";
  call.window_label = label_of(view);

  auto body = Ref<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(raw));
  if (!body) {
    self->dispatch(std::move(request), std::move(call));
    return;
  }
  // The body may still be streaming from the web process: read it without blocking.
  auto* read = new BodyRead{self, std::move(request), std::move(call),
                            Ref<GOutputStream>::adopt(g_memory_output_stream_new_resizable())};
  g_output_stream_splice_async(
      read->sink.get(), body.get(),
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
        ErrorSlot error;
        if (g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, error.out()) < 0) {
          finish_request(read->request.get(), refusal_response(400, "unreadable request body: " + error.message()));
          return;
        }
        auto* memory = G_MEMORY_OUTPUT_STREAM(read->sink.get());
        const auto* bytes = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(memory));
        read->call.body.assign(bytes, bytes + g_memory_output_stream_get_data_size(memory));
        read->context->dispatch(std::move(read->request), std::move(read->call));
      },
      read);
}

void WebContext::dispatch(Ref<WebKitURISchemeRequest> request, IpcRequest call) {
  auto parsed = parse_ipc_request(call);
  if (!parsed) {
    finish_request(request.get(), refusal_response(call.method == "POST" ? 400 : 405, parsed.error()));
    return;
  }
  events_.page_invoked(std::move(parsed->request), parsed->key, responder_for(std::move(request)));
}

Responder WebContext::responder_for(Ref<WebKitURISchemeRequest> request) {
  auto pending = std::make_shared<PendingRequest>(backend_, std::move(request));
  return Responder([pending](Answer answer) {
    SchemeResponse response = answer_response(std::move(answer));
    if (pending->backend().on_main_thread()) {
      pending->finish(std::move(response));
      return;
    }
    // Answered from a worker: the request is finished on the main thread. When the loop
    // has ended there is no page left to answer.
    (void)pending->backend().post(
        [pending, response = std::move(response)]() mutable { pending->finish(std::move(response)); });
  });
}

}  // namespace korvenhale::shell::gtk
