// Files dragged onto the popup: the core side of the native drop bridge and
// the snapshot of the last drop that the panel polls. Each drop uploads on a
// thread of its own: an upload may take minutes, the GTK thread that
// receives the drop must not wait for it, and two drops run side by side.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "client/client.h"
#include "panel/panel_desktop.h"
#include "panel/upload_endpoints_progress.h"

namespace qf {

// The outcome of a drop made while no session is held: nothing is sent.
extern const char* const kDropNeedsLogin;

// One per tray run, which hands it to the panel and to the module's drop
// entry points, and stops it at quit.
class DropBridge {
 public:
  // client may be null: drops are then answered "Sunucu bağlantısı yok".
  // A drop's upload is put on `uploads`, the panel's board, so that the page
  // follows it like one of its own.
  DropBridge(std::shared_ptr<Client> client, std::shared_ptr<UploadBoard> uploads);
  // Stops first.
  ~DropBridge();
  DropBridge(const DropBridge&) = delete;
  DropBridge& operator=(const DropBridge&) = delete;

  // With "upload" set to the progress id of the newest drop still uploading.
  NativeDropInfo last() const;
  void setNativeDrop(const std::string& text, int count, const std::vector<std::string>& paths);
  void setNativeDropEvent(const std::string& text);

  // The drop in progress, path by path, then its end, which starts its
  // upload on a thread of its own and returns at once.
  void addPath(std::string path);
  void commit();

  // Filters the paths, uploads them and stores the outcome, on the calling
  // thread; without a session it stores kDropNeedsLogin and sends nothing. The upload has no overall limit: the client's stall limit ends
  // one that stops moving, and stop() one that is still running.
  void handleNativeDropPaths(const std::vector<std::string>& paths);

  // Cancels the uploads in progress and waits for their threads; later
  // drops are refused. Idempotent.
  void stop();

 private:
  // Stores a drop's outcome and ends its running record together, so that a
  // reader sees either the running drop or its outcome, never neither.
  void endDrop(const std::string& id, NativeDropInfo info);

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<UploadBoard> board_;

  std::mutex pendingDropMu_;
  std::vector<std::string> pendingDropPaths_;  // the drop in progress
  mutable std::mutex nativeDropMu_;
  NativeDropInfo lastNativeDrop_;
  std::vector<std::string> runningDrops_;  // progress ids, oldest first

  // The uploads, one thread each; their context ends at stop().
  TaskGroup uploads_;
};

// The bridge that the module's drop entry points (native_module.h) reach;
// nullptr when no tray runs, and the entry points then do nothing.
void setActiveDropBridge(DropBridge* bridge);

}  // namespace qf
