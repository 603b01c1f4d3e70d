/* The page bridge's floor: the least WebKitGTK 4.1's script messages cost to
 * carry a read's 16 KB body from a page to the program and a short answer
 * back, with nothing of the program in between. One 124 x 124 window shows a
 * page whose script posts to a "floor" handler with reply; the handler
 * answers at once with the message's length. The page times, over 200 round
 * trips in batches of 10 (its clock is coarse), each form a body can take:
 * an empty message, the body as one message, and the body in pieces of 3,400
 * characters all sent at once, each beside a short message of its own
 * ([JSON text, piece]), as the program's page fetch sends it (a message over
 * about 3.7 KB goes through shared memory). It prints
 * "bridge {json}" with the median per round trip of each form, in ms, and
 * quits. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static const char kPage[] =
    "<!doctype html><meta charset=utf-8><body style='background:transparent'><script>\n"
    "const h = window.webkit.messageHandlers.floor;\n"
    "const body = JSON.stringify({ image: 'data:image/png;base64,' + 'A'.repeat(16 * 1024), into: 'en',"
    " targets: ['en'], source: 'auto', since: [] });\n"
    "const PIECE = 3400;\n"
    "const wrap = (part, text) => JSON.stringify({ kind: 'shell', op: 'http:fetch', args: { rid: 1, part, text } });\n"
    "const head = (part) => JSON.stringify({ kind: 'shell', op: 'http:fetch', args: { rid: 1, part }, attach: 'text' });\n"
    "const forms = {\n"
    "  empty: () => h.postMessage(wrap(0, '')),\n"
    "  one: () => h.postMessage(wrap(0, body)),\n"
    "  pieces: () => {\n"
    "    const sent = [];\n"
    "    for (let i = 0, part = 0; i < body.length; i += PIECE, part++) sent.push(h.postMessage([head(part), body.slice(i, i + PIECE)]));\n"
    "    return Promise.all(sent);\n"
    "  },\n"
    "};\n"
    "(async () => {\n"
    "  const out = {};\n"
    "  for (const [name, trip] of Object.entries(forms)) {\n"
    "    for (let i = 0; i < 20; i++) await trip();\n"
    "    const per = [];\n"
    "    for (let b = 0; b < 20; b++) {\n"
    "      const t = performance.now();\n"
    "      for (let i = 0; i < 10; i++) await trip();\n"
    "      per.push((performance.now() - t) / 10);\n"
    "    }\n"
    "    per.sort((a, b) => a - b);\n"
    "    out[name] = per[per.length >> 1];\n"
    "  }\n"
    "  h.postMessage('result ' + JSON.stringify(out));\n"
    "})();\n"
    "</script>";

static gboolean on_message(WebKitUserContentManager *ucm, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer unused) {
  (void)ucm;
  (void)unused;
  // A piece beside its message: the answer is the piece's length.
  if (jsc_value_is_array(value)) {
    JSCValue *piece = jsc_value_object_get_property_at_index(value, 1);
    GBytes *bytes = jsc_value_to_string_as_bytes(piece);
    char answer[32];
    snprintf(answer, sizeof answer, "%zu", g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    g_object_unref(piece);
    JSCValue *v = jsc_value_new_string(jsc_value_get_context(value), answer);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  char *text = jsc_value_to_string(value);
  if (strncmp(text, "result ", 7) == 0) {
    printf("bridge %s\n", text + 7);
    fflush(stdout);
    g_free(text);
    gtk_main_quit();
    return TRUE;
  }
  char answer[32];
  snprintf(answer, sizeof answer, "%zu", strlen(text));
  g_free(text);
  JSCValue *v = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bridge floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 124, 124);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", NULL);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
