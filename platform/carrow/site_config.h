// The network server's configuration for one site: every login of the site directory with the
// permissions that keep records from being sent under another login's name. Plain functions.
#pragma once

#include <string>

#include "platform/carrow/directory.h"

namespace carrow {

// The largest record body plus headers the generated configuration lets through (64 MB).
inline constexpr long long kSiteMaxPayload = 64LL * 1024 * 1024;

// The nats-server configuration text for the site: listens on host:port, raises max_payload to
// kSiteMaxPayload, and gives each login L only these rights (subjects in transport.h):
//   publish   cw.*.*.L.*  cwp.L.*  cwq.*      and answers to requests it received
//   subscribe cw.L.*.*.*  _INBOX.L.>  cwp.*.*  cwq.L
std::string site_config_text(const Directory& directory, const std::string& host, int port);

}  // namespace carrow
