// Forming and parsing device URIs.
#include "ll/uri.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace veriviri {

namespace {

// Tries bus:port:address first and falls back to bus:port. The scheme text before ':' is skipped
// unread, because uri_parse has already chosen the transport from it.
bool parse_usb(const char *uri, tovix_ll_addr_t *addr) {
  // Numbers are read wide and range-checked: a value that does not fit a byte is refused
  // instead of wrapping onto another bus, port or address.
  unsigned bus = 0, port = 0, dev = TOVIX_LL_USB_ANY_ADDR;
  if (std::sscanf(uri, "%*[^:]://%u:%u:%u", &bus, &port, &dev) != 3) {
    dev = TOVIX_LL_USB_ANY_ADDR;
    if (std::sscanf(uri, "%*[^:]://%u:%u", &bus, &port) != 2) return false;
  }
  if (bus > 255 || port > 255 || dev > 255) return false;
  addr->usb.bus = static_cast<uint8_t>(bus);
  addr->usb.port = static_cast<uint8_t>(port);
  addr->usb.addr = static_cast<uint8_t>(dev);
  return true;
}

bool parse_eth(const char *uri, UriTarget *out) {
  char ip[TOVIX_LL_IP_MAX + 1] = {};
  unsigned id = 0, token = 0;
  if (std::sscanf(uri, "%*[^:]://%u@%16s", &id, ip) == 2) {
    token = eth_token_from_id(id);
  } else if (std::sscanf(uri, "%*[^:]://%u:%u@%16s", &id, &token, ip) != 3) {
    return false;
  }
  out->id = id;
  out->token = token;
  // The zero-filled buffer is copied whole, so the IP text arrives together with its trailing
  // zeros.
  std::memcpy(out->addr.ip, ip, sizeof(ip));
  return true;
}

// Copies `len` characters as the path; refuses empty and over-long ones.
bool set_path(UriTarget *out, const char *text, size_t len) {
  if (len == 0 || len > kUriPathMax) return false;
  std::memcpy(out->path, text, len);
  out->path[len] = '\0';
  return true;
}

bool parse_file(const char *uri, const char *scheme, UriTarget *out) {
  // Any scheme other than "file" makes the whole URI, scheme text included, the path. For example,
  // "rec:take1.bin" is used as it stands.
  if (strcasecmp(scheme, "file") != 0) return set_path(out, uri, std::strlen(uri));
  const char *sep = std::strstr(uri, "://");
  // The "://" must follow the scheme directly, so "file:/x" is refused.
  if (sep == nullptr || sep != uri + std::strlen(scheme)) return false;
  const char *begin = sep + 3;
  const char *end = begin + std::strlen(begin);
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  return set_path(out, begin, static_cast<size_t>(end - begin));
}

}  // namespace

bool uri_scheme(const char *uri, char (&scheme)[kUriSchemeMax + 1]) {
  std::memset(scheme, 0, sizeof(scheme));
  if (uri == nullptr) return false;
  // The count covers only the scheme conversion, so a plain path without "://" still yields a
  // scheme (up to 8 characters before any ':'). An empty URI or one starting with ':' converts
  // nothing and fails.
  return std::sscanf(uri, "%8[^:]://", scheme) == 1;
}

uint32_t uri_transport(const char *scheme) {
  if (strcasecmp(scheme, "usb") == 0) return TOVIX_LL_TYPE_USB;
  if (strcasecmp(scheme, "eth") == 0) return TOVIX_LL_TYPE_ETH;
  // Any other scheme, including the first characters of a plain path, selects the replay file.
  return TOVIX_LL_TYPE_FILE;
}

bool uri_parse(const char *uri, UriTarget *out) {
  char scheme[kUriSchemeMax + 1];
  if (out == nullptr || !uri_scheme(uri, scheme)) return false;
  *out = UriTarget{};
  out->type = uri_transport(scheme);
  switch (out->type) {
    case TOVIX_LL_TYPE_USB:
      return parse_usb(uri, &out->addr);
    case TOVIX_LL_TYPE_ETH:
      return parse_eth(uri, out);
    default:
      // The scheme is passed on so that parse_file can check where "://" sits.
      return parse_file(uri, scheme, out);
  }
}

char *uri_format(uint32_t type, const tovix_ll_addr_t &addr, uint32_t token, uint32_t id,
                 char *buf, size_t size) {
  if (buf == nullptr) return nullptr;
  switch (type) {
    case TOVIX_LL_TYPE_USB:
      std::snprintf(buf, size, "usb://%03u:%03u:%03u", addr.usb.bus, addr.usb.port,
                    addr.usb.addr);
      return buf;
    case TOVIX_LL_TYPE_ETH:
      // Bounded by the field: the text need not be terminated in a record filled by a peer.
      std::snprintf(buf, size, "eth://%u:%u@%.*s", id, token, static_cast<int>(sizeof(addr.ip)),
                    addr.ip);
      return buf;
    case TOVIX_LL_TYPE_FILE:
      if (addr.file.path == nullptr) return nullptr;
      std::snprintf(buf, size, "file://%s", addr.file.path);
      return buf;
    default:
      return nullptr;
  }
}

}  // namespace veriviri
