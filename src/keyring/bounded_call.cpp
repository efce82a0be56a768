#include "keyring/bounded_call.h"

namespace qf {

TaskGroup& boundedCalls() {
  static TaskGroup group;
  return group;
}

}  // namespace qf
