// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "package_signature.h"

/// A signed offer: the server version file's section "UpdateInfo" with keys that older readers
/// ignore, made by `pelmo-package publish`:
///
///   Vesion, Url, Info   the offer as every reader reads it ("Vesion" as four numbers)
///   Sha256, Size        the package's SHA-256 digest (64 lowercase hexadecimal characters)
///                       and its size in bytes
///   Signed, Expires     when the maker signed the offer and when it stops counting (seconds
///                       since 1970-01-01 00:00 UTC)
///   Signature           Ed25519 over OfferSigningText of all the above, made with the maker's
///                       package key (128 lowercase hexadecimal characters)
///
/// Each value is signed as the INI reader reads it, so whatever it reads is what was signed.

struct SignedOffer {
  std::string version_text;  ///< "Vesion": four numbers, as ParsePackageVersion reads them
  std::string package_url;   ///< "Url"
  std::string info;          ///< "Info"
  std::array<uint8_t, 32> sha256{};
  uint64_t size = 0;
  int64_t signed_time = 0;
  int64_t expires_time = 0;
};

/// The key of section "Update" of the local configuration file that keeps the signing time of
/// the newest offer this installation accepted; an offer signed before it is a replay.
inline constexpr char kAcceptedOfferSignedKey[] = "OfferSigned";

/// The bytes the signature covers: a fixed first line, then each key and its value, one per
/// line, in the order above.
std::string OfferSigningText(const SignedOffer& offer);

/// The whole server version file for offer, signed with seed.
std::string SignedServerVersionFileText(const SignedOffer& offer, const PackageSecretSeed& seed);

/// Reads the server version file at path and checks it as an offer of the maker whose key is
/// key, at the time now (seconds since 1970 UTC). Refused, false with the reason in *error: an
/// offer that is unsigned, malformed or badly signed, that expired (now is at or past its
/// expiry), or that was signed before not_before (an older offer replayed).
bool ReadSignedOffer(const std::string& path, const PackagePublicKey& key, int64_t now,
                     int64_t not_before, SignedOffer* offer, std::string* error);

/// The signing time of the newest offer accepted, kept in the local configuration file (0 when
/// none is kept).
int64_t ReadAcceptedOfferTime(const std::string& config_file);

/// Keeps signed_time in the local configuration file when it is later than the one kept there.
/// False when the file could not be written.
bool KeepAcceptedOfferTime(const std::string& config_file, int64_t signed_time);
