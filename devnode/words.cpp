/*
 * Builds the fixed word list by rule and packs 32 bytes of entropy into 24 words of 11 bits each,
 * ending with the first byte of the entropy's SHA-256. check_phrase unpacks the same bits and
 * verifies that byte.
 */
#include "words.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace qnd {

const std::vector<std::string>& word_list() {
  // Consonant-vowel-consonant-vowel words; a stride coprime with the 4900
  // combinations spreads the 2048 picks over every initial letter.
  static const std::vector<std::string> words = [] {
    const std::string cons = "bdfgklmnprstvz", vow = "aeiou";
    const std::size_t total = cons.size() * vow.size() * cons.size() * vow.size();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 2048; ++i) {
      // Worked case: i = 1 gives j = 2393, and 2393 % 14 = 13 (z), 170 % 5 = 0 (a), 34 % 14 = 6
      // (m), 2 % 5 = 2 (i) make zami; i = 0 makes baba.
      std::size_t j = (i * 2393) % total;
      std::string w;
      w += cons[j % cons.size()];
      j /= cons.size();
      w += vow[j % vow.size()];
      j /= vow.size();
      w += cons[j % cons.size()];
      j /= cons.size();
      w += vow[j % vow.size()];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

static const std::map<std::string, int>& word_index() {
  static const std::map<std::string, int> index = [] {
    std::map<std::string, int> m;
    const auto& w = word_list();
    for (std::size_t i = 0; i < w.size(); ++i) m[w[i]] = static_cast<int>(i);
    return m;
  }();
  return index;
}

std::string phrase_from_entropy(const Bytes& entropy32) {
  // Needs exactly 32 bytes: 24 words read 264 bits, the 256 of entropy plus the 8 checksum bits,
  // most significant first.
  Bytes bits = entropy32;
  bits.push_back(sha256(entropy32)[0]);
  std::string out;
  for (int w = 0; w < 24; ++w) {
    int v = 0;
    for (int b = 0; b < 11; ++b) {
      int pos = w * 11 + b;
      v = v << 1 | ((bits[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1);
    }
    if (w) out += ' ';
    out += word_list()[static_cast<std::size_t>(v)];
  }
  return out;
}

std::string fresh_phrase() { return phrase_from_entropy(random_bytes(32)); }

std::optional<std::string> check_phrase(std::string_view phrase, std::string* why) {
  std::istringstream in{std::string(phrase)};
  std::vector<std::string> words;
  // Any whitespace splits words and each word is lower-cased, which normalises the returned
  // phrase.
  for (std::string w; in >> w;) {
    std::transform(w.begin(), w.end(), w.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    words.push_back(w);
  }
  // why is written on every failure, so it must point to a valid string.
  if (words.size() != 24) {
    *why = "invalid mnemonic: expected 24 words, got " + std::to_string(words.size());
    return std::nullopt;
  }
  Bytes bits(33, 0);
  for (std::size_t w = 0; w < 24; ++w) {
    auto it = word_index().find(words[w]);
    if (it == word_index().end()) {
      *why = "invalid mnemonic: unknown word " + std::to_string(w + 1);
      return std::nullopt;
    }
    for (int b = 0; b < 11; ++b) {
      int pos = static_cast<int>(w) * 11 + b;
      if ((it->second >> (10 - b)) & 1)
        bits[static_cast<std::size_t>(pos / 8)] |= static_cast<std::uint8_t>(1 << (7 - pos % 8));
    }
  }
  Bytes entropy(bits.begin(), bits.begin() + 32);
  if (sha256(entropy)[0] != bits[32]) {
    *why = "invalid mnemonic: checksum mismatch";
    return std::nullopt;
  }
  std::string out;
  for (auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// HMAC-SHA-512 yields 64 bytes, so a phrase master never takes derive_with's 32-byte branch.
Bytes master_seed(std::string_view phrase) { return hmac_sha512(to_bytes("quorlane seed"), phrase); }

}  // namespace qnd
