/*
 * Writes a drop record as JSON; without Paths the key holds null, without Upload the key is left
 * out.
 */
#include "panel/panel_desktop.h"

namespace qf {

void to_json(nlohmann::ordered_json& j, const NativeDropInfo& d) {
  j = nlohmann::ordered_json::object();
  j["kind"] = d.Kind;
  j["text"] = d.Text;
  j["count"] = d.Count;
  j["ts"] = d.TS;
  if (d.Paths)
    j["paths"] = *d.Paths;
  else
    j["paths"] = nullptr;
  if (d.Upload) j["upload"] = *d.Upload;
}

}  // namespace qf
