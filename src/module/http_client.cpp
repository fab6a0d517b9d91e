/*
 * Asks urllib.request how it would treat a URL: Request splits it into parts, getproxies names a
 * proxy for the scheme, and proxy_bypass can overrule that proxy for the host.
 */
#include "module/http_client.hpp"

#include "module/host.hpp"

namespace quorvel::host {

UrlRoute route_url(const std::string& url) {
    py::module_ request = import("urllib.request");
    return as_host_error([&] {
        UrlRoute route;
        py::object parsed = request.attr("Request")(py::str(url));
        route.scheme = py::cast<std::string>(parsed.attr("type"));
        route.host = py::cast<std::string>(parsed.attr("host"));
        route.selector = py::cast<std::string>(parsed.attr("selector"));
        route.user_agent = "Python-urllib/" + py::cast<std::string>(request.attr("__version__"));
        py::object proxy = request.attr("getproxies")().attr("get")(route.scheme);
        // proxy_bypass is asked only when the scheme has a proxy at all.
        route.proxied = !proxy.is_none() && !request.attr("proxy_bypass")(py::str(route.host)).cast<bool>();
        return route;
    });
}

}  // namespace quorvel::host
