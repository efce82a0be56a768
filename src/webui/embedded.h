// The panel's files, held inside the program image (generated at build time
// from the files beside this header).
#pragma once

#include <optional>
#include <string_view>

namespace qf {

// The bytes of "webui/index.html", "webui/app.js", "webui/style.css" or
// "webui/logo.png"; nullopt for any other name.
std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace qf
