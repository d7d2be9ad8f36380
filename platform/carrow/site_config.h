// The network server's configuration for one server of a site: every login of the site file with
// the permissions that keep records and answers from being sent under another login's name, the
// site's limits, and for a node of a cluster its routes to the other nodes. Plain functions.
#pragma once

#include <string>

#include "platform/carrow/directory.h"

namespace carrow {

// The largest record body plus its fields the generated configuration lets through (64 MB).
inline constexpr long long kSiteMaxPayload = 64LL * 1024 * 1024;
// The limits of a site file without a [limits] line: subscriptions per connection (beyond one
// per login: a connection follows at most every login, plus its services and answers) and
// connections per server (of every login together: the server's configuration has no count per
// login).
inline constexpr long long kSiteSubscriptionsOverLogins = 1000;
inline constexpr long long kSiteConnections = 10000;
// What a server holds for one connection that reads slower than its senders send, without a
// [limits] pending line: twenty records of the largest size. A receiver that takes its records as
// they come gets a flood of that size whole however slowly its machine copies them (the client
// library drops and counts what goes beyond what it keeps for the program); the server closes a
// connection that falls further behind.
inline constexpr long long kSitePendingRecords = 20;
// A node pings a route (and a client) that sent nothing for this long, and drops it after
// kSitePingsOut unanswered pings: a frozen node is dropped by the others within about 4 s.
inline constexpr const char* kSitePingInterval = "1s";
inline constexpr int kSitePingsOut = 3;
// The login the nodes of a cluster use on each other's route ports.
inline constexpr const char* kSiteRouteLogin = "route";

// A certificate and its key files; both empty for none.
struct SiteTls {
    std::string certificate;
    std::string key;
};

// What one server of the site runs with.
struct SiteServer {
    std::string node;  // a node of the site file; "" for the one server of a site without nodes
    std::string host = "127.0.0.1";  // without nodes: where the server listens
    int port = 4222;
    SiteTls tls;  // clients' TLS (none: plain connections)
    // A node: its certificate for the routes, the certificate every node's must chain to, and
    // the route login's network password (password_derive), checked against the site file.
    SiteTls route_tls;
    std::string route_ca;
    std::string route_password;
};

// The limits the configuration applies for the directory: its own, each one it leaves at 0 by its
// default above (subscriptions: kSiteSubscriptionsOverLogins plus one per login; pending: room for
// kSitePendingRecords of the largest records).
SiteLimits site_limits(const Directory& directory);

// The nats-server configuration text: listens on host:port (a node: its name, client port and
// route port, with routes to every other node that require the route login and TLS with
// certificates both ways), raises max_payload to kSiteMaxPayload and the output a client may have
// pending so that a burst of records of that size from one sender reaches it, applies the site's
// limits, requires TLS when tls names files, and gives each login L only these rights (subjects
// in wire_format.h):
//   publish   cw.*.*.L.*  cwa.*.L.>  cwp.L.*  cwq.*
//   subscribe cw.L.*.*.*  cwa.L.>    cwp.*.*  cwq.L
// No login may answer on a reply subject it was handed (no response permission). Every text is
// quoted and escaped. False with the reason in *error for a host that is not a plain host name or
// address, an unknown node, or a node without route TLS, route login or the right route password.
bool site_config_text(const Directory& directory, const SiteServer& server, std::string* text,
                      std::string* error);

}  // namespace carrow
