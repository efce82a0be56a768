// "/api/native-drop": the snapshot of the last drag-and-drop onto the popup.
#pragma once

#include "http/server.h"
#include "panel/panel_desktop.h"

namespace qf {

// Any method, no input: the desktop's snapshot as a record, keys in field order.
void handleNativeDrop(PanelDesktop& desktop, http::Request& req, http::ResponseWriter& w);

}  // namespace qf
