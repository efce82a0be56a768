// A private folder for the tray icon's image file. The indicator protocol
// passes icons by theme path and name, so the image has to exist as a file
// that the tray host can read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qf {

class IconFolder {
 public:
  IconFolder() = default;
  // Removes the folder and the icon in it.
  ~IconFolder();
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;

  // Decodes the image (any format gdk-pixbuf reads) and writes it as a PNG
  // file; the folder is made on first use (mode 0700, under $XDG_RUNTIME_DIR,
  // else a fresh temporary folder). Every call writes under a new name and
  // removes the file before, because tray hosts cache icons by name.
  // On success iconName is the file's name without ".png".
  Error writePNG(std::string_view imageBytes, std::string& iconName);

  // The folder, "" until the first icon was written.
  const std::string& path() const { return dir_; }

  void remove();

 private:
  Error makeFolder();

  std::string dir_;
  std::string currentFile_;
  int serial_ = 0;
};

}  // namespace qf
