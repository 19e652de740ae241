// Connection steps shared by the client and the response reader.
#pragma once

#include <cstddef>
#include <string>

#include "main/fetch/fetch.hpp"

namespace fetch {

// Appends up to count bytes from the connection to out, stopping early only
// when the peer has closed; returns the number of bytes appended.
std::size_t readBytes(Connection& connection, std::string& out, std::size_t count);

// Appends everything up to the end of the connection to out. Over TLS that
// end must be the peer's close notification: a stream cut without one, or
// reset, is raised as a failure, since what arrived may be only part of the
// data. A plain connection ends at any close.
void recvToEnd(Connection& connection, std::string& out);

// Makes the client's connection suitable for address: the open one when it
// has the same scheme, host and port, else a new one (the old one closed).
void newConnection(HttpClient& client, const Address& address);

}  // namespace fetch
