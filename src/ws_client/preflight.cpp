#include "ws_client/ws_client.h"

namespace ws_client {

void tcc_preflight() {}

}  // namespace ws_client
