// The label of the remote node a URL names, as EXPLAIN and the remote operators show it.
#pragma once

#include <string>

#include <boost/url/url_view.hpp>

namespace zelto::zql {

// host ":" port; "unknown" without a host; the scheme's default port without an explicit one
// (ws 80, wss 443, ftp 21, http 80, https 443, else 0).
std::string node_from_url(const boost::urls::url_view_base& url);

}  // namespace zelto::zql
