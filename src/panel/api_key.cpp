#include "panel/api_key.h"

namespace qf {

std::string panelApiKey;

}  // namespace qf
