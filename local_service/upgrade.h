#pragma once
// The hook that hands a connection's WebSocket upgrade request to the code serving that
// path (the recording stream). Kept apart so only the files that serve WebSockets see Beast.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <string>

#include "local_service/local_service.h"

namespace local_service {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Runs for the life of the WebSocket; the request is logged like any other first. Both
// arguments are references that stay valid while the handler runs.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(TlsStream&, UpgradeRequest&)>;

void route_upgrade(LocalService& service, const std::string& path_prefix, UpgradeHandler handler);

}  // namespace local_service
