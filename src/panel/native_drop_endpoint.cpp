#include "panel/native_drop_endpoint.h"

#include <nlohmann/json.hpp>

#include "desktop/drop_bridge.h"
#include "panel/json_writer.h"

namespace qf {

void handleNativeDrop(http::Request&, http::ResponseWriter& w) {
  nlohmann::ordered_json snapshot = getNativeDrop();
  writeJSON(w, 200, snapshot);
}

}  // namespace qf
