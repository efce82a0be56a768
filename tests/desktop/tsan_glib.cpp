// GLib hands idle callbacks from thread to thread under its own futex-based
// locks, which ThreadSanitizer does not see; without these entries every
// string passed through g_idle_add looks like a race. Only used by builds
// with -fsanitize=thread.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "race:g_main_context_dispatch\n"
         "race:g_main_context_iteration\n"
         "race:g_main_loop_run\n"
         "race:g_idle_add\n"
         "race:g_idle_add_full\n";
}
