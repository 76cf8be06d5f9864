#pragma once
// Name resolution for blockchain names, over the node's DNS server on the
// loopback interface. Written by hand on a UDP socket because the node's
// server speaks a deliberately small dialect (one question, no EDNS, no TCP)
// and the byte-level reading of its answers must be exactly ours; nothing is
// cached, every resolve_full asks again.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlane::proxy::dns {

// The node's DNS port. Start-up sets it once, before any proxy thread exists,
// from the main network's ports (tests point it at their own servers).
inline std::atomic<std::uint16_t> QND_DNS_PORT{32870};
inline void set_qnd_dns_port(std::uint16_t port) { QND_DNS_PORT.store(port, std::memory_order_relaxed); }

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_CNAME = 5;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_TLSA = 52;

// One TLSA record (RFC 6698 section 2.1).
struct TlsaRecord {
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching_type = 0;
  std::vector<std::uint8_t> data;  // never empty
  bool operator==(const TlsaRecord&) const = default;
};

struct ResolvedName {
  std::optional<std::string> ipv4;   // "a.b.c.d"
  std::optional<std::string> ipv6;   // eight groups, lower-case hex, no "::" shortening
  std::optional<std::string> cname;  // trailing "." removed; may be empty
  std::vector<TlsaRecord> tlsa;
  bool operator==(const ResolvedName&) const = default;
};

enum class ResolveError { NotRegistered, NoRecords, NoWebsite, LookupFailed };

// A short text for log lines ("NotRegistered", ...).
std::string_view to_string(ResolveError e);

using ResolveResult = std::variant<ResolvedName, ResolveError>;

// One answer record of the wanted type.
struct Answer {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> rdata;
  std::size_t rdata_pos = 0;  // where the RDATA begins in the response
};

// How one exchange is made. The defaults are the node's: QND_DNS_PORT and a
// 3-second wait. Tests shorten the wait.
struct QueryOptions {
  std::optional<std::uint16_t> port;  // QND_DNS_PORT when absent
  std::chrono::milliseconds timeout{3000};
};

// The query message for a name and type: a random ID, recursion desired, one
// question of class IN. Empty pieces of the name (leading, trailing or doubled
// dots) are dropped; labels go out as they are (no case folding, no IDNA).
// Nothing when the name cannot be encoded (a label over 63 bytes, or more than
// 255 bytes in all), since such a query would be read as something else.
std::optional<std::vector<std::uint8_t>> build_query(std::string_view name, std::uint16_t type,
                                                     std::uint16_t id);

// Whether a datagram answers the query: same ID, the response bit set, and the
// same question (the name compared without regard to ASCII case).
bool matches_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// Sends one query to 127.0.0.1 and waits for its answer (at most 4096 bytes
// kept). Datagrams that do not answer this query are skipped until the wait
// ends. Nothing when no answer came (socket error, time-out, send error).
std::optional<std::vector<std::uint8_t>> dns_query(std::string_view name, std::uint16_t type,
                                                   const QueryOptions& options = {});

// Reads a possibly compressed name at `pos` (RFC 1035 section 4.1.4). On success
// `pos` moves past the name (past the first pointer when one was followed);
// otherwise it is left as it was. At most nine pointers are followed. Labels
// are decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::optional<std::string> parse_name(std::span<const std::uint8_t> msg, std::size_t& pos);

// The answer-section records of the wanted type, in message order. Malformed
// messages never fail: reading stops at the first record that runs past the end.
std::vector<Answer> parse_answers(std::span<const std::uint8_t> msg, std::uint16_t wanted);

// CNAME, A, AAAA and TLSA lookups for a blockchain name, with the failures the
// proxy's error pages tell apart. The CNAME, A, AAAA and "_443._tcp" TLSA
// queries go out at once (one socket each) and are waited for together; the
// result, its errors and their precedence are those of asking them one after
// another: no CNAME answer is LookupFailed and a name error NotRegistered,
// whatever the other answers say. Writes no log lines.
ResolveResult resolve_full(std::string_view name, const QueryOptions& options = {});

}  // namespace quorlane::proxy::dns
