// Reads, writes and closes of WebSocket connections over TCP.
#include "transport/ws_conn_impl.h"

namespace ovelis::transport::detail {

template class beastConn<tcpStream>;

}  // namespace ovelis::transport::detail
