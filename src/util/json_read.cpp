#include "util/json_read.h"

namespace quorlane {

std::optional<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  using json = nlohmann::json;
  bool too_deep = false;
  // `depth` counts the containers already open around the one starting; refusing
  // it also keeps the parser from building anything below it.
  json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    if (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < max_depth) return true;
    too_deep = true;
    return false;
  };
  json doc = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false);
  if (too_deep || doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace quorlane
