// The panel's upload endpoints: files sent in a multipart form, and local
// files and folders named by their paths. Both put every file into the
// server's share through the shared client and answer with one result per
// file. Transfers run under the request's context, so they stop when the
// panel client goes away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "http/server.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

// Each registers its transfer on `uploads` under the request's "X-Upload-Id".
// "/api/upload", POST with a multipart form: "path" (also in the query),
// file parts "file", or "files" when there is no "file" part.
void handleUpload(Client& client, UploadBoard& uploads, http::Request& req, http::ResponseWriter& w);
// "/api/upload-local", POST with {"paths": [...], "targetPath": "..."}.
void handleUploadLocal(Client& client, UploadBoard& uploads, http::Request& req, http::ResponseWriter& w);

struct UploadLocalBody {
  std::vector<std::string> paths;
  std::string targetPath;
};
// The body read leniently: only its first JSON value counts and must be an
// object; unknown keys are ignored; a missing or null key, or a null entry
// of "paths", reads as empty. Fails with the reason when it is not that.
Result<UploadLocalBody> parseUploadLocalBody(std::string_view body);

// The name a form's file part is stored under: the last element of the
// name it declares.
std::string formFileName(std::string_view declared);
// Whether a stored name may be sent: neither empty nor "." nor ".." once
// trimmed, since those would address the target folder itself or climb.
// Stricter than the client's own check on the joined path, which lets an
// empty last element through: that would put onto the folder. Checked here,
// before the transfer starts, a refused name also never shows in the
// progress the page follows.
bool isSendableFileName(std::string_view name);

}  // namespace qf
