#pragma once
// Addresses: bech32 with the network's prefix ("zb" on main, "zt", "zr", "zs"),
// witness version 0, a 20-byte key hash (42 characters, "zb1q...") or a 32-byte
// script hash for multisig and swap scripts (62 characters).
#include <optional>
#include <string>
#include <string_view>

#include "crypto.h"

namespace qnd {

std::string address_prefix(std::string_view network);

std::string encode_address(std::string_view hrp, const Bytes& program);
// The program of a well-formed address of this prefix, or nothing.
std::optional<Bytes> decode_address(std::string_view hrp, std::string_view address);

// The program of a single key and of an M-of-N key set (keys sorted first).
Bytes key_program(const Bytes& pubkey);
Bytes multisig_program(int m, std::vector<Bytes> pubkeys);
Bytes script_program(const Bytes& script);

}  // namespace qnd
