// Feeds arbitrary text to the request reader and writes the reply it would get.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/incoming.hpp"
#include "connector/reply.hpp"

using namespace korvenhale::connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = read_incoming(text);
  if (!request) {
    if (write_reply(invalid_request_reply()) != R"({"error":"invalid message","type":"desktop:error"})") std::abort();
    return 0;
  }
  // Whatever we accept is JSON, and the id we echo reads back as the same value.
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
  std::string written = write_reply(unknown_type_reply(request->id));
  auto reread = nlohmann::json::parse(written);
  if (reread["id"] != request->id) std::abort();
  if (written.find_first_of("\n\r\t") != std::string::npos) std::abort();
  return 0;
}
