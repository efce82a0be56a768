/* WebKitGTK is opened at run time (popup_native.c), so its menu functions are
 * looked up by name, and the actions a text field keeps by their enum names,
 * whose numbers differ between releases. */
#include "desktop/native/popup_context_menu.h"

#include <dlfcn.h>

typedef GList* (*webkit_context_menu_get_items_fn)(void* menu);
typedef void (*webkit_context_menu_remove_fn)(void* menu, void* item);
typedef int (*webkit_context_menu_item_get_stock_action_fn)(void* item);
typedef gboolean (*webkit_hit_test_result_context_is_editable_fn)(void* hit);
typedef GType (*webkit_context_menu_action_get_type_fn)(void);

/* Null until resolve() has run; on_context_menu calls them only once kept_count is above zero. */
static webkit_context_menu_get_items_fn p_get_items;
static webkit_context_menu_remove_fn p_remove;
static webkit_context_menu_item_get_stock_action_fn p_get_stock_action;
static webkit_hit_test_result_context_is_editable_fn p_is_editable;

static const char* const text_field_actions[] = {
    "WEBKIT_CONTEXT_MENU_ACTION_CUT",
    "WEBKIT_CONTEXT_MENU_ACTION_COPY",
    "WEBKIT_CONTEXT_MENU_ACTION_PASTE",
};
static int kept_actions[G_N_ELEMENTS(text_field_actions)];
/* Zero also means that the lookup has not succeeded, which makes on_context_menu refuse every
   menu. */
static size_t kept_count;

/* Set on the view while a text field's menu is on screen. */
static const char menu_shown_key[] = "qf-context-menu-shown";

static gboolean kept(int action) {
  for (size_t i = 0; i < kept_count; i++)
    if (kept_actions[i] == action) return TRUE;
  return FALSE;
}

/* TRUE refuses the menu; FALSE shows what is left of it. */
static gboolean on_context_menu(GtkWidget* view, void* menu, GdkEvent* event, void* hit, gpointer data) {
  /* The count is tested first: it is nonzero only after all the function pointers were found, so
     p_is_editable can be called. */
  if (!kept_count || !hit || !p_is_editable(hit)) return TRUE;
  /* Walks a copy, since removing an item changes the menu's own list; g_list_free then releases
     only the copied cells, not the items. */
  GList* items = g_list_copy(p_get_items(menu));
  gboolean any = FALSE;
  for (GList* l = items; l; l = l->next) {
    /* With Undo, Cut and Copy in the menu, Undo is removed, any becomes TRUE and the handler
       returns FALSE to show the other two. */
    if (kept(p_get_stock_action(l->data)))
      any = TRUE;
    else
      p_remove(menu, l->data);
  }
  g_list_free(items);
  g_object_set_data(G_OBJECT(view), menu_shown_key, GINT_TO_POINTER(any));
  return !any;
}

static void on_context_menu_dismissed(GtkWidget* view, gpointer data) {
  g_object_set_data(G_OBJECT(view), menu_shown_key, NULL);
}

static void resolve(void* webkit) {
  /* Further installs reuse the first result; after a failed lookup the count is still zero, so the
     next one tries again. */
  if (kept_count || !webkit) return;
  p_get_items = (webkit_context_menu_get_items_fn)dlsym(webkit, "webkit_context_menu_get_items");
  p_remove = (webkit_context_menu_remove_fn)dlsym(webkit, "webkit_context_menu_remove");
  p_get_stock_action =
      (webkit_context_menu_item_get_stock_action_fn)dlsym(webkit, "webkit_context_menu_item_get_stock_action");
  p_is_editable =
      (webkit_hit_test_result_context_is_editable_fn)dlsym(webkit, "webkit_hit_test_result_context_is_editable");
  webkit_context_menu_action_get_type_fn action_type =
      (webkit_context_menu_action_get_type_fn)dlsym(webkit, "webkit_context_menu_action_get_type");
  if (!p_get_items || !p_remove || !p_get_stock_action || !p_is_editable || !action_type) return;
  GEnumClass* actions = g_type_class_ref(action_type());
  for (size_t i = 0; i < G_N_ELEMENTS(text_field_actions); i++) {
    GEnumValue* v = g_enum_get_value_by_name(actions, text_field_actions[i]);
    /* A name this release lacks is skipped and the array stays packed: without COPY, CUT and PASTE
       take slots 0 and 1 and the count is 2. */
    if (v) kept_actions[kept_count++] = v->value;
  }
  g_type_class_unref(actions);
}

/* Handlers are connected even when the lookup failed, so the menu is then refused rather than
   shown unfiltered. */
void popup_context_menu_install(void* webkit, GtkWidget* view) {
  resolve(webkit);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), NULL);
  g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_context_menu_dismissed), NULL);
}

/* A view that never had the flag set yields NULL, hence FALSE. */
gboolean popup_context_menu_shown(GtkWidget* view) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), menu_shown_key)) != 0;
}
