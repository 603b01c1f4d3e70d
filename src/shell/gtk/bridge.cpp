// The page bridge: commands, events and capability-checked shell operations
// from the program's own local pages, and the page scheme.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/assets.hpp"
#include "page_api_js.hpp"
#include "platform/platform.hpp"
#include "shell/bridge_message.hpp"
#include "shell/gtk/internal.hpp"

namespace tessivane::shell {
namespace gtk {

ReplyPtr make_reply(WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& label);

namespace {

Json monitor_json(const platform::Monitor& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.x}, {"y", m.y}}},
              {"size", {{"width", m.width}, {"height", m.height}}},
              {"scaleFactor", m.scale}};
}

std::string arg_label(const Json& args, const std::string& caller) {
  auto it = args.find("label");
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : caller;
}

double arg_number(const Json& args, const char* key) {
  auto it = args.find(key);
  return (it != args.end() && it->is_number()) ? it->get<double>() : 0.0;
}

// A member of the wrong type reads as absent: Json::value() would throw, and
// nothing may throw out of a message callback (the process would abort).
bool arg_flag(const Json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return (it != args.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

GdkWindowEdge edge_of(const std::string& dir) {
  static const std::pair<const char*, GdkWindowEdge> table[] = {
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"West", GDK_WINDOW_EDGE_WEST},
      {"East", GDK_WINDOW_EDGE_EAST},           {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}};
  for (auto& [n, e] : table)
    if (dir == n) return e;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// A drag or resize started by the page continues under the window manager,
// from the pointer's current position.
void begin_wm_drag(Frame& f, bool resize, GdkWindowEdge edge) {
  GdkDisplay* display = gtk_widget_get_display(f.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (resize)
    gtk_window_begin_resize_drag(GTK_WINDOW(f.window), edge, 1, x, y, GDK_CURRENT_TIME);
  else
    gtk_window_begin_move_drag(GTK_WINDOW(f.window), 1, x, y, GDK_CURRENT_TIME);
}

// One shell operation, already allowed by the capability.
Answer shell_operation(const std::string& op, const Json& args, const std::string& caller) {
  const auto& c = *g_config;
  if (op == "app:version") return answer_value(c.identity.version);
  if (op == "app:name") return answer_value(c.identity.product_name);
  if (op == "app:identifier") return answer_value(c.identity.identifier);
  if (op == "app:shell_version") return answer_value(c.identity.version);
  if (op == "app:supports_multiple_windows") return answer_value(true);
  if (op == "app:bundle_type") return answer_null();

  if (op.rfind("window:", 0) != 0) return answer_error("the shell does not offer " + op + " on this desktop");
  const std::string name = op.substr(7);
  const std::string label = arg_label(args, caller);

  if (name == "primary_monitor") {
    auto m = platform::primary_monitor();
    return answer_value(m ? monitor_json(*m) : Json());
  }
  if (name == "available_monitors") {
    Json out = Json::array();
    for (const auto& m : platform::monitors()) out.push_back(monitor_json(m));
    return answer_value(out);
  }
  if (name == "cursor_position") {
    auto p = platform::pointer();
    if (!p) return answer_error("the cursor position is unknown");
    return answer_value(Json{{"x", p->x}, {"y", p->y}});
  }
  if (name == "get_all_windows") return answer_value(window_labels());

  Frame* f = find_frame(label);
  if (!f) return answer_error("window not found: " + label);
  GtkWindow* w = GTK_WINDOW(f->window);

  if (name == "scale_factor") return answer_value(*scale_factor(label));
  if (name == "inner_position" || name == "outer_position") {
    auto r = window_rect(label);
    if (!r) return answer_error("the window has no position yet");
    return answer_value(Json{{"x", r->x}, {"y", r->y}});
  }
  if (name == "inner_size" || name == "outer_size") {
    auto r = window_rect(label);
    if (!r) return answer_error("the window has no size yet");
    return answer_value(Json{{"width", r->w}, {"height", r->h}});
  }
  if (name == "is_visible") return answer_value(*is_visible(label));
  if (name == "is_minimized") return answer_value(*is_minimized(label));
  if (name == "is_focused") return answer_value(gtk_window_is_active(w) != FALSE);
  if (name == "is_always_on_top") {
    GdkWindow* gw = gtk_widget_get_window(f->window);
    return answer_value(gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE) != 0);
  }
  if (name == "is_fullscreen" || name == "is_maximized") return answer_value(false);
  if (name == "is_decorated") return answer_value(gtk_window_get_decorated(w) != FALSE);
  if (name == "is_resizable") return answer_value(gtk_window_get_resizable(w) != FALSE);
  if (name == "is_maximizable") return answer_value(false);
  if (name == "is_minimizable" || name == "is_enabled") return answer_value(true);
  if (name == "is_closable") return answer_value(gtk_window_get_deletable(w) != FALSE);
  if (name == "title") return answer_value(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
  if (name == "theme") return answer_value("dark");
  if (name == "current_monitor") {
    auto m = current_monitor(label);
    return answer_value(m ? monitor_json(*m) : Json());
  }
  if (name == "show") return show(label), answer_null();
  if (name == "hide") return hide(label), answer_null();
  if (name == "minimize") return minimize(label), answer_null();
  if (name == "unminimize") return unminimize(label), answer_null();
  if (name == "set_focus") return set_focus(label), answer_null();
  if (name == "center") {
    if (auto m = current_monitor(label)) {
      auto r = window_rect(label);
      if (r) set_position_physical(label, m->x + (static_cast<int>(m->width) - r->w) / 2,
                                   m->y + (static_cast<int>(m->height) - r->h) / 2);
    }
    return answer_null();
  }
  if (name == "set_position") {
    double x = arg_number(args, "x"), y = arg_number(args, "y");
    bool physical = arg_flag(args, "physical", false);
    if (physical) set_position_physical(label, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    else set_position_logical(label, x, y);
    return answer_null();
  }
  if (name == "set_size") {
    double wd = arg_number(args, "width"), ht = arg_number(args, "height");
    bool physical = arg_flag(args, "physical", false);
    int s = gtk_widget_get_scale_factor(f->window);
    if (!physical) s = 1;
    if (wd >= 1 && ht >= 1)
      gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(wd / s))),
                        std::max(1, static_cast<int>(std::lround(ht / s))));
    return answer_null();
  }
  if (name == "set_always_on_top") return set_always_on_top(label, arg_flag(args, "on", true)), answer_null();
  if (name == "start_dragging") return begin_wm_drag(*f, false, GDK_WINDOW_EDGE_NORTH_WEST), answer_null();
  if (name == "start_resize_dragging") {
    auto it = args.find("direction");
    std::string dir = (it != args.end() && it->is_string()) ? it->get<std::string>() : "SouthEast";
    begin_wm_drag(*f, true, edge_of(dir));
    return answer_null();
  }
  return answer_error("the shell does not offer " + op + " on this desktop");
}

struct BridgeSource {
  std::string label;
};

// Only our own frames on the local page origin may reach the core.
Frame* sender_frame(const BridgeSource& src) {
  Frame* f = find_frame(src.label);
  if (!f || !f->local || !f->view) return nullptr;
  const char* uri = webkit_web_view_get_uri(f->view);
  std::string origin = std::string(config::kPageOrigin) + "/";
  if (!uri || std::string(uri).rfind(origin, 0) != 0) return nullptr;
  return f;
}

// A string's text, whole (it may hold NUL characters); none for any other value.
std::optional<std::string> string_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

// A message is its JSON text, or the pair [JSON text, the text attached to it].
ParsedMessage read_message(JSCValue* value) {
  if (jsc_value_is_string(value)) return parse_bridge_message(string_of(value).value_or(""));
  if (!jsc_value_is_array(value)) return ParsedMessage{std::nullopt, "malformed call"};
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const bool pair = jsc_value_is_number(length) && jsc_value_to_double(length) == 2;
  g_object_unref(length);
  if (!pair) return ParsedMessage{std::nullopt, "malformed call"};
  JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
  JSCValue* second = jsc_value_object_get_property_at_index(value, 1);
  std::optional<std::string> text = string_of(first), attached = string_of(second);
  g_object_unref(first);
  g_object_unref(second);
  if (!text || !attached) return ParsedMessage{std::nullopt, "malformed call"};
  return parse_bridge_message(*text, std::move(attached));
}

void handle_message(const BridgeSource* src, JSCValue* value, const ReplyPtr& reply) {
  Frame* f = sender_frame(*src);
  if (!f) {
    reply_send(reply, answer_error("this page may not call the core"));
    return;
  }
  ParsedMessage parsed = read_message(value);
  if (!parsed.message) {
    reply_send(reply, answer_error(parsed.error));
    return;
  }
  BridgeMessage& msg = *parsed.message;
  switch (msg.kind) {
    case BridgeMessage::Kind::Invoke: {
      CommandRequest req;
      req.name = std::move(msg.name);
      req.args = std::move(msg.args);
      req.window = src->label;
      req.reply = reply;
      if (!g_spec.on_command || !g_spec.on_command(req))
        reply_send(reply, answer_error("Command " + req.name + " not found"));
      return;
    }
    case BridgeMessage::Kind::Emit:
      if (msg.target) emit_to(*msg.target, msg.event, msg.payload);
      else emit(msg.event, msg.payload);
      reply_send(reply, answer_null());
      return;
    case BridgeMessage::Kind::Shell: {
      const auto& cap = g_config->capability;
      bool covered = std::find(cap.windows.begin(), cap.windows.end(), src->label) != cap.windows.end();
      if (!covered || !cap.allows(msg.op)) {
        reply_send(reply, answer_error(msg.op + " not allowed"));
        return;
      }
      // The HTTP fetch answers later, from its worker; its URL scope is checked there.
      if (msg.op.rfind("http:", 0) == 0) {
        http_operation(msg.op, msg.args, src->label, reply);
        return;
      }
      reply_send(reply, shell_operation(msg.op, msg.args, src->label));
      return;
    }
  }
  reply_send(reply, answer_error("malformed call"));
}

// The signal's handler answers a boolean: TRUE says the message is handled
// here and its reply, which the Reply holds, may come later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  ReplyPtr reply = make_reply(raw_reply, jsc_value_get_context(value), static_cast<const BridgeSource*>(data)->label);
  // An exception must not unwind into WebKit: the page gets an error and the
  // program goes on. A reply already sent is not sent again.
  try {
    handle_message(static_cast<const BridgeSource*>(data), value, reply);
  } catch (const std::exception& e) {
    reply_send(reply, answer_error(std::string("the call failed: ") + e.what()));
  } catch (...) {
    reply_send(reply, answer_error("the call failed"));
  }
  return TRUE;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A long answer to a page call, held for the page that asked (see
// Reply::finish); read once, and only by that page's own view.
constexpr const char* kHeldAnswerPath = "/.held/";
config::AssetAnswer held_answer_request(WebKitURISchemeRequest* request, const std::string& id) {
  config::AssetAnswer answer;
  WebKitWebView* asker = webkit_uri_scheme_request_get_web_view(request);
  std::optional<std::string> text;
  for (auto& [label, f] : frames())
    if (f.local && f.view && f.view == asker) text = take_held_answer(id, label);
  if (!text) {
    answer.status = 404;
    answer.content_type = "text/plain";
    answer.body = "no such answer";
    return answer;
  }
  answer.status = 200;
  answer.content_type = "application/json";
  answer.headers = {{"Cache-Control", "no-store"}};
  answer.body = std::move(*text);
  return answer;
}

constexpr size_t kFreedOffLoop = 64 * 1024;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = config::kPageOrigin;
  std::string path = uri.rfind(origin, 0) == 0 ? uri.substr(origin.size()) : std::string();
  if (path.empty() && uri.rfind(origin, 0) != 0) {
    GError* e = g_error_new_literal(g_quark_from_static_string("qvx"), 1, "not a page of this application");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  config::AssetAnswer answer;
  if (path.rfind(kHeldAnswerPath, 0) == 0) answer = held_answer_request(request, path.substr(std::strlen(kHeldAnswerPath)));
  else answer = config::answer_asset_request(*g_config->assets, path, g_config->security.csp, origin);
  // The body moves into the answer's bytes; no copy of a large asset. WebKit
  // lets go of them on the loop; a large body (a capture's picture) is freed
  // on the ordered worker instead: freeing it hands its pages back to the
  // system, which held the loop for milliseconds.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) {
        auto* text = static_cast<std::string*>(p);
        if (text->size() < kFreedOffLoop) delete text;
        else run_in_order([text] { delete text; });
      },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : answer.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* ucm, const std::string& label) {
  auto* src = new BridgeSource{label};  // lives as long as the manager
  g_signal_connect_data(ucm, "script-message-with-reply-received::qvx", G_CALLBACK(on_message), src,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeSource*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qvx", nullptr);
  // The label is one of our own fixed labels; it is still written as a
  // JSON string so no character of it could end the literal.
  std::string quoted = Json(label).dump();
  std::string script = replace_all(kPageApiScript, "'@LABEL@'", quoted);
  // The server origin is a build setting checked at start (https, no
  // trailing slash); as JSON text it cannot break out of its literal either.
  script = replace_all(script, "'@SERVER@'", Json(g_config->server_origin).dump());
  // The product website is the first of the allowed link prefixes.
  std::string site = g_config->allowed_link_prefixes.empty() ? std::string() : g_config->allowed_link_prefixes.front();
  if (!site.empty() && site.back() == '/') site.pop_back();
  script = replace_all(script, "'@SITE@'", Json(site).dump());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
#ifdef TESSIVANE_TEST_HOOKS
  // QVX_TEST_STORAGE_SEED=/path/seed.json (a JSON object): before any page
  // script runs, each key that page storage does not hold yet is set to its
  // value's JSON text. Desktop tests start from a fresh profile; this lets
  // them begin past the first-run wizard, which would otherwise show and
  // take the focus at every start.
  if (const char* seed_file = std::getenv("QVX_TEST_STORAGE_SEED"); seed_file && *seed_file) {
    std::ifstream in(seed_file);
    Json seed = Json::parse(in, nullptr, false);
    if (seed.is_object()) {
      std::string seeding = "(() => { const seed = " + seed.dump() +
                            "; try { for (const [k, v] of Object.entries(seed))"
                            " if (localStorage.getItem(k) === null) localStorage.setItem(k, JSON.stringify(v)); }"
                            " catch (e) {} })();";
      WebKitUserScript* ss = webkit_user_script_new(seeding.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, ss);
      webkit_user_script_unref(ss);
    }
  }
#endif
}

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, config::kPageScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, config::kPageScheme);
}

void maybe_run_test_script(Frame& frame) {
#ifdef TESSIVANE_TEST_HOOKS
  // QVX_TEST_EVAL="label=/path/script.js[;label=/path/other.js...]": each
  // script's text is the body of an async function, run once in that
  // window's first loaded page; its result is printed as
  // "[qvx-test] label <json>". "label@/page.html=/path/script.js" runs it
  // instead in the first load of that page in the window (a page the window
  // moves on to, such as the first-run wizard), printed under "label@/page.html".
  const char* spec = std::getenv("QVX_TEST_EVAL");
  if (!spec) return;
  const char* uri = webkit_web_view_get_uri(frame.view);
  const std::string origin = config::kPageOrigin;
  std::string path = uri && std::string(uri).rfind(origin, 0) == 0 ? std::string(uri).substr(origin.size()) : "";
  path = path.substr(0, path.find_first_of("?#"));
  std::string file, key;
  std::stringstream pairs(spec);
  for (std::string pair; std::getline(pairs, pair, ';');) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = pair.substr(0, eq);
    if (name == frame.label && key.empty()) key = name, file = pair.substr(eq + 1);
    if (name == frame.label + "@" + path) key = name, file = pair.substr(eq + 1);
  }
  static std::vector<std::string> done;
  // A plain label is spent by the window's first page, whichever it is.
  const bool first_page = std::find(done.begin(), done.end(), frame.label) == done.end();
  if (first_page) done.push_back(frame.label);
  if (file.empty() || (key == frame.label && !first_page) || std::find(done.begin(), done.end(), "@" + key) != done.end()) return;
  done.push_back("@" + key);
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  std::string wrapped = "return (async () => {\n" + body.str() + "\n})().then(v => JSON.stringify({ok: true, value: v === undefined ? null : v}), e => JSON.stringify({ok: false, error: String(e)}));";
  auto* label = g_strdup(key.c_str());
  webkit_web_view_call_async_javascript_function(
      frame.view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        char* text = v ? jsc_value_to_string(v) : nullptr;
        std::printf("[qvx-test] %s %s\n", static_cast<char*>(data),
                    text ? text : (err ? Json({{"ok", false}, {"error", err->message}}).dump().c_str() : "null"));
        std::fflush(stdout);
        g_free(text);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        g_free(data);
      },
      label);
#else
  (void)frame;
#endif
}

}  // namespace gtk
}  // namespace tessivane::shell
