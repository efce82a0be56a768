/*
 * Guards one shared pointer with a reader-writer lock; callers receive their own reference, so a
 * replaced client lives until its last holder lets go.
 */
#include "client/app_client.h"

#include <mutex>
#include <shared_mutex>

namespace qf {

namespace {
std::shared_mutex appClientMu;
std::shared_ptr<Client> appClient;
}  // namespace

void SetAppClient(std::shared_ptr<Client> c) {
  std::unique_lock<std::shared_mutex> lk(appClientMu);
  appClient = std::move(c);
}

std::shared_ptr<Client> GetAppClient() {
  std::shared_lock<std::shared_mutex> lk(appClientMu);
  return appClient;
}

}  // namespace qf
