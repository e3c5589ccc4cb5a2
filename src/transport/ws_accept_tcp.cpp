// The first request of connections over TCP.
#include "transport/ws_accept.ipp"

namespace ovelis::transport::detail {

template asio::awaitable<acceptResult> acceptHTTP<asio::ip::tcp>(asio::ip::tcp::socket sock, httpPolicy policy);

}  // namespace ovelis::transport::detail
