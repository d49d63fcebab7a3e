// The viewer page's WebSocket, /viewer/ws: the viewer token first, then the page's messages to the
// hub and the hub's messages back, until either side ends it. Internal to the gateway.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <string>

#include <boost/asio/awaitable.hpp>

#include "devgw/agent_session.h"
#include "devgw/viewer_hub.h"

namespace kelto::devgw {

// A WebSocket upgrade of exactly /viewer/ws.
bool isViewerSocket(const HttpRequest& req);

// Takes over the connection from its HTTP session after the upgrade request req, until the page is
// gone; the connection is closed when it returns.
boost::asio::awaitable<void> runViewerSession(TlsStream& stream, HttpRequest req, std::string peer, ViewerHub& hub);

}  // namespace kelto::devgw
