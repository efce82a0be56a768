// The tray icon's file: a real PNG in a private folder that goes away again.
#include "desktop/native/icon_folder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/scratch.h"
#include "webui/embedded.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

// Writes images through IconFolder and checks what is on disk afterwards: a PNG that gdk-pixbuf
// can load, in a folder of mode 0700, and nothing left once the object goes or remove() is called.
// The fixture points XDG_RUNTIME_DIR at a scratch folder, so each test begins with an empty
// runtime folder of its own. An Error counts as true when it holds a failure, which is why success
// is asserted with ASSERT_FALSE.
class IconFolderTest : public ::testing::Test {
 protected:
  static std::string logo() { return std::string(*embeddedFile("webui/logo.png")); }

  test::ScratchDir runtimeDir{"qf-icon-"};
  // Built from runtimeDir, so it must stay declared after it: members are built in this order and
  // destroyed in reverse, which ends the override before the folder goes.
  test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtimeDir.path().string()};
  const std::string runtime = runtimeDir.path().string();
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(IconFolderTest, WritesAPngUnderTheRuntimeFolderAndCleansUp) {
  std::string first, second, folder;
  {
    IconFolder icons;
    ASSERT_FALSE(icons.writePNG(logo(), first));
    folder = icons.path();
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(runtime));
    EXPECT_EQ(modeOf(folder), 0700u);

    std::string file = folder + "/" + first + ".png";
    GError* err = nullptr;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "png");
    g_free(name);
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(file.c_str(), &err);
    ASSERT_NE(pix, nullptr) << err->message;
    EXPECT_GT(gdk_pixbuf_get_width(pix), 0);
    g_object_unref(pix);

    // A new image gets a new name (hosts cache by name) and the old file goes.
    ASSERT_FALSE(icons.writePNG(logo(), second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(folder + "/" + second + ".png"));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(IconFolderTest, ConvertsOtherImageFormats) {
  // The same picture as JPEG bytes still becomes a PNG file.
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
  gdk_pixbuf_fill(pix, 0x3366aaff);
  gchar* buf = nullptr;
  gsize len = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pix, &buf, &len, "jpeg", nullptr, nullptr));
  g_object_unref(pix);
  IconFolder icons;
  std::string name;
  ASSERT_FALSE(icons.writePNG(std::string_view(buf, len), name));
  g_free(buf);
  std::ifstream in(icons.path() + "/" + name + ".png", std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // The eight-byte PNG signature. JPEG bytes copied through unchanged would start with FF D8 and
  // fail here.
  EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(IconFolderTest, WithoutARuntimeFolderATemporaryOne) {
  unsetenv("XDG_RUNTIME_DIR");
  IconFolder icons;
  std::string name;
  ASSERT_FALSE(icons.writePNG(logo(), name));
  EXPECT_EQ(fs::path(icons.path()).parent_path(), fs::path(g_get_tmp_dir()));
  EXPECT_EQ(modeOf(icons.path()), 0700u);
  std::string folder = icons.path();
  // Here the folder must go while the object still lives, not by its destructor as in the first
  // test.
  icons.remove();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(IconFolderTest, UndecodableBytesAreRefusedWithoutLeavingAnything) {
  IconFolder icons;
  std::string name = "unchanged";
  Error err = icons.writePNG("not an image at all", name);
  EXPECT_TRUE(err);
  // A refused image leaves the caller's name as it was, and no folder is made for it.
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(icons.path(), "");
  EXPECT_TRUE(fs::is_empty(runtime));
}

}  // namespace
}  // namespace qf
