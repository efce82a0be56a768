/* The core's entry points for the native drop handlers: each copies what it
 * keeps and returns at once. Called on the GTK thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void go_native_drop_event(const char* text);
void go_native_drop_add_path(const char* path);
void go_native_drop_commit(void);

#ifdef __cplusplus
}
#endif
