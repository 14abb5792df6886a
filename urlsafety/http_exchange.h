#pragma once

#include <istream>
#include <string>

#include "hash_list.h"
#include "update_settings.h"

/// The request target that asks the list service for the record's list: path and query,
/// "/safebrowsing/update?client=api&apikey=KEY&version=NAME:MAJOR:MINOR". Nothing is
/// percent-encoded.
std::string UpdateRequestTarget(const HashData2& record, const std::string& api_key);

/// The bytes of the GET request for the record's list.
std::string UpdateRequest(const HashData2& record, const std::string& host,
                          const std::string& api_key);

/// Runs one update exchange for the record's list with the service at `address`: connects,
/// sends the request, then hands the answer to ReadUpdateResponse. Returns its result; false
/// when no address accepts the connection. No time-outs of its own. May throw what the
/// stream throws (memory exhaustion); RunUpdate catches it.
/// On false, *error (when not null) says why; it never holds the key.
bool ExchangeUpdate(HashData2& record, const ServiceAddress& address, const std::string& api_key,
                    std::string* error = nullptr);

/// Reads an HTTP answer from `response` (status line, header block, plain or chunked body)
/// and applies its body to `record` through ParseUpdateResponse. Returns false for a status
/// other than 200, headers cut short, a bad Content-Length, a plain Content-Length of 0, a
/// negative chunk size, a status, header, chunk-size or body line longer than kMaxLineBytes, a
/// body the parser refuses, or a body cut short: a chunked one that ends before its last chunk,
/// or a plain one that ends without its closing empty line before its Content-Length (the
/// record may then be half changed and is not to be stored). Both bodies are read as their
/// bytes arrive, one line and one bounded piece of a chunk at a time, whatever size the peer
/// announces: memory grows with the record, never with what the peer sends. May throw what
/// the stream throws. On false, *error (when not null) says why.
bool ReadUpdateResponse(std::istream& response, HashData2& record, std::string* error = nullptr);
