// The one translation unit that compiles Asio and Beast.
#include <boost/asio/impl/src.hpp>
#ifndef OVELIS_NO_TLS
#include <boost/asio/ssl/impl/src.hpp>
#endif
#include <boost/beast/src.hpp>
