// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>

#include "hash_list.h"
#include "update_settings.h"

/// The request target that asks the list service for the record's list: path and query,
/// "/safebrowsing/update?client=api&apikey=KEY&version=NAME:MAJOR:MINOR". Nothing is
/// percent-encoded.
std::string UpdateRequestTarget(const HashData2& record, const std::string& api_key);

/// The bytes of the GET request for the record's list, with the Host header of `address`.
std::string UpdateRequest(const HashData2& record, const ServiceAddress& address,
                          const std::string& api_key);

/// What an exchange needs besides the service's address and the key.
struct ExchangeOptions {
  std::string ca_file;  ///< https: the certificate authorities' file; empty: the system's store
  /// How long the whole exchange may take, from resolving the host to the answer's end;
  /// nullopt: no deadline of its own.
  std::optional<std::chrono::milliseconds> timeout;
};

/// Runs one update exchange for the record's list with the service at `address`: connects
/// (for https through TLS, the peer verified; the request, and so the key, is sent only then),
/// sends the request, then hands the answer to ReadUpdateResponse. Returns its result; false
/// when no address accepts the connection, when TLS fails or the certificate is refused, and
/// when the deadline passes before the answer's end (the record may then be half changed and
/// is not to be stored). May throw what Boost.Asio throws (memory exhaustion); RunUpdate
/// catches it. On false, *error (when not null) says why; it never holds the key.
bool ExchangeUpdate(HashData2& record, const ServiceAddress& address, const std::string& api_key,
                    std::string* error = nullptr, const ExchangeOptions& options = {});

/// Reads an HTTP answer from `response` (status line, header block, plain or chunked body)
/// and applies its body to `record` through ParseUpdateResponse. Returns false for a status
/// other than 200, headers cut short, a bad Content-Length, a plain Content-Length of 0, a
/// negative chunk size, a status, header, chunk-size or body line longer than kMaxLineBytes, a
/// body the parser refuses, or a body cut short: a chunked one that ends before its last chunk,
/// or a plain one that ends without its closing empty line before its Content-Length (the
/// record may then be half changed and is not to be stored). Both bodies are read as their
/// bytes arrive, through a buffer of a fixed size (LineReader) and one bounded piece of a chunk
/// at a time, whatever size the peer announces: memory grows with the record, never with what
/// the peer sends. Reads ahead of the answer's end only what has already arrived. May throw
/// what the stream throws. On false, *error (when not null) says why.
bool ReadUpdateResponse(std::istream& response, HashData2& record, std::string* error = nullptr);
