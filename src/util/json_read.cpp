#include "util/json_read.h"

#include <string>

namespace quorlane {

std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                          const nlohmann::json::parser_callback_t& also) {
  using json = nlohmann::json;
  // The reader takes a NUL byte for the end of its input, which would let text
  // after one pass unseen; no JSON text holds a raw NUL.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return err("not JSON: a NUL byte at offset " + std::to_string(nul));
  // `depth` counts the containers already open around the one starting. The
  // first one past the bound ends the reading there: nothing below it is built,
  // and the rest of a huge reply is not even looked at.
  struct TooDeep {};
  json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
    return also ? also(depth, event, parsed) : true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true);
  } catch (const TooDeep&) {
    return err(too_deep_text(max_depth));
  } catch (const json::exception& e) {
    return err(e.what());
  }
  if (doc.is_discarded()) return err("not JSON: the whole value was dropped");
  return doc;
}

}  // namespace quorlane
