// SPDX-License-Identifier: Apache-2.0
#include "server_offer.h"

#include <sodium.h>

#include <optional>

#include "profile.h"

namespace {

// Turns an offer into a signed INI section and back. Both directions build the signed message with
// SigningText from an OfferTexts, so the bytes signed and the bytes verified have one definition.
// ReadSignedOffer checks the signature first, then the form of the values, then the two time
// limits, and fills the caller's offer only when all have passed. The last two functions keep the
// signing time of the newest accepted offer, the value meant for not_before. Changing the first
// line, the key order or a separator invalidates signatures already made.
constexpr char kSigningTextFirstLine[] = "PelmoUpdateOffer/1\n";
constexpr char kOfferSection[] = "UpdateInfo";

bool SodiumReady() {
  // The static runs sodium_init once, on the first call; it returns 1 when the library was already
  // started, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  // sodium_bin2hex also writes a closing null byte, hence the extra character, which is dropped
  // again below.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// Exactly size bytes from 2 * size lowercase or uppercase hexadecimal characters.
bool FromHex(const std::string& hex, uint8_t* bytes, size_t size) {
  size_t length = 0;
  const char* end = nullptr;
  // sodium_hex2bin stops at the first character that is no hex digit, so the end pointer must have
  // reached the end of the text.
  return hex.size() == 2 * size &&
         sodium_hex2bin(bytes, size, hex.c_str(), hex.size(), nullptr, &length, &end) == 0 &&
         length == size && end == hex.c_str() + hex.size();
}

// A decimal number of digits alone, without a sign or leading zeros, within int64_t.
std::optional<int64_t> ParseCount(const std::string& text) {
  // Nineteen digits stay below UINT64_MAX, so the sum below cannot wrap. "0" passes and "007" does
  // not, which leaves one spelling for each number, the one std::to_string writes.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Nineteen digits can still exceed INT64_MAX: 9223372036854775808 is refused here.
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The values as they stand in the file; signature is not part of the signed message.
struct OfferTexts {
  std::string version, url, info, sha256, size, signed_time, expires, signature;
};

std::string SigningText(const OfferTexts& texts) {
  return std::string(kSigningTextFirstLine) + "Vesion=" + texts.version + "\nUrl=" + texts.url +
         "\nInfo=" + texts.info + "\nSha256=" + texts.sha256 + "\nSize=" + texts.size +
         "\nSigned=" + texts.signed_time + "\nExpires=" + texts.expires + "\n";
}

OfferTexts TextsOf(const SignedOffer& offer) {
  return {offer.version_text,
          offer.package_url,
          offer.info,
          Hex(offer.sha256.data(), offer.sha256.size()),
          std::to_string(offer.size),
          std::to_string(offer.signed_time),
          std::to_string(offer.expires_time),
          ""};
}

}  // namespace

std::string OfferSigningText(const SignedOffer& offer) {
  return SigningText(TextsOf(offer));
}

std::string SignedServerVersionFileText(const SignedOffer& offer, const PackageSecretSeed& seed) {
  OfferTexts texts = TextsOf(offer);
  const std::string message = SigningText(texts);
  uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  uint8_t signature[crypto_sign_BYTES];
  // An empty string is the only sign of failure a caller gets.
  if (!SodiumReady()) return std::string();
  crypto_sign_seed_keypair(public_key, secret_key, seed.data());
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), secret_key);
  // The expanded secret key is wiped from the stack as soon as the signature exists.
  sodium_memzero(secret_key, sizeof(secret_key));
  // The keys older readers know come first, as they always stood.
  return std::string("[") + kOfferSection + "]\nVesion=" + texts.version + "\nUrl=" + texts.url +
         "\nInfo=" + texts.info + "\nSha256=" + texts.sha256 + "\nSize=" + texts.size +
         "\nSigned=" + texts.signed_time + "\nExpires=" + texts.expires +
         "\nSignature=" + Hex(signature, sizeof(signature)) + "\n";
}

bool ReadSignedOffer(const std::string& path, const PackagePublicKey& key, int64_t now,
                     int64_t not_before, SignedOffer* offer, std::string* error) {
  if (!SodiumReady()) {
    *error = "the signature library cannot start";
    return false;
  }
  auto read = [&path](const char* name) { return ReadProfileText(kOfferSection, name, "", path); };
  const OfferTexts texts = {read("Vesion"), read("Url"),     read("Info"),    read("Sha256"),
                            read("Size"),   read("Signed"),  read("Expires"), read("Signature")};
  if (texts.signature.empty()) {
    *error = "the offer is not signed";
    return false;
  }
  uint8_t signature[crypto_sign_BYTES];
  // Built from the texts as read, not from parsed numbers, so a changed character in a value
  // changes the message.
  const std::string message = SigningText(texts);
  if (!FromHex(texts.signature, signature, sizeof(signature)) ||
      crypto_sign_verify_detached(signature, reinterpret_cast<const uint8_t*>(message.data()),
                                  message.size(), key.data()) != 0) {
    *error = "the offer's signature does not match the offer and key";
    return false;
  }
  // Signed by the maker: what follows catches the maker's own mistakes and old offers.
  SignedOffer read_offer;
  read_offer.version_text = texts.version;
  read_offer.package_url = texts.url;
  read_offer.info = texts.info;
  const std::optional<int64_t> size = ParseCount(texts.size);
  const std::optional<int64_t> signed_time = ParseCount(texts.signed_time);
  const std::optional<int64_t> expires = ParseCount(texts.expires);
  if (!ParsePackageVersion(texts.version) || texts.url.empty() ||
      !FromHex(texts.sha256, read_offer.sha256.data(), read_offer.sha256.size()) || !size ||
      !signed_time || !expires) {
    *error = "the signed offer is malformed";
    return false;
  }
  // ParseCount gives no negative number, so the cast keeps the value.
  read_offer.size = static_cast<uint64_t>(*size);
  read_offer.signed_time = *signed_time;
  read_offer.expires_time = *expires;
  // The expiry second itself is already too late.
  if (now >= read_offer.expires_time) {
    *error = "the offer signed at " + texts.signed_time + " expired at " + texts.expires +
             " (now " + std::to_string(now) + ")";
    return false;
  }
  // An offer signed exactly at not_before passes, so the one accepted last can be taken again.
  if (read_offer.signed_time < not_before) {
    *error = "the offer was signed at " + texts.signed_time +
             ", before the offer already accepted (" + std::to_string(not_before) +
             "): an older offer replayed";
    return false;
  }
  *offer = read_offer;
  return true;
}

// A value ParseCount refuses, such as "-5", counts as 0, like a missing one.
int64_t ReadAcceptedOfferTime(const std::string& config_file) {
  return ParseCount(ReadProfileText(kUpdateSection, kAcceptedOfferSignedKey, "", config_file))
      .value_or(0);
}

bool KeepAcceptedOfferTime(const std::string& config_file, int64_t signed_time) {
  // An equal or earlier time is a success without a write, so the kept time never moves back.
  if (signed_time <= ReadAcceptedOfferTime(config_file)) return true;
  return WriteProfileText(kUpdateSection, kAcceptedOfferSignedKey, std::to_string(signed_time),
                          config_file);
}
