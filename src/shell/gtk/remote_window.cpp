// A window for a remote page (the sign-in overlay): the account service's own
// page, kept apart from the program's pages. Its webview lives in a web
// context of its own (its own web process and storage, no page scheme), its
// content manager has no message handler and no page API script, and the
// frame is marked remote, so the bridge's sender check and the event delivery
// both pass it by.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "shell/gtk/internal.hpp"

namespace tessivane::shell {
namespace gtk {
namespace {

struct RemoteRules {
  std::string label;
  std::function<bool(const std::string&)> allow_navigation;
  std::function<void(const std::string&)> on_new_window;
  std::function<void(const std::string&)> on_load_failed;
};

WebKitWebContext* remote_context() {
  static WebKitWebContext* ctx = new_web_context(g_config->folders.local_data + "/remote-webview");
  return ctx;
}

gboolean on_remote_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* rules = static_cast<RemoteRules*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!answer_is_download(decision)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (rules->on_new_window) rules->on_new_window(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!rules->allow_navigation || !rules->allow_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A page that asks for a new webview directly gets none.
GtkWidget* on_remote_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_remote_delete(GtkWidget*, GdkEvent*, gpointer data) {
  RunEvent e;
  e.kind = RunEvent::Kind::CloseRequested;
  e.label = static_cast<RemoteRules*>(data)->label;
  if (g_spec.on_run_event) g_spec.on_run_event(e);
  return e.refuse ? TRUE : FALSE;
}

void on_remote_destroy(GtkWidget*, gpointer data) { frames().erase(static_cast<RemoteRules*>(data)->label); }

void on_remote_load(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  if (Frame* f = find_frame(static_cast<RemoteRules*>(data)->label)) maybe_run_test_script(*f);
}

gboolean on_remote_load_failed(WebKitWebView*, WebKitLoadEvent, const char*, GError* err, gpointer data) {
  // Our own navigation rule refusing a link, and a load replaced by a newer
  // one, end in this signal too; neither is the page failing.
  if (!err || err->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(err, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  auto* rules = static_cast<RemoteRules*>(data);
  if (rules->on_load_failed) rules->on_load_failed(err->message ? err->message : "");
  return FALSE;
}

#ifdef TESSIVANE_TEST_HOOKS
// Test builds only: the stand-in server's certificate comes from a throw-away
// CA named by the standard CA-bundle variable, which WebKit's TLS does not
// read. A certificate that this CA verifies for the host is allowed and the
// page loaded again; anything else stays refused.
gboolean on_remote_tls_error(WebKitWebView* view, const char* uri, GTlsCertificate* cert, GTlsCertificateFlags,
                             gpointer) {
  const char* ca_file = std::getenv("CURL_CA_BUNDLE");
  if (!ca_file || !*ca_file) return FALSE;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return FALSE;
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  GTlsCertificate* ca = g_tls_certificate_new_from_file(ca_file, nullptr);
  if (!ca) return FALSE;
  GSocketConnectable* id = g_network_address_new(host.c_str(), 443);
  GTlsCertificateFlags flags = g_tls_certificate_verify(cert, id, ca);
  g_object_unref(id);
  g_object_unref(ca);
  if (flags != 0) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}
#endif

std::string build(const RemoteWindowSpec& spec) {
  if (find_frame(spec.label)) return "a window labelled " + spec.label + " already exists";
  if (spec.url.rfind("https://", 0) != 0) return "a remote window needs an https address";
  // The rules live as long as the window; the signal closures own them.
  auto* rules = new RemoteRules{spec.label, spec.allow_navigation, spec.on_new_window, spec.on_load_failed};

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, v);
  gtk_widget_set_app_paintable(w, TRUE);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);  // composited, as the local frames (app.cpp)
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();  // no handler, no script
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", remote_context(),
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect_data(w, "destroy", G_CALLBACK(on_remote_destroy), rules,
                        [](gpointer p, GClosure*) { delete static_cast<RemoteRules*>(p); }, GConnectFlags(0));
  g_signal_connect(w, "delete-event", G_CALLBACK(on_remote_delete), rules);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_remote_policy), rules);
  open_lists_in_dark(view);
  g_signal_connect(view, "create", G_CALLBACK(on_remote_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_remote_load), rules);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_remote_load_failed), rules);
#ifdef TESSIVANE_TEST_HOOKS
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_remote_tls_error), nullptr);
#endif

  gtk_widget_realize(w);
  Frame f;
  f.label = spec.label;
  f.window = w;
  f.view = view;
  f.local = false;
  frames()[spec.label] = f;
  webkit_web_view_load_uri(view, spec.url.c_str());
  return {};
}

}  // namespace

namespace {
// Cancelled before WebKit picks a folder: nothing is created or replaced.
gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string shown = uri ? uri : "";
  std::fprintf(stderr, "[tessivane] download refused: %s\n", shown.substr(0, shown.find_first_of("?#")).c_str());
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  webkit_download_cancel(download);
}
constexpr double kMemoryCheckSecs = 300;
}  // namespace

WebKitWebContext* new_web_context(const std::string& base) {
  WebKitWebsiteDataManager* data;
  if (config::make_private_dir(base) && config::make_private_dir(base + "/cache")) {
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           (base + "/cache").c_str(), nullptr);
  } else {
    // Page storage holds the sign-in token: never in a folder that is not
    // ours alone. Kept in memory instead, for this run only.
    std::fprintf(stderr, "[tessivane] %s is not a private folder; page storage is kept in memory for this run\n",
                 base.c_str());
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The web process measures its memory by reading its own smaps, tens of
  // milliseconds for a process of this many mappings; every 30 s, by
  // default. The pages' memory is small and flat: every 5 minutes will do.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSecs);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return context;
}

// An answer the view cannot show, or one the server marks as a file to save,
// would be handed to a download.
bool answer_is_download(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_mime_type_supported(response)) return true;
  WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
  SoupMessageHeaders* headers = answer ? webkit_uri_response_get_http_headers(answer) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  std::string d = disposition;
  while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.erase(0, 1);
  return g_ascii_strncasecmp(d.c_str(), "attachment", 10) == 0;
}
}  // namespace gtk

using namespace gtk;

std::string create_remote_window(const RemoteWindowSpec& spec) {
  return on_loop<std::string>([&] { return build(spec); });
}

bool run_script(const std::string& label, const std::string& script) {
  auto run = [label, script] {
    if (Frame* f = find_frame(label); f && f->view)
      webkit_web_view_evaluate_javascript(f->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  if (on_main_thread()) {
    if (!find_frame(label)) return false;
    run();
    return true;
  }
  if (!has_window(label)) return false;
  post_to_main(run);
  return true;
}

}  // namespace tessivane::shell
