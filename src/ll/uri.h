// Device URIs: "usb://bus:port[:address]", "eth://id[:token]@ip" and "file://path" (any scheme
// other than usb and eth names a recording, and a plain path is a recording too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "veriviri/ll.h"

namespace veriviri {

// Key that derives an Ethernet login token from a device id (token = id ^ key) when a URI names
// the device by id only. Any fixed value works as long as every place that derives tokens uses
// this one.
constexpr uint32_t kEthTokenXorKey = 0x5A17C0DEu;

inline uint32_t eth_token_from_id(uint32_t id) { return id ^ kEthTokenXorKey; }

constexpr size_t kUriSchemeMax = 8;   // characters of a scheme
constexpr size_t kUriPathMax = 256;   // characters of a recording path

// Reads the scheme: at most 8 characters before the first ':'. False when the URI is null,
// empty or begins with ':'.
bool uri_scheme(const char *uri, char (&scheme)[kUriSchemeMax + 1]);

// The transport a scheme selects: "usb" and "eth" (any case), the replay file for any other.
uint32_t uri_transport(const char *scheme);

// What a URI designates.
struct UriTarget {
  uint32_t type = 0;       // TOVIX_LL_TYPE_USB, _ETH or _FILE
  tovix_ll_addr_t addr{};  // USB bus/port/address or Ethernet IP text; unused for files
  uint32_t token = 0;      // Ethernet only
  uint32_t id = 0;         // Ethernet only
  char path[kUriPathMax + 1] = {};  // replay file only
};

// Parses a URI. USB: bus and port, and the address when given (else TOVIX_LL_USB_ANY_ADDR);
// each number must fit a byte. Ethernet: id and IP text (at most 16 characters), the token
// given or derived from the id. Scheme "file" (any case): the text after "://" with surrounding
// white space removed; any other scheme: the whole URI. A path must be 1 to 256 characters; a
// longer one is refused rather than cut, since a cut path names another file. False for a URI
// that does not parse.
bool uri_parse(const char *uri, UriTarget *out);

// Prints the URI of a device into `buf` (at most `size` bytes with the NUL, truncating).
// Returns `buf`, or null for an unknown transport type, a replay record without path, or a null
// `buf`.
char *uri_format(uint32_t type, const tovix_ll_addr_t &addr, uint32_t token, uint32_t id,
                 char *buf, size_t size);

}  // namespace veriviri
