// Feeds arbitrary text to the request reader and writes the reply it would get; the reader
// must read exactly what nlohmann's own parser reads (reference_reader.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/incoming.hpp"
#include "connector/reply.hpp"
#include "reference_reader.hpp"

using namespace korvenhale::connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = read_incoming(text);
  auto expected = reference::read_incoming_reference(text);
  if (request.has_value() != expected.has_value()) std::abort();
  if (request && (request->type != expected->type || request->id != expected->id ||
                  request->id.dump() != expected->id.dump())) {
    std::abort();
  }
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
