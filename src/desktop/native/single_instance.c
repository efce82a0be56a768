/* The claim is a name on the session bus made from the display's name. The
 * bus takes it back when its owner ends, a crash included, so no stale claim
 * can keep a later start from running; and two starts at once cannot both
 * get it. */
#include "desktop/native/single_instance.h"

#include <gtk/gtk.h>

#include "desktop/native/popup_native.h"

#define OBJECT_PATH "/org/quillfen/Toolbox"
#define INTERFACE_NAME "org.quillfen.Toolbox"

static const char interface_xml[] =
    "<node><interface name='" INTERFACE_NAME "'><method name='ShowPopup'/></interface></node>";

enum { SHOW_REPLY_LIMIT_MS = 5000, DISPLAY_NAME_LIMIT = 200 };
enum { NAME_PRIMARY_OWNER = 1, NAME_ALREADY_OWNER = 4 };

/* Kept for the life of the process: the name lives as long as it. */
static GDBusConnection* claim_bus;

/* "org.quillfen.Toolbox.display__0" for ":0"; a bus name's elements allow
 * letters, digits and "_" only. */
static char* bus_name_for_display(void) {
  GdkDisplay* display = gdk_display_get_default();
  const char* shown = display ? gdk_display_get_name(display) : "";
  GString* name = g_string_new(INTERFACE_NAME ".display_");
  for (int i = 0; shown && shown[i] && i < DISPLAY_NAME_LIMIT; i++)
    g_string_append_c(name, g_ascii_isalnum(shown[i]) ? shown[i] : '_');
  return g_string_free(name, FALSE);
}

static void on_method_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface,
                           const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer data) {
  if (g_strcmp0(method, "ShowPopup") == 0) popup_native_show(data);
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static const GDBusInterfaceVTable vtable = {on_method_call, NULL, NULL, {0}};

static gboolean export_show_popup(GDBusConnection* bus, qf_popup* popup) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, NULL);
  if (!node) return FALSE;
  guint id = g_dbus_connection_register_object(bus, OBJECT_PATH, node->interfaces[0], &vtable, popup, NULL, NULL);
  g_dbus_node_info_unref(node);
  return id != 0;
}

int single_instance_claim(qf_popup* popup) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  /* Without a session bus there is no one to share the claim with. */
  if (!bus) return 1;
  char* name = bus_name_for_display();
  /* Exported before the name is taken, so that no request finds it missing. */
  gboolean exported = export_show_popup(bus, popup);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  int claim = 1;
  if (result == NAME_PRIMARY_OWNER || result == NAME_ALREADY_OWNER || !reply || !exported) {
    /* Ours, or the bus could not say: run. */
    claim_bus = bus;
  } else {
    GVariant* shown = g_dbus_connection_call_sync(bus, name, OBJECT_PATH, INTERFACE_NAME, "ShowPopup", NULL, NULL,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, SHOW_REPLY_LIMIT_MS, NULL, NULL);
    claim = shown ? 0 : -1;
    if (shown) g_variant_unref(shown);
    g_object_unref(bus);
  }
  g_free(name);
  return claim;
}
