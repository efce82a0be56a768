#include "panel/upload_endpoints.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/c_string.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "panel/json_writer.h"
#include "panel/multipart.h"
#include "panel/remote_path_check.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only the first JSON value of a body counts; it has to fit in here.
constexpr size_t kMaxLocalBody = 8u << 20;

void answerError(http::ResponseWriter& w, int status, const std::string& text) {
  writeJSON(w, status, json{{"error", text}});
}

// Keys in ascending byte order, as every assembled panel object; the results
// inside keep their record order.
ordered_json uploadAnswer(int count, const std::vector<UploadResult>& results, std::optional<bool> partial) {
  ordered_json answer;
  answer["count"] = count;
  answer["ok"] = count > 0;
  if (partial) answer["partial"] = *partial;
  answer["results"] = results.empty() ? ordered_json(nullptr) : ordered_json(results);
  return answer;
}

int countOK(const std::vector<UploadResult>& results) {
  int n = 0;
  for (const auto& r : results)
    if (r.OK) ++n;
  return n;
}

}  // namespace

std::string formFileName(std::string_view declared) {
  while (!declared.empty() && declared.back() == '/') declared.remove_suffix(1);
  size_t slash = declared.rfind('/');
  return std::string(slash == std::string_view::npos ? declared : declared.substr(slash + 1));
}

bool isSendableFileName(std::string_view name) {
  std::string t = trimSpace(name);
  return !t.empty() && t != "." && t != "..";
}

Result<UploadLocalBody> parseUploadLocalBody(std::string_view body) {
  auto refuse = [](std::string why) { return Result<UploadLocalBody>(Error(std::move(why))); };
  UploadLocalBody out;
  // Only the first value counts; it is read with the depth bound of every
  // outside JSON.
  Result<json> read = readJson(body, false);
  if (read.err) return refuse(read.err.text());
  const json& value = read.value();
  if (!value.is_object()) return refuse("gövde bir JSON nesnesi değil");
  if (auto it = value.find("paths"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return refuse("\"paths\" bir metin dizisi değil");
    for (const auto& p : *it) {
      if (!p.is_null() && !p.is_string()) return refuse("\"paths\" bir metin dizisi değil");
      out.paths.push_back(p.is_null() ? "" : p.get<std::string>());
    }
  }
  if (auto it = value.find("targetPath"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return refuse("\"targetPath\" bir metin değil");
    out.targetPath = it->get<std::string>();
  }
  return out;
}

namespace {

// Reads the whole form into `form`, checks it, and only then puts its files;
// the answer is written, not yet sent. The server sees nothing of a form that
// is cut off or refused: many servers write a put into its target as it
// arrives, so a put broken off would leave a cut-off file in place of the
// one there.
void answerForm(Client& client, http::Request& req, http::ResponseWriter& w, MultipartForm& form,
                UploadProgress* progress) {
  Error formErr = readMultipartForm(
      req.header("Content-Type"), [&req](char* buf, size_t len) { return req.readBody(buf, len); },
      MultipartLimits{}, form, req.contentLength);
  if (formErr) {
    answerError(w, 400, "Çok parçalı form hatası: " + formErr.text());
    return;
  }

  // The query's value comes before the form's.
  std::string target;
  if (req.hasQueryParam("path"))
    target = req.queryParam("path");
  else if (const std::string* v = form.firstValue("path"))
    target = *v;
  target = trimSpace(target);
  if (isUnsafeRemotePath(target)) {
    answerError(w, 400, "Güvensiz dosya yolu");
    return;
  }

  std::vector<const FormFile*> parts = form.filesNamed("file");
  if (parts.empty()) parts = form.filesNamed("files");
  if (parts.empty()) {
    answerError(w, 400, "Yüklenecek dosya seçilmedi");
    return;
  }
  for (const FormFile* part : parts) {
    if (holdsNul(part->fileName())) {
      answerError(w, 400, "Güvensiz dosya yolu");
      return;
    }
  }

  if (progress) {
    std::int64_t bytes = 0;
    for (const FormFile* part : parts) bytes += part->size();
    progress->plan(static_cast<int>(parts.size()), bytes);
  }

  std::vector<UploadResult> results;
  for (const FormFile* part : parts) {
    if (req.ctx.done()) break;  // the panel client is gone: nobody waits for the rest
    Result<BodySource> opened = part->open();
    if (opened.err) continue;
    BodySource& content = opened.value();
    std::string name = formFileName(part->fileName());
    std::string remote = joinRemotePath({target, name});
    bool ok = false;
    if (isSendableFileName(name)) {
      if (progress) {
        progress->startFile(name, part->size());
        content.progress = [progress](std::int64_t taken) { progress->fileProgress(taken); };
      }
      Result<long> put = client.PutFile(req.ctx, remote, content);
      if (progress) progress->endFile();
      ok = !put.err && put.value() >= 200 && put.value() <= 299;
    }
    // This endpoint reports failures without a reason.
    results.push_back(UploadResult{name, remote, part->size(), ok, ""});
  }
  writeJSON(w, 200, uploadAnswer(countOK(results), results, std::nullopt));
}

}  // namespace

void handleUpload(Client& client, UploadBoard& uploads, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    answerError(w, 405, "POST bekleniyor");
    return;
  }
  // Spilled contents are private to this request and go with `form`,
  // whichever way the request ends.
  MultipartForm form(defaultTempRoot());
  UploadBoard::Entry tracked = uploads.track(req);
  answerForm(client, req, w, form, tracked.progress());
  // Deleting large temporary files takes the kernel a while (their pages
  // are dropped one by one); the client need not wait for it.
  w.flush();
}

void handleUploadLocal(Client& client, UploadBoard& uploads, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "POST") {
    writeJSON(w, 405, json{{"ok", false}});
    return;
  }
  std::string raw;
  Result<UploadLocalBody> parsed;
  if (!req.readBodyPrefix(raw, kMaxLocalBody))
    parsed.err = Error("istek gövdesi okunamadı");
  else
    parsed = parseUploadLocalBody(raw);
  if (parsed.err) {
    answerError(w, 400, "Geçersiz istek: " + parsed.err.text());
    return;
  }
  const UploadLocalBody& body = parsed.value();
  if (body.paths.empty()) {
    answerError(w, 400, "Yol verilmedi");
    return;
  }

  // Every path is checked before anything is uploaded.
  std::vector<std::string> paths;
  for (const auto& entry : body.paths) {
    std::string p = trimSpace(entry);
    if (p.empty() || isUnsafeRemotePath(p)) {
      answerError(w, 400, "Güvensiz yol: " + p);
      return;
    }
    if (p.front() != '/') {
      answerError(w, 400, "Mutlak yol gerekli: " + p);
      return;
    }
    // Only "nothing there" refuses the request; any other failure to look
    // is reported in that path's own result.
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
      answerError(w, 400, "Dosya bulunamadı: " + p);
      return;
    }
    paths.push_back(std::move(p));
  }
  // The target goes into every remote path as given: one holding a NUL is
  // refused like a local path, before anything is sent.
  if (holdsNul(body.targetPath)) {
    answerError(w, 400, "Güvensiz yol: " + trimSpace(body.targetPath));
    return;
  }

  UploadBoard::Entry tracked = uploads.track(req);
  Result<std::vector<UploadResult>> uploaded =
      client.UploadLocalPaths(req.ctx, paths, body.targetPath, tracked.progress());
  if (uploaded.err) {
    answerError(w, 502, uploaded.err.text());
    return;
  }
  const std::vector<UploadResult>& results = uploaded.value();
  int count = countOK(results);
  // Successful files against the entries given, not against the results.
  bool partial = count > 0 && static_cast<size_t>(count) < body.paths.size();
  writeJSON(w, 200, uploadAnswer(count, results, partial));
}

}  // namespace qf
