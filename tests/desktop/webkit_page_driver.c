// Shows a page in a WebKitGTK view inside a borderless 380 x 540 window, the
// way the popup does, and lets a test drive it line by line over stdin:
//
//   EVAL <base64 of a JS async function body>  ->  OK <result as JSON> | FAIL <message>
//   QUIT                                        ->  (the program ends)
//
// Usage: webkit_page_driver URL. Prints "READY" once the page has loaded;
// commands sent before that would be lost with the document they ran in.
// Uncaught errors and unhandled rejections of the page are collected from the
// very start in window.__qfPageErrors, so a test can require it to be empty.
//
// WebKitGTK is opened at run time, as the popup opens it, so building this
// needs no WebKit headers.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

typedef GtkWidget* (*view_new_fn)(void);
typedef void (*load_uri_fn)(GtkWidget*, const char*);
typedef void* (*get_ucm_fn)(GtkWidget*);
typedef void* (*user_script_new_fn)(const char*, int, int, const char* const*, const char* const*);
typedef void (*ucm_add_script_fn)(void*, void*);
typedef void (*call_async_fn)(GtkWidget*, const char*, gssize, GVariant*, const char*, const char*, GCancellable*,
                              GAsyncReadyCallback, gpointer);
typedef void* (*call_async_finish_fn)(GtkWidget*, GAsyncResult*, GError**);
typedef char* (*value_to_json_fn)(void*, guint);

static view_new_fn p_view_new;
static load_uri_fn p_load_uri;
static get_ucm_fn p_get_ucm;
static user_script_new_fn p_user_script_new;
static ucm_add_script_fn p_ucm_add_script;
static call_async_fn p_call_async;
static call_async_finish_fn p_call_async_finish;
static value_to_json_fn p_value_to_json;

static GtkWidget* view;

// Values of WebKitUserContentInjectedFrames, WebKitUserScriptInjectionTime
// and WebKitLoadEvent.
enum { INJECT_TOP_FRAME = 1, INJECT_AT_DOCUMENT_START = 0, LOAD_FINISHED = 3 };

static const char error_collector[] =
    "window.__qfPageErrors = [];"
    "window.addEventListener('error', function (e) { window.__qfPageErrors.push('error: ' + e.message); });"
    "window.addEventListener('unhandledrejection', function (e) {"
    "  window.__qfPageErrors.push('rejection: ' + String(e.reason)); });";

static gboolean resolve_webkit(void) {
  void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return FALSE;
  }
  p_view_new = (view_new_fn)dlsym(lib, "webkit_web_view_new");
  p_load_uri = (load_uri_fn)dlsym(lib, "webkit_web_view_load_uri");
  p_get_ucm = (get_ucm_fn)dlsym(lib, "webkit_web_view_get_user_content_manager");
  p_user_script_new = (user_script_new_fn)dlsym(lib, "webkit_user_script_new");
  p_ucm_add_script = (ucm_add_script_fn)dlsym(lib, "webkit_user_content_manager_add_script");
  p_call_async = (call_async_fn)dlsym(lib, "webkit_web_view_call_async_javascript_function");
  p_call_async_finish = (call_async_finish_fn)dlsym(lib, "webkit_web_view_call_async_javascript_function_finish");
  p_value_to_json = (value_to_json_fn)dlsym(lib, "jsc_value_to_json");
  if (!p_view_new || !p_load_uri || !p_get_ucm || !p_user_script_new || !p_ucm_add_script || !p_call_async ||
      !p_call_async_finish || !p_value_to_json) {
    fprintf(stderr, "a WebKitGTK function is missing\n");
    return FALSE;
  }
  return TRUE;
}

static void reply(const char* status, const char* text) {
  // One line per answer: line breaks inside a message would split it.
  GString* line = g_string_new(status);
  g_string_append_c(line, ' ');
  for (const char* c = text; *c; c++) g_string_append_c(line, (*c == '\n' || *c == '\r') ? ' ' : *c);
  printf("%s\n", line->str);
  fflush(stdout);
  g_string_free(line, TRUE);
}

static void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  (void)source;
  (void)data;
  GError* error = NULL;
  void* value = p_call_async_finish(view, result, &error);
  if (!value) {
    reply("FAIL", error ? error->message : "no value");
    g_clear_error(&error);
    return;
  }
  char* json = p_value_to_json(value, 0);
  reply("OK", json ? json : "null");
  g_free(json);
  g_object_unref(value);
}

static void on_load_changed(GtkWidget* web_view, int load_event, gpointer data) {
  (void)web_view;
  (void)data;
  static gboolean announced;
  if (load_event != LOAD_FINISHED || announced) return;
  announced = TRUE;
  printf("READY\n");
  fflush(stdout);
}

static gboolean on_load_failed(GtkWidget* web_view, int load_event, const char* uri, GError* error, gpointer data) {
  (void)web_view;
  (void)load_event;
  (void)data;
  fprintf(stderr, "load of %s failed: %s\n", uri, error ? error->message : "?");
  return FALSE;
}

static void on_web_process_terminated(GtkWidget* web_view, int reason, gpointer data) {
  (void)web_view;
  (void)data;
  fprintf(stderr, "web process ended (reason %d)\n", reason);
}

static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  char* line = NULL;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (!line) return G_SOURCE_CONTINUE;
  g_strstrip(line);
  if (g_str_has_prefix(line, "EVAL ")) {
    gsize size = 0;
    guchar* body = g_base64_decode(line + 5, &size);
    char* script = g_strndup((const char*)body, size);
    p_call_async(view, script, -1, NULL, NULL, "qf-test-driver", NULL, eval_done, NULL);
    g_free(script);
    g_free(body);
  } else if (strcmp(line, "QUIT") == 0) {
    gtk_main_quit();
  } else if (*line) {
    reply("FAIL", "unknown command");
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  if (!resolve_webkit()) return 1;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillfen Toolbox WebKit test");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 540);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  view = p_view_new();
  void* script = p_user_script_new(error_collector, INJECT_TOP_FRAME, INJECT_AT_DOCUMENT_START, NULL, NULL);
  p_ucm_add_script(p_get_ucm(view), script);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  p_load_uri(view, argv[1]);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
