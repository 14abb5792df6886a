// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "version.h"

/// A package proves that the maker published it, and which version it is, with an Ed25519
/// signature carried in the ZIP archive comment, which is the last part of the file. The
/// comment is kPackageSignaturePrefix, the version as "%d.%d.%d.%d", one space, and the 64-byte
/// signature as 128 lowercase hexadecimal characters. The signature is made over the SHA-256
/// digest of every byte of the file that comes before those 128 characters (the archive, its end
/// record with the comment length, the prefix and the version), so the version cannot be
/// changed without the maker's key. The earlier form without a version
/// ("PelmoPackageSignature/1 ") is refused.

inline constexpr char kPackageSignaturePrefix[] = "PelmoPackageSignature/2 ";
inline constexpr size_t kPackageSignatureHexSize = 128;

/// Reads a package version: exactly four decimal numbers within the signed 32-bit range,
/// separated by dots, each with an optional "-" and no other character. nullopt otherwise.
std::optional<Version> ParsePackageVersion(const std::string& text);

using PackagePublicKey = std::array<uint8_t, 32>;
/// The 32-byte seed from which the signing key is derived.
using PackageSecretSeed = std::array<uint8_t, 32>;

/// Parses 64 hexadecimal characters (either case). nullopt for anything else.
std::optional<PackagePublicKey> ParsePackagePublicKey(const std::string& hex);
std::string FormatPackagePublicKey(const PackagePublicKey& key);

/// The maker's key: the environment variable PELMO_PACKAGE_PUBLIC_KEY when set, else the build
/// setting of the same name. nullopt when the chosen text is empty or not a key.
std::optional<PackagePublicKey> MakerPackagePublicKey();

/// Checks the signature of the package open as fd (its file offset is not used) and stores the
/// version it signs in *version. Reads the file in pieces; nothing of it is kept in memory. On
/// failure stores the reason in *error.
bool VerifyPackageSignature(int fd, const PackagePublicKey& key, Version* version,
                            std::string* error);

/// Opens path and checks it as above.
bool VerifyPackageSignatureFile(const std::string& path, const PackagePublicKey& key,
                                Version* version, std::string* error);

/// Makes a new key pair. Returns false when the system has no randomness to give.
bool GeneratePackageKey(PackageSecretSeed* seed, PackagePublicKey* public_key);
PackagePublicKey PackagePublicKeyOf(const PackageSecretSeed& seed);

/// Replaces the archive comment of the ZIP file at path (any comment it has, a signature
/// included) with a signature of the file and version made with seed. On failure stores the
/// reason in *error; the file may then have lost its comment.
bool SignPackageFile(const std::string& path, const PackageSecretSeed& seed, const Version& version,
                     std::string* error);
