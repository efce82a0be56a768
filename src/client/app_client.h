// The process-wide client, published once at start-up for the parts of the
// program that are entered from the toolkit and have no other way to reach it.
#pragma once

#include <memory>

#include "client/client.h"

namespace qf {

void SetAppClient(std::shared_ptr<Client> c);
std::shared_ptr<Client> GetAppClient();

}  // namespace qf
