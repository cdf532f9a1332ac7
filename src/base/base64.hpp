#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace burrow::base64 {

// Standard alphabet with "=" padding (RFC 4648, section 4).
std::size_t EncodedSize(std::size_t n);
void Encode(std::span<const std::uint8_t> in, char* out);  // out has EncodedSize(n) bytes
void AppendEncoded(std::string& out, std::span<const std::uint8_t> in);
std::string Encode(std::span<const std::uint8_t> in);

// Decoding accepts exactly what the tunnel's peers accept, minus line
// breaks: the length is a multiple of 4, only alphabet characters, at most
// two "=" and only at the end. Like the peers, it ignores the unused low
// bits of the last character ("YR==" is "a"); every encoder writes them as
// zero, so refusing them would only break interoperability. Line breaks,
// which the peers skip, are refused: no peer puts any inside a message.
// Errors read "illegal base64 data at input byte N", N as the peers count.

// An upper bound of the decoded size of `n` input characters.
std::size_t DecodedMaxSize(std::size_t n);
// Decodes into `out`, which has room for DecodedMaxSize(in.size()) bytes;
// `n` receives the decoded length. On failure the content of `out` is
// unspecified.
Error Decode(std::string_view in, std::uint8_t* out, std::size_t& n);
// Replaces the content of `out` with the decoded bytes (its capacity is
// reused).
Error Decode(std::string_view in, std::string& out);

}  // namespace burrow::base64
