#pragma once
// How the interpreter's urllib routes a URL: the MCP HTTP transport's choice of client.
#include <pybind11/pybind11.h>

#include <string>

#include "engine/host.hpp"

namespace quorvel::host {

UrlRoute route_url(const std::string& url);

}  // namespace quorvel::host
