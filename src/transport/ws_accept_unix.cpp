// The first request of connections over UNIX stream sockets.
#include "transport/ws_accept.ipp"

namespace ovelis::transport::detail {

template asio::awaitable<acceptResult> acceptHTTP<asio::local::stream_protocol>(asio::local::stream_protocol::socket sock, httpPolicy policy);

}  // namespace ovelis::transport::detail
