#pragma once
// Per-user data sealing, standing in for the Windows data-protection calls.
//
// Data are sealed with AES-256-GCM under a random 32-byte key that belongs to the user (created on
// first use, mode 0600, in a 0700 folder). The caller's entropy and the description are bound in
// as associated data, so data sealed by another user, with another key or other entropy, or
// altered in any byte, do not unseal.
//
// Sealed form (version 1):
//   "VSEA"  version(1 byte)  description length (2 bytes, big endian)  description
//   nonce (12 bytes)  ciphertext  tag (16 bytes)
// Associated data: every byte before the ciphertext, followed by the entropy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorda::platform {

using SealKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kSealVersion = 1;
// Used when the caller gives no description.
inline constexpr std::string_view kDefaultSealDescription = "VordaAgent Protected Credentials";

// Pure sealing with a given key; no files touched. unsealWithKey takes any bytes (it never reads
// outside them), so it can be fed raw input directly.
Result<std::string> sealWithKey(const SealKey& key, std::string_view plain, std::string_view description,
                                std::string_view entropy);
Result<std::string> unsealWithKey(const SealKey& key, std::string_view sealed, std::string_view entropy);

// $XDG_CONFIG_HOME/vorda-agent/seal.key when XDG_CONFIG_HOME is an absolute path, else
// ~/.config/vorda-agent/seal.key (home from $HOME, else the user database).
Result<std::filesystem::path> defaultSealKeyPath();

// Seals and unseals with the key stored at one path.
class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path keyPath) : keyPath_(std::move(keyPath)) {}
  // The current user's key at defaultSealKeyPath(); when no path can be found, every call fails.
  static DataProtector forCurrentUser();

  const std::filesystem::path& keyPath() const { return keyPath_; }

  // Creates the key on first use.
  Result<std::string> protect(std::string_view plain, std::string_view description,
                              std::string_view entropy) const;
  // Never creates a key: without one nothing can have been sealed for this user.
  Result<std::string> unprotect(std::string_view sealed, std::string_view entropy) const;

 private:
  DataProtector(std::filesystem::path keyPath, Error pathError)
      : keyPath_(std::move(keyPath)), pathError_(std::move(pathError)) {}

  std::filesystem::path keyPath_;
  std::optional<Error> pathError_;  // set when no key path could be resolved
};

// Reads an existing key (regular file of exactly 32 bytes owned by the current user).
Result<SealKey> loadSealKey(const std::filesystem::path& keyPath);
// Reads the key, creating it (0600, folders 0700) when absent; concurrent first uses agree on one key.
Result<SealKey> loadOrCreateSealKey(const std::filesystem::path& keyPath);

}  // namespace vorda::platform
