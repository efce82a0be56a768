// "/api/native-drop": the snapshot of the last drag-and-drop onto the popup.
#pragma once

#include "http/server.h"

namespace qf {

// Any method, no input: the snapshot as a record, keys in field order.
void handleNativeDrop(http::Request& req, http::ResponseWriter& w);

}  // namespace qf
