#include "lib/blob_cache.hpp"

namespace korvenhale {

namespace {
constexpr const char* kNotYet = "the attachment cache is not available yet";
}

Result<Bytes> blob_cache_read(BlobCache&, const std::string&) { return fail(kNotYet); }
Status blob_cache_write(BlobCache&, const Bytes&, const std::optional<std::string>&) { return fail(kNotYet); }
Status blob_cache_remove(BlobCache&, const std::string&) { return fail(kNotYet); }
std::uint64_t blob_cache_usage(BlobCache&) { return 0; }
Status blob_cache_clear(BlobCache&) { return fail(kNotYet); }

}  // namespace korvenhale
