// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace tolvane::server {

// Process-wide libsodium set-up; call once before any other function here.
bool initCrypto();

// Argon2id hash in libsodium's self-describing string form.
std::string hashPassword(std::string_view password);
bool verifyPassword(std::string_view password, const std::string& hash);

// 256 random bits, hex encoded: bearer tokens and session cookies.
std::string newToken();
// Hex SHA-256 of a secret; only this form is ever stored.
std::string sha256Hex(std::string_view data);
bool constantTimeEquals(std::string_view a, std::string_view b);
// Hex HMAC-SHA-256 of `message` under `key`.
std::string hmacHex(std::string_view key, std::string_view message);

// `length` characters drawn uniformly from `alphabet`.
std::string randomCode(std::string_view alphabet, std::size_t length);

// Letters and digits that cannot be confused when read aloud or typed (no 0/O, 1/I/L).
inline constexpr std::string_view kUnambiguousAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

std::string newPairingCode(); // 8 characters
std::string newEmailCode();   // 6 digits
std::string newInviteCode();  // "VOR-XXXX-XXXX"

} // namespace tolvane::server
