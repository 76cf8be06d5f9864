#pragma once
// Recovery phrases: 24 words from a fixed list of 2048 pronounceable words made
// by rule, carrying 256 bits of entropy and an 8-bit checksum.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"

namespace qnd {

const std::vector<std::string>& word_list();
std::string phrase_from_entropy(const Bytes& entropy32);
std::string fresh_phrase();
// The normalised phrase (single spaces, lower case), or the reason it is not one.
std::optional<std::string> check_phrase(std::string_view phrase, std::string* why);
// The wallet's master secret, a deterministic function of the phrase.
Bytes master_seed(std::string_view phrase);

}  // namespace qnd
