// Feeds arbitrary bytes to the handshake's head reader, request parser and origin check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/handshake.hpp"

using namespace korvenhale::connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The reader searches in steps, as bytes arrive; a step must not change where the head ends.
  auto whole = find_head_end(input);
  if (size > 1) {
    auto stepped = find_head_end(input.substr(0, size / 2));
    if (!stepped) stepped = find_head_end(input, size / 2);
    if (stepped != whole) std::abort();
  }
  auto request = parse_upgrade_request(whole ? input.substr(0, *whole) : input);
  if (!request) return 0;
  if (request->fields.size() > kMaxHeaderFields) std::abort();
  std::string prepared = switching_protocols_answer(request->key());
  if (!prepared.starts_with("HTTP/1.1 101 Switching Protocols\r\n") || !prepared.ends_with("=\r\n\r\n")) std::abort();
  std::string answer = check_origin(*request, prepared);
  if (answer != prepared && answer != kRefusalAnswer) std::abort();
  if ((answer == prepared) != origin_allowed(*request)) std::abort();
  return 0;
}
