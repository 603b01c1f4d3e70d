// The tray icon. Current desktops show a StatusNotifierItem (an object on the
// session bus, registered with the desktop's StatusNotifierWatcher, its menu a
// com.canonical.dbusmenu object); older panels embed an XEmbed icon in their
// system tray. The item is used when a watcher is on the bus, the XEmbed icon
// when a system tray is there, and without either the program runs without a
// tray. Everything here runs on the event loop; the public functions hand
// themselves to it.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "config/icon.hpp"
#include "shell/gtk/internal.hpp"

namespace tessivane::shell {
namespace {

// The bus name to look for, and also the interface name used when register_with_watcher calls it.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The watcher is told only a bus name, so the item has to sit at this conventional path for a
// desktop to find it.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, to export the menu object and as the value of the item's Menu property; both must
// name the same path.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls and property reads against this text before on_method or on_get
// runs, so the argument types here must match the format strings unpacked there. The order of the
// two interfaces matters as well: start_item takes the item as interfaces[0] and the menu as
// interfaces[1].
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// One tray icon in either of its two forms. After a successful start either bus or icon is set,
// not both; the stop functions test these pointers to know what there is to undo.
struct Tray {
  std::string id, tooltip;
  std::vector<TrayItem> items;
  // The StatusNotifierItem.
  GDBusConnection* bus = nullptr;
  // Made afresh by start_item and read again each time a watcher appears.
  std::string bus_name;
  // GDBus ids, where 0 means not registered; stop_item skips the zeros, so a half-started item can
  // be undone too.
  guint item_object = 0, menu_object = 0, watcher_watch = 0;
  // The XEmbed icon.
  GtkStatusIcon* icon = nullptr;
  // The menu the program pops up itself (XEmbed, and an item's ContextMenu).
  GtkWidget* menu = nullptr;
};

// At most one tray exists. The bus and icon callbacks get no user data and look here instead, so a
// call that arrives after the tray is gone finds null, not a dead pointer.
std::unique_ptr<Tray> g_tray;  // event loop only
// Parsed by the first start_item and kept for later trays.
GDBusNodeInfo* g_node = nullptr;

// Bus and widget strings must be UTF-8 without NUL; a page's text always is,
// and anything else is mended rather than refused.
std::string bus_text(const std::string& text) {
  // Without a NUL, find gives npos and substr keeps the whole text; "ab\0cd" becomes "ab".
  std::string cut = text.substr(0, text.find('\0'));
  if (g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr)) return cut;
  // Each invalid byte becomes the Unicode replacement character. The result is a new C string that
  // has to be freed once it is copied.
  gchar* fixed = g_utf8_make_valid(cut.data(), static_cast<gssize>(cut.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// Both menus end here, the GTK popup through on_menu_item and the desktop's own through
// menu_event, so the program sees the same item id either way.
void choose(const std::string& item_id) {
  if (gtk::g_spec.on_tray_menu) gtk::g_spec.on_tray_menu(item_id);
}

// Shared by the item's Activate call and a left click on the XEmbed icon.
void activate() {
  if (gtk::g_spec.on_tray_activate) gtk::g_spec.on_tray_activate();
}

// ---- the program's own popup menu -------------------------------------------------

void on_menu_item(GtkMenuItem*, gpointer data) { choose(static_cast<const char*>(data)); }

// Builds the menu on first use and keeps it. The cache needs no refresh, because a Tray's items
// are set once and a new tray_create replaces the whole Tray.
GtkWidget* popup_menu(Tray& t) {
  if (t.menu) return t.menu;
  t.menu = gtk_menu_new();
  // The Tray holds its own reference, which drop_tray gives back after destroying the widget.
  g_object_ref_sink(t.menu);
  for (const auto& item : t.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(bus_text(item.text).c_str());
    // The handler gets its own copy of the id, freed with the signal closure, so it does not point
    // into the item list.
    g_signal_connect_data(mi, "activate", G_CALLBACK(on_menu_item), g_strdup(item.id.c_str()),
                          [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), mi);
    gtk_widget_show(mi);
  }
  return t.menu;
}

// With no event passed, GTK works from the current one; the x and y of a ContextMenu call are not
// used.
void pop_up(Tray& t) { gtk_menu_popup_at_pointer(GTK_MENU(popup_menu(t)), nullptr); }

// ---- StatusNotifierItem --------------------------------------------------------------

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The default window icon as the item's ARGB32 pixmap, bytes in network order.
GVariant* icon_pixmaps() {
  const config::RgbaImage& img = config::default_window_icon();
  // A missing or empty image gives an empty array, still of the type the property declares.
  if (!img.rgba || img.width <= 0 || img.height <= 0) return empty_pixmaps();
  // Widened before multiplying, so the pixel count is not worked out in int.
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  std::vector<guint8> argb(n * 4);
  // Moves alpha from last to first in each pixel: R=10, G=20, B=30, A=255 is stored as 255, 10,
  // 20, 30. Writing single bytes gives network order on any machine.
  for (size_t i = 0; i < n; ++i) {
    argb[i * 4 + 0] = img.rgba[i * 4 + 3];
    argb[i * 4 + 1] = img.rgba[i * 4 + 0];
    argb[i * 4 + 2] = img.rgba[i * 4 + 1];
    argb[i * 4 + 3] = img.rgba[i * 4 + 2];
  }
  // Copies the bytes, so the vector may end with this function.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", img.width, img.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Returns a new floating value, or null for an unknown name, which on_get turns into a bus error.
GVariant* item_property(const Tray& t, const std::string& name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(t.id.c_str());
  if (name == "Title") return g_variant_new_string(g_get_application_name() ? g_get_application_name() : "");
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return icon_pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), t.tooltip.c_str(), "");
  // A left click activates; only the right button asks for the menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // An object path, not a string: the declared type is "o", and GDBus expects the value to match
  // it.
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// The properties of the menu object as a whole; those of single entries come from
// entry_properties.
GVariant* menu_bus_property(const std::string& name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// dbusmenu reads "_" as a mnemonic mark; the labels are shown as written.
std::string menu_label(const std::string& text) {
  // "save_as" goes out as "save__as". Only the bus menu needs this, as popup_menu uses plain
  // labels, in which GTK reads no mnemonics.
  std::string out;
  for (char c : bus_text(text)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// No list, or an empty one, asks for every property, as dbusmenu callers expect.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  for (gsize i = 0; i < g_variant_n_children(names); ++i) {
    // "&s" borrows the string from the array, so there is nothing to free.
    const gchar* n = nullptr;
    g_variant_get_child(names, i, "&s", &n);
    if (g_strcmp0(n, name) == 0) return true;
  }
  return false;
}

// Menu entries: 0 is the root, 1.. the items in their order.
bool valid_entry(const Tray& t, gint32 id) { return id >= 0 && id <= static_cast<gint32>(t.items.size()); }

// The id must have passed valid_entry, because the item lookup below is not checked. A null names
// list gives all the properties.
GVariant* entry_properties(const Tray& t, gint32 id, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // A value nobody asked for is still floating; taking the reference and dropping it frees it,
  // where the builder would otherwise have taken it over.
  auto put = [&](const char* key, GVariant* value) {
    if (wanted(names, key)) g_variant_builder_add(&b, "{sv}", key, value);
    else g_variant_unref(g_variant_ref_sink(value));
  };
  // The root has no label; it only says that it holds a submenu, even when the item list is empty.
  if (id == 0) {
    put("children-display", g_variant_new_string("submenu"));
  } else {
    // Entry ids start at 1 and the vector at 0, so id 1 is items[0].
    put("label", g_variant_new_string(menu_label(t.items[static_cast<size_t>(id - 1)].text).c_str()));
    put("enabled", g_variant_new_boolean(TRUE));
    put("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// Builds an entry and, for the root, its children. Depth 0 gives the entry alone, and a negative
// depth has no limit. With two items, root at depth 1 yields entries 1 and 2, each with an empty
// child list. Items have no children, so the recursion ends after one level whatever the depth.
GVariant* layout(const Tray& t, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (gint32 k = 1; k <= static_cast<gint32>(t.items.size()); ++k)
      g_variant_builder_add(&kids, "v", layout(t, k, depth - 1, names));
  // Takes over both the property dictionary and the child builder, so neither is freed here.
  return g_variant_new("(i@a{sv}av)", id, entry_properties(t, id, names), &kids);
}

// Checks the tray and the id again, though on_method may have done so: in an EventGroup, the
// callback for an earlier event may have removed the tray or put a shorter one in its place.
// Events other than "clicked", and those on the root, are ignored.
void menu_event(gint32 id, const gchar* event) {
  if (!g_tray || id <= 0 || !valid_entry(*g_tray, id) || g_strcmp0(event, "clicked") != 0) return;
  choose(g_tray->items[static_cast<size_t>(id - 1)].id);
}

// Answers the call and gives up the invocation, so the caller must return without answering again.
void invalid(GDBusMethodInvocation* inv, const char* what) {
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", what);
}

// Serves both objects and tells them apart by interface. Each path must answer the invocation
// exactly once, since an answer also gives up our hold on it.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (!g_tray) return invalid(inv, "no tray");
  Tray& t = *g_tray;
  // Copied because the name comes with the invocation, and the item branch compares it after the
  // answer has given that up.
  const std::string m = method;
  if (g_strcmp0(iface, "org.kde.StatusNotifierItem") == 0) {
    // An empty answer goes out before the program's callback runs, so the desktop does not wait on
    // it. SecondaryActivate and Scroll get this answer too and do nothing more.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate") activate();
    else if (m == "ContextMenu") pop_up(t);
    return;
  }
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands over a reference to the name list, which both ways out of this branch must drop.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (!valid_entry(t, parent)) {
      g_variant_unref(names);
      return invalid(inv, "no such menu entry");
    }
    GVariant* l = layout(t, parent, depth, names);
    g_variant_unref(names);
    // The revision stays at 1, since the items of a Tray do not change during its life and no
    // LayoutUpdated is sent.
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", 1u, l));
  }
  if (m == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    const gint32* v = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    // Unknown ids are left out without an error: with two items, a request for 0, 2 and 5 is
    // answered for 0 and 2. The id array is released only after this loop, as v points into it.
    for (gsize i = 0; i < n; ++i)
      if (valid_entry(t, v[i])) g_variant_builder_add(&b, "(i@a{sv})", v[i], entry_properties(t, v[i], names));
    g_variant_unref(ids);
    g_variant_unref(names);
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!valid_entry(t, id)) return invalid(inv, "no such menu entry");
    // Builds the entry's full property set, then picks one by name. Taking the floating reference
    // makes the set ours to release.
    GVariant* props = g_variant_ref_sink(entry_properties(t, id, nullptr));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    if (!value) return invalid(inv, "no such property");
    return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The event name points into the parameters, which belong to the invocation; the copy outlives
    // the answer below.
    std::string ev = event ? event : "";
    // Answer first: a Quit ends the process soon after.
    g_dbus_method_invocation_return_value(inv, nullptr);
    return menu_event(id, ev.c_str());
  }
  if (m == "EventGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Valid events are collected first and acted on after the answer. The names are copied because
    // the borrowed string is good only for one round of the loop.
    std::vector<std::pair<gint32, std::string>> events;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    // g_variant_iter_loop releases data at each new round and at the end, so this loop must run to
    // its end; leaving early would mean releasing data by hand.
    while (g_variant_iter_loop(it, "(i&svu)", &id, &event, &data, &ts)) {
      // With two items, events for 1 and 7 put 1 in the queue and report 7 back as an error.
      if (valid_entry(t, id)) events.emplace_back(id, event ? event : "");
      else g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    for (const auto& [eid, ev] : events) menu_event(eid, ev.c_str());
    return;
  }
  // The menu never changes between showings, so no update is needed; the group form answers the
  // same with two empty lists.
  if (m == "AboutToShow") return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup")
    return g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                           g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  invalid(inv, "unknown method");
}

// GDBus takes a value or a set error, so a null result must always come with the error below.
// Without a tray every read fails this way.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name, GError** error,
                 gpointer) {
  GVariant* v = nullptr;
  if (g_tray)
    v = g_strcmp0(iface, "com.canonical.dbusmenu") == 0 ? menu_bus_property(name) : item_property(*g_tray, name);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// No setter is given, as every property in the introspection text is read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {}};

void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  if (!g_tray) return;
  // The watcher (a desktop's, restarted or new) learns of the item; a refusal
  // leaves the item where it is, unseen.
  g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
}

// The session bus, when this session has one. Never started on demand: a
// desktop without a bus has no watcher either.
GDBusConnection* session_bus() {
  // The bus counts as known if its address is set or its usual socket exists, for example
  // /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  bool known = (address && *address) ||
               (runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
  if (!known) return nullptr;
  // Returns a reference that the caller must drop: start_item does so on its early exit, and
  // stop_item once the Tray holds it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The bus going away must not take the program with it.
  if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Blocks the event loop for up to 2 seconds. An error or a timeout counts as no owner, which sends
// create_on_loop on to the XEmbed icon.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

bool request_name(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  // Any other code is a refusal here, even the one for a name this connection already owns;
  // start_item therefore asks for a new name each time.
  return code == 1;  // primary owner
}

// Before t.bus is set, an early exit cleans up after itself. After that, a false return may leave
// objects registered, and the caller must run stop_item.
bool start_item(Tray& t) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  if (!name_has_owner(bus, kWatcher)) {
    g_object_unref(bus);
    return false;
  }
  if (!g_node) g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static int serial = 0;
  // Process id plus a running number: process 1234 gets names ending in 1234-1, then 1234-2 when
  // the tray is made again.
  t.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  // Stored before anything is registered, because stop_item does nothing while this is null.
  t.bus = bus;
  t.item_object = g_dbus_connection_register_object(bus, kItemPath, g_node->interfaces[0], &kVTable, nullptr,
                                                    nullptr, nullptr);
  t.menu_object = g_dbus_connection_register_object(bus, kMenuPath, g_node->interfaces[1], &kVTable, nullptr,
                                                    nullptr, nullptr);
  if (!t.item_object || !t.menu_object || !request_name(bus, t.bus_name)) return false;
  // Registers now, and again whenever a watcher comes back.
  t.watcher_watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, register_with_watcher,
                                                   nullptr, nullptr, nullptr);
  return true;
}

// May be called on a Tray whose item never started, half started or was already stopped. The watch
// goes first, so no new registration is sent for an item being taken down.
void stop_item(Tray& t) {
  if (!t.bus) return;
  if (t.watcher_watch) g_bus_unwatch_name(t.watcher_watch);
  if (t.item_object) g_dbus_connection_unregister_object(t.bus, t.item_object);
  if (t.menu_object) g_dbus_connection_unregister_object(t.bus, t.menu_object);
  // Whatever was answered last (a Quit's reply) leaves before the process ends.
  g_dbus_connection_flush_sync(t.bus, nullptr, nullptr);
  g_object_unref(t.bus);
  t.bus = nullptr;
  t.item_object = t.menu_object = t.watcher_watch = 0;
}

// Announces the change in two ways, by the item's own signal, after which a desktop reads the
// property again, and by the standard properties signal, which carries the new value. It does
// nothing when the XEmbed icon is in use.
void item_tooltip_changed(Tray& t) {
  if (!t.bus) return;
  g_dbus_connection_emit_signal(t.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                nullptr);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "ToolTip", item_property(t, "ToolTip"));
  g_dbus_connection_emit_signal(t.bus, nullptr, kItemPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierItem", &changed, nullptr), nullptr);
}

// ---- XEmbed system tray ----------------------------------------------------------------

bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // XEmbed exists only under X11, so a Wayland display has no such tray.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // A running system tray owns the selection named after its screen, "_NET_SYSTEM_TRAY_S0" for
  // screen 0; no owner means no tray.
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* e, gpointer) {
  // A release of the left button; presses and double clicks do nothing.
  if (e->type == GDK_BUTTON_RELEASE && e->button == 1) activate();
  return TRUE;
}

void on_icon_menu(GtkStatusIcon*, guint, guint, gpointer) {
  if (g_tray) pop_up(*g_tray);
}

// GtkStatusIcon is deprecated in GTK 3; the warnings are silenced for this section only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
bool start_icon(Tray& t) {
  // Checked first because GTK would create the icon even with no tray to show it, and the program
  // would then believe it had one.
  if (!system_tray_present()) return false;
  const config::RgbaImage& img = config::default_window_icon();
  GdkPixbuf* pixels = nullptr;
  if (img.rgba && img.width > 0 && img.height > 0) {
    // Copies the pixels. The pixbuf keeps its own reference to the copy, so ours can go straight
    // after.
    GBytes* bytes = g_bytes_new(img.rgba, static_cast<gsize>(img.width) * static_cast<gsize>(img.height) * 4);
    // The image is already in the RGBA order GdkPixbuf uses, so unlike icon_pixmaps nothing is
    // moved; rows are width * 4 bytes with no padding.
    pixels = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
    g_bytes_unref(bytes);
  }
  t.icon = pixels ? gtk_status_icon_new_from_pixbuf(pixels) : gtk_status_icon_new();
  if (pixels) g_object_unref(pixels);
  gtk_status_icon_set_name(t.icon, t.id.c_str());
  gtk_status_icon_set_title(t.icon, g_get_application_name() ? g_get_application_name() : "");
  gtk_status_icon_set_tooltip_text(t.icon, t.tooltip.c_str());
  g_signal_connect(t.icon, "button-release-event", G_CALLBACK(on_icon_release), nullptr);
  g_signal_connect(t.icon, "popup-menu", G_CALLBACK(on_icon_menu), nullptr);
  gtk_status_icon_set_visible(t.icon, TRUE);
  return true;
}

void stop_icon(Tray& t) {
  if (!t.icon) return;
  gtk_status_icon_set_visible(t.icon, FALSE);
  g_object_unref(t.icon);
  t.icon = nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void drop_tray() {
  if (!g_tray) return;
  // Both stops are called without asking which form is in use; each returns at once if its part
  // was not started.
  stop_item(*g_tray);
  stop_icon(*g_tray);
  if (g_tray->menu) {
    // Destroying the menu makes GTK let go of it and frees the copied item ids; the unref then
    // drops the reference popup_menu took.
    gtk_widget_destroy(g_tray->menu);
    g_object_unref(g_tray->menu);
  }
  g_tray.reset();
}

bool create_on_loop(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items) {
  // The old tray goes first, whatever its id, so if the new one cannot start there is none at all.
  drop_tray();
  auto t = std::make_unique<Tray>();
  t->id = id;
  t->tooltip = bus_text(tooltip);
  t->items = items;
  // Must be in place before start_item, because the bus callbacks find the tray only through
  // g_tray.
  g_tray = std::move(t);
  if (start_item(*g_tray)) return true;
  // Undoes an item that got only part of the way, so that it does not stay on the bus beside the
  // XEmbed icon.
  stop_item(*g_tray);
  if (start_icon(*g_tray)) return true;
  // Neither form could start; clearing this makes tray_exists answer false.
  g_tray.reset();
  return false;
}

}  // namespace

bool tray_create(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items) {
  // Capturing by reference works because on_loop hands back the result, so the arguments outlive
  // the call.
  return gtk::on_loop<bool>([&] { return create_on_loop(id, tooltip, items); });
}

bool tray_exists(const std::string& id) {
  return gtk::on_loop<bool>([&] { return g_tray && g_tray->id == id; });
}

void tray_set_tooltip(const std::string& id, const std::string& text) {
  // Captures copies, unlike the functions above, because a posted call may run after this function
  // has returned.
  auto set = [id, text] {
    // By the time this runs the tray may be gone or replaced by one with another id; the text is
    // then dropped.
    if (!g_tray || g_tray->id != id) return;
    g_tray->tooltip = bus_text(text);
    item_tooltip_changed(*g_tray);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (g_tray->icon) gtk_status_icon_set_tooltip_text(g_tray->icon, g_tray->tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  };
  if (on_main_thread()) set();
  else post_to_main(set);
}

namespace gtk {
// Does not move to the event loop by itself, so it has to be called there.
void release_tray() { drop_tray(); }
}  // namespace gtk

}  // namespace tessivane::shell
