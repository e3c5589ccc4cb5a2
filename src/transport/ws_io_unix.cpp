// Reads, writes and closes of WebSocket connections over UNIX stream sockets.
#include "transport/ws_conn_impl.h"

namespace ovelis::transport::detail {

template class beastConn<unixStream>;

}  // namespace ovelis::transport::detail
