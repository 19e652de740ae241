// Connection steps shared by the client and the response reader.
#pragma once

#include <cstddef>
#include <string>

#include "main/fetch/fetch.hpp"

namespace fetch {

// Appends up to count bytes from the connection to out, stopping early only
// when the peer has closed; returns the number of bytes appended.
std::size_t readBytes(Connection& connection, std::string& out, std::size_t count);

// Makes the client's connection suitable for address: the open one when it
// has the same scheme, host and port, else a new one (the old one closed).
void newConnection(HttpClient& client, const Address& address);

}  // namespace fetch
