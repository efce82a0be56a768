/*
 * Answers 200 with the desktop's last drop, turned into JSON by its to_json.
 */
#include "panel/native_drop_endpoint.h"

#include "panel/json_writer.h"

namespace qf {

void handleNativeDrop(PanelDesktop& desktop, http::Request&, http::ResponseWriter& w) {
  nlohmann::ordered_json snapshot = desktop.lastNativeDrop();
  writeJSON(w, 200, snapshot);
}

}  // namespace qf
