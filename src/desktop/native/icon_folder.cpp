/*
 * Turns image bytes into a PNG file in a private folder and keeps one such file at a time. The
 * image is decoded before the folder is made, so bad input leaves nothing on disk.
 */
#include "desktop/native/icon_folder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <unistd.h>

namespace qf {

namespace {
// Takes over err and frees it; a null err gives a generic text.
Error fromGError(const char* what, GError* err) {
  Error e(std::string(what) + ": " + (err ? err->message : "unknown error"));
  if (err) g_error_free(err);
  return e;
}
}  // namespace

IconFolder::~IconFolder() { remove(); }

Error IconFolder::makeFolder() {
  if (!dir_.empty()) return Error();
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    gchar* tmpl = g_build_filename(runtime, "quillfen-toolbox-XXXXXX", nullptr);
    if (g_mkdtemp_full(tmpl, 0700)) dir_ = tmpl;
    g_free(tmpl);
    // If the runtime directory could not be used, the temporary folder below is tried.
    if (!dir_.empty()) return Error();
  }
  GError* err = nullptr;
  gchar* made = g_dir_make_tmp("quillfen-toolbox-XXXXXX", &err);
  if (!made) return fromGError("icon folder", err);
  dir_ = made;
  g_free(made);
  return Error();
}

Error IconFolder::writePNG(std::string_view imageBytes, std::string& iconName) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(imageBytes.data()),
                                       imageBytes.size(), &err);
  // A loader has to be closed even after a failed write. It then gets no error slot, because err
  // already holds the write's error.
  bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    g_object_unref(loader);
    return fromGError("icon image", err);
  }
  // The loader owns the pixbuf, so a reference is taken before the loader goes.
  g_object_ref(pixbuf);
  g_object_unref(loader);

  Error made = makeFolder();
  if (made) {
    g_object_unref(pixbuf);
    return made;
  }
  std::string name = "quillfen-toolbox-" + std::to_string(++serial_);
  std::string file = dir_ + "/" + name + ".png";
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    g_unlink(file.c_str());
    return fromGError("icon file", err);
  }
  // The old file goes only once the new one is saved, so a failed save leaves the current icon in
  // place.
  if (!currentFile_.empty()) g_unlink(currentFile_.c_str());
  currentFile_ = file;
  iconName = name;
  return Error();
}

void IconFolder::remove() {
  if (!currentFile_.empty()) g_unlink(currentFile_.c_str());
  currentFile_.clear();
  // g_rmdir removes only an empty folder, so the icon file has to go first.
  if (!dir_.empty()) g_rmdir(dir_.c_str());
  dir_.clear();
}

}  // namespace qf
