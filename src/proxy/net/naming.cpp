/*
 * Decides which hosts the node resolves, turns a node answer into one address to connect to, and
 * maps each resolution failure to the error page and badge shown for it. pick_address follows a
 * CNAME through dns::resolve_full at most once.
 */
#include "proxy/net/naming.h"

#include "proxy/icann.h"
#include "proxy/net/net_io.h"

namespace quorlane::proxy::net {

bool goes_to_node(std::string_view host) { return !is_ip_literal(host) && icann::is_quorlane_name(host); }

std::optional<std::string> pick_address(const dns::ResolvedName& name) {
  if (name.ipv4) return name.ipv4;
  if (name.ipv6) return name.ipv6;
  if (!name.cname || name.cname->empty()) return std::nullopt;
  const std::string& target = *name.cname;
  // A target the node does not resolve comes back as a name, which connect_tcp then looks up
  // through the system's resolver.
  if (!goes_to_node(target)) return target;
  // One more step through the node, no further: a CNAME chain between
  // blockchain names must not keep a connection thread resolving forever.
  auto again = dns::resolve_full(target);
  if (const auto* r = std::get_if<dns::ResolvedName>(&again)) {
    if (r->ipv4) return r->ipv4;
    if (r->ipv6) return r->ipv6;
  }
  return std::nullopt;
}

error_pages::Page page_for(dns::ResolveError error) {
  switch (error) {
    case dns::ResolveError::NotRegistered:
      return error_pages::Page::NameNotFound;
    case dns::ResolveError::NoRecords:
      return error_pages::Page::NoRecords;
    case dns::ResolveError::NoWebsite:
      return error_pages::Page::NoWebsite;
    case dns::ResolveError::LookupFailed:
      return error_pages::Page::DnsError;
  }
  // Reached only when error holds a value outside the listed enumerators; it falls back to the
  // lookup-failure page.
  return error_pages::Page::DnsError;
}

std::string badge_for(dns::ResolveError error) { return error_pages::make_page(page_for(error), "").badge; }

}  // namespace quorlane::proxy::net
