/*
 * Holds the complete help texts as compile-time strings that the tests compare for equality, so a
 * changed blank, tab or line in the program's help has to be changed here too. The help test
 * expects a text alone on standard output; the option error test puts the message and a line feed
 * before the server or client text and expects the result on standard error.
 */
#pragma once

// What the program prints for its help, byte for byte. The whole help of a
// command goes to one stream: standard output when it is asked for,
// standard error after an option error.

#include <string_view>

namespace burrow::testing {

// Expected both for a bare `burrow` and for its help words without a topic, with status 0 in
// either case.
inline constexpr std::string_view kMainUsage =
    "Usage of burrow:\n"
    "\n"
    "\tburrow command [arguments]\n"
    "\n"
    "The commands are:\n"
    "\n"
    "\tclient\t\trun as client mode\n"
    "\tserver\t\trun as server mode\n"
    "\tversion\t\tshow version\n"
    "\n"
    "Use \"burrow help [command]\" for more information about a command.\n";

// Options stand in order of name. Each takes a line of two blanks, dash and name, then text lines
// that start with four blanks and a tab. A boolean option has no type word after its name, as in
// -auth against "-addr string". Blanks before a line feed, as after "connection key for
// authentication.", belong to the text; an editor that trims them inside the literals breaks the
// comparison. String defaults are quoted, while true and trace are bare.
inline constexpr std::string_view kServerHelp =
    "run as server program.\n"
    "\n"
    "Usage of command \"server\":\n"
    "\n"
    "\tburrow server [options]\n"
    "\n"
    "Options:\n"
    "\n"
    "  -addr string\n"
    "    \tlisten address. (default \":1088\")\n"
    "  -auth\n"
    "    \tenable/disable connection authentication.\n"
    "  -auth_key string\n"
    "    \tconnection key for authentication. \n"
    "    \tIf not provided, it will generate one randomly.\n"
    "  -auth_key_file string\n"
    "    \tfile holding the connection key, which then stands in no command line; \n"
    "    \ta line feed at its end is not part of the key. The key may also come from \n"
    "    \tthe environment variable BURROW_AUTH_KEY; give it one way only.\n"
    "  -http\n"
    "    \tenable http and https proxy. (default true)\n"
    "  -log-level level\n"
    "    \tlowest level of the log lines written: \n"
    "    \ttrace, debug, info, warning, error, fatal or panic. (default trace)\n"
    "  -status\n"
    "    \tenable/disable service status page.\n"
    "  -tls\n"
    "    \tenable/disable HTTPS/TLS support of server.\n"
    "  -tls-cert-file string\n"
    "    \tpath of certificate file if HTTPS/tls is enabled.\n"
    "  -tls-key-file string\n"
    "    \tpath of private key file if HTTPS/tls is enabled.\n"
    "  -ws_base_path string\n"
    "    \tbase path for serving websocket. (default \"/\")\n";

// Laid out like the server's text, but shared option names do not mean shared wording: -http shows
// a default of true there and none here. The parser also knows -conn, which this list does not
// show: the option error test expects a parse error for its value, not an undefined flag. An
// option can therefore work without appearing here.
inline constexpr std::string_view kClientHelp =
    "run as client program.\n"
    "\n"
    "Usage of command \"client\":\n"
    "\n"
    "\tburrow client [options]\n"
    "\n"
    "Options:\n"
    "\n"
    "  -addr string\n"
    "    \tlisten address of socks5 proxy. \n"
    "    \tOnly this machine reaches the default; :1080 listens on every interface, \n"
    "    \twhere anyone who reaches it can use the proxy. (default \"127.0.0.1:1080\")\n"
    "  -early-open\n"
    "    \twith the extension, answer SOCKS5 and CONNECT at once \n"
    "    \tinstead of after the server's dial. (default true)\n"
    "  -http\n"
    "    \tenable http and https proxy.\n"
    "  -http-addr string\n"
    "    \tlisten address of http proxy (if enabled). (default \"127.0.0.1:1086\")\n"
    "  -key string\n"
    "    \tconnection key.\n"
    "  -key-file string\n"
    "    \tfile holding the connection key, which then stands in no command line; \n"
    "    \ta line feed at its end is not part of the key. The key may also come from \n"
    "    \tthe environment variable BURROW_KEY; give it one way only.\n"
    "  -legacy-wire\n"
    "    \tspeak only the plain wire format, without the extension two burrows \n"
    "    \tnegotiate (for debugging and comparison).\n"
    "  -log-level level\n"
    "    \tlowest level of the log lines written: \n"
    "    \ttrace, debug, info, warning, error, fatal or panic. (default trace)\n"
    "  -reconnect\n"
    "    \tre-dial the server when the tunnel is lost, keeping the local proxies.\n"
    "  -remote string\n"
    "    \tserver address and port(e.g: ws://example.com:1088).\n"
    "  -skip-tls-verify\n"
    "    \tskip verification of the server's certificate chain and host name.\n"
    "  -tls-ca string\n"
    "    \tPEM file of the CA (or self-signed certificate) that a wss:// server's \n"
    "    \tcertificate must chain to, instead of the system's; verification stays on. \n"
    "    \tPrefer it to --skip-tls-verify.\n"
    "  -tls-server-name string\n"
    "    \tname sent in SNI and verified in a wss:// server's certificate, \n"
    "    \tinstead of the host of --remote.\n"
    "  -ws-header value\n"
    "    \tlist of user defined http headers in websocket request. \n"
    "    \t(e.g: --ws-header \"X-Custom-Header=some-value\" --ws-header \"X-Second-Header=another-value\")\n";

// Has no options section and ends with an empty line, so its last two characters are both line
// feeds, whereas the other texts end with one.
inline constexpr std::string_view kVersionHelp =
    "print current version.\n"
    "\n"
    "Usage of command \"version\":\n"
    "\n"
    "\tburrow version\n"
    "\n";

}  // namespace burrow::testing
