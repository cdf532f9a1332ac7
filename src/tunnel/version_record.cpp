/*
 * Builds, encodes and decodes the version record. Encoding writes the JSON text piece by piece,
 * which fixes the key order. Decoding parses the text with Boost.JSON, then DecodeFields copies
 * the known members into the record, using DecodeCode for the numbers. Failures come back as Error
 * values, to which DecodeVersionNeg adds a common prefix.
 */
#include "tunnel/version.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/json_text.hpp"

// The version record itself, apart from its exchange: I/O-free, so that the
// fuzz targets can build it.

namespace burrow::tunnel {

namespace {

namespace json = boost::json;

// Names the JSON kind found and the key: a status_page of 1 gives: cannot decode int64 as
// "status_page".
Error FieldTypeError(std::string_view key, const json::value& v) {
  return Error::New(
      fmt::format("cannot decode {} as \"{}\"", std::string_view(json::to_string(v.kind())), key));
}

// Version codes are unsigned integers; fractions and negatives do not fit.
Error DecodeCode(std::string_view key, const json::value& v, std::uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_uint64()) {
    out = v.get_uint64();
    return {};
  }
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so a plain 4
  // arrives here. -1 and 4.0 fall through to the error.
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return {};
  }
  return FieldTypeError(key, v);
}

Error DecodeFields(const json::object& obj, VersionNeg& out) {
  // In order of appearance, so that a repeated key's last value wins.
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "version") {
      if (v.is_string())
        out.Version = std::string_view(v.get_string());
      else if (!v.is_null())
        return FieldTypeError(key, v);
    } else if (key == "comp_version") {
      if (Error err = DecodeCode(key, v, out.CompVersion)) return err;
    } else if (key == "version_code") {
      if (Error err = DecodeCode(key, v, out.VersionCode)) return err;
    } else if (key == "status_page") {
      if (v.is_bool())
        out.EnableStatusPage = v.get_bool();
      else if (!v.is_null())
        return FieldTypeError(key, v);
    } else if (key == "burrow_ext") {
      // A value of another shape is no announcement; the record still
      // holds for the plain protocol.
      std::uint64_t ext = 0;
      // Decoding goes through a local, and an error is dropped: "1" or -1 leaves Ext as it was and
      // the record still decodes.
      if (!DecodeCode(key, v, ext)) out.Ext = ext;
    }
  }
  return {};
}

}  // namespace

VersionNeg ClientVersionNeg(std::uint64_t ext) {
  // The client sends comp_version 0; the range check in CheckServerVersion uses the server's codes
  // only.
  return VersionNeg{std::string(kReleaseText), 0, kProtocolVersionCode, false, ext};
}

VersionNeg ServerVersionNeg(bool enable_status_page, std::uint64_t ext) {
  // By the check in CheckServerVersion, codes 3 and 4 admit clients whose protocol code is 3 or 4.
  return VersionNeg{std::string(kReleaseText), kCompatibleVersionCode, kProtocolVersionCode,
                    enable_status_page, ext};
}

std::uint64_t AgreedExt(std::uint64_t clientAnnounced, const VersionNeg& server) {
  if (clientAnnounced == 0 || server.Ext == 0) return 0;
  // The minimum holds the result to what the client announced: 2 announced and 3 answered gives 2.
  return std::min(clientAnnounced, server.Ext);
}

std::string EncodeVersionNeg(const VersionNeg& v) {
  std::string out = "{\"version\":";
  AppendJsonString(out, v.Version);
  fmt::format_to(std::back_inserter(out),
                 ",\"comp_version\":{},\"version_code\":{},\"status_page\":{}", v.CompVersion,
                 v.VersionCode, v.EnableStatusPage);
  if (v.Ext != 0) fmt::format_to(std::back_inserter(out), ",\"burrow_ext\":{}", v.Ext);
  out += "}\n";
  return out;
}

Error DecodeVersionNeg(std::string_view text, VersionNeg& out) {
  // Absent keys are never assigned later, so a reused record must be zeroed first.
  out = VersionNeg{};
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // the peers replace such bytes rather than refuse them
  boost::system::error_code ec;
  // The whole text must be one JSON value; trailing whitespace, such as the encoder's line feed,
  // is accepted.
  const json::value doc = json::parse(text, ec, {}, opts);
  if (ec) return Error::FromCode(ec, "failed to unmarshal JSON: " + ec.message());
  // A bare null document succeeds with every field at its default.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error::Wrap("failed to unmarshal JSON: ",
                       Error::New(fmt::format("cannot decode {} as a version record",
                                              std::string_view(json::to_string(doc.kind())))));
  if (Error err = DecodeFields(doc.get_object(), out)) {
    // Fields decoded before the failing one are already set; clearing them keeps a partial record
    // from the caller.
    out = VersionNeg{};
    return Error::Wrap("failed to unmarshal JSON: ", err);
  }
  return {};
}

}  // namespace burrow::tunnel
