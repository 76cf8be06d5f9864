#pragma once
// The proxy's one view of name resolution and classification: which hosts go
// to the node, how a resolved name becomes an address to connect to, and which
// page answers which resolution failure.
#include <optional>
#include <string>
#include <string_view>

#include "proxy/dns.h"
#include "proxy/net/error_pages.h"

namespace quorlane::proxy::net {

// A host the node resolves: not an address literal and its last label is not an
// ICANN top-level name.
bool goes_to_node(std::string_view host);

// The address to connect to: the A answer, else the AAAA answer, else, for a
// CNAME alone, its target (an ICANN target through the system's resolver, a
// blockchain target through the node once more).
std::optional<std::string> pick_address(const dns::ResolvedName& name);

error_pages::Page page_for(dns::ResolveError error);
// The badge text of that page ("NAME NOT FOUND", ...).
std::string badge_for(dns::ResolveError error);

}  // namespace quorlane::proxy::net
