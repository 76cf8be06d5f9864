// A DNS query to the development node, answered from a name's records. The
// first two bytes give the length of a JSON list of records that every name
// looked up holds (records come from name updates, outside bytes as well);
// the rest is the query datagram.
#include <nlohmann/json.hpp>

#include "dns.h"
#include "fuzz_support.h"
#include "proxy/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(data[0] << 8 | data[1]), size - 2);
  auto records = nlohmann::json::parse(data + 2, data + 2 + n, nullptr, /*allow_exceptions=*/false);
  if (records.is_discarded()) records = nlohmann::json::array();
  const qnd::Bytes query(data + 2 + n, data + size);

  const qnd::RecordLookup lookup = [&](const std::string& name) -> std::optional<nlohmann::json> {
    if (name.empty() || name[0] == 'x') return std::nullopt;  // some names are not registered
    return records;
  };
  const qnd::Bytes reply = qnd::answer_query(query, lookup);
  if (reply.empty()) {
    FUZZ_CHECK(query.size() < 12);
    return 0;
  }
  FUZZ_CHECK(reply.size() <= qnd::kMaxDnsMessage);
  FUZZ_CHECK(reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80));
  // A reply that carries the question answers the query, as the wallet checks it.
  const bool has_question = (reply[4] << 8 | reply[5]) == 1;
  if (has_question) FUZZ_CHECK(quorlane::proxy::dns::matches_query(query, reply));
  const std::size_t count = static_cast<std::size_t>(reply[6] << 8 | reply[7]);
  std::size_t read = 0;
  for (std::uint16_t type : {1, 2, 5, 15, 16, 28, 43, 52, 257})
    read += quorlane::proxy::dns::parse_answers(reply, type).size();
  FUZZ_CHECK(read == count);
  return 0;
}
