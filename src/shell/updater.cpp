/*
 * Implements the updater: the manifest check, the minisign key and signature parsing, the checks
 * with libsodium, the download and the detached start of the installer. check asks each endpoint
 * in turn and release_from_manifest turns the first usable manifest into a Release. download
 * parses the key and the signature before any network access, then fetch_and_verify streams the
 * installer into a fresh private folder and hands either a BLAKE2b-512 digest or a mapping of the
 * file to verify_parsed. Only an installer that verifies is made executable and returned for
 * install to start.
 */
#include "shell/updater.hpp"

#include <sodium.h>

#include <cstdio>

#include "platform/known_folders.hpp"
#include "platform/launch.hpp"
#include "platform/mapped_file.hpp"
#include "platform/temp_dir.hpp"
#include "shell/semver.hpp"

namespace korvenhale::shell::updater {

namespace {

using Clock = std::chrono::steady_clock;

// The trusted prefix includes its trailing space, so the stored trusted comment starts after it
// and the global signature is checked over exactly those bytes.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42; a decoded key line of any other
// length is refused.
constexpr std::size_t kKeyRecordSize = 2 + 8 + 32;   // "Ed", key id, Ed25519 key
// 2 + 8 + 64 makes 74 bytes: the algorithm, the key id and the Ed25519 signature.
constexpr std::size_t kSigRecordSize = 2 + 8 + 64;   // "Ed"/"ED", key id, signature

// The function-local static runs sodium_init once, with thread-safe initialisation, and keeps its
// result, failure included, for every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Room for the largest possible decode plus slack: 8 characters give 6 bytes of data, and the
  // buffer holds 9.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Whitespace and line breaks inside the text are skipped, and a decode that stops before the end
  // of the text (a stray character) counts as a failure rather than a partial result.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shrinks to the bytes actually decoded, so padding never leaves trailing zeros.
  out.resize(length);
  return out;
}

// Splits on '\n' and drops one '\r' before it, so "a\r\nb\n" gives ["a", "b"]; a final newline
// adds no empty line, and an empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Key ids are shown as minisign shows them: the little-endian number in upper-case hex.
std::string key_id_text(std::span<const std::uint8_t> id) {
  // Byte 0 is the least significant: an id of 01 followed by seven zero bytes prints as
  // 0000000000000001. The span must hold at least 8 bytes.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{id[i]} << (8 * i);
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Nothing both when the key is missing and when its value is not a string, so a wrong type reads
// as absent.
std::optional<std::string> string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not substituted again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The installer keeps the last segment of its URL as its name where that is a plain name.
std::string installer_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // A name that is ".", "..", longer than 200 characters or holds any character outside the list
  // (a space, '%') is replaced, so the name can never leave the download folder.
  bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 200 &&
               name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                   std::string_view::npos;
  return plain ? std::string(name) : "installer";
}

}  // namespace

std::string_view running_target() { return "linux"; }

// Chosen when compiling; an architecture not listed stops the build instead of sending a wrong
// name to the endpoint.
std::string_view running_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown architecture for the update endpoint"
#endif
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  // Two layers of Base64: the setting decodes to the key file, whose second line is the Base64 of
  // the key record. Lines after the second are ignored.
  auto file = base64_decode(setting);
  if (!file) return fail("the update public key is not valid Base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the update public key is not a minisign public key");
  }
  auto record = base64_decode(lines[1]);
  if (!record || record->size() != kKeyRecordSize || (*record)[0] != 'E' || (*record)[1] != 'd') {
    return fail("the update public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text_or_base64, const PublicKey& key) {
  // Manifests carry the signature file as it is, or its Base64.
  std::string text(text_or_base64);
  // Text that begins with the untrusted comment is taken as it is; anything else must be the
  // Base64 of such a file.
  if (!text_or_base64.starts_with(kUntrustedPrefix)) {
    auto decoded = base64_decode(text_or_base64);
    if (!decoded) return fail("the update signature is neither a minisign signature nor its Base64");
    text = to_string(*decoded);
  }
  auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature record, the trusted comment and the
  // global signature; the untrusted comment itself is never checked.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the update signature is not a minisign signature");
  }
  auto record = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!record || record->size() != kSigRecordSize || !global || global->size() != crypto_sign_BYTES) {
    return fail("the update signature is not a minisign signature");
  }
  Signature parsed;
  // "ED" marks a signature over the file's BLAKE2b-512, "Ed" one over the file itself; any other
  // pair is refused below.
  parsed.prehashed = (*record)[0] == 'E' && (*record)[1] == 'D';
  const bool legacy = (*record)[0] == 'E' && (*record)[1] == 'd';
  if (!parsed.prehashed && !legacy) return fail("the update signature uses an unsupported algorithm");
  std::copy_n(record->begin() + 2, 8, parsed.key_id.begin());
  // A key id that differs fails here with both ids in the message, so a release signed with a
  // rotated key is reported as such rather than as a mismatch.
  if (parsed.key_id != key.key_id) {
    return fail("the update was signed with another key (key id " + key_id_text(parsed.key_id) + ", expected " +
                key_id_text(key.key_id) + ")");
  }
  std::copy_n(record->begin() + 10, crypto_sign_BYTES, parsed.signature.begin());
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), crypto_sign_BYTES, parsed.global_signature.begin());
  return parsed;
}

// Two checks in order: the signature over the message, then the global signature over the
// signature bytes followed by the trusted comment, so a comment edited after signing fails even
// when the file matches.
Status verify_parsed(const Signature& signature, std::span<const std::uint8_t> message, const PublicKey& key) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return fail("the update's signature does not match the downloaded file");
  }
  // The 64 signature bytes followed directly by the comment bytes, with no separator, form the
  // second signed message.
  Bytes signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the update signature's trusted comment does not verify");
  }
  return ok();
}

// For data already in memory; the file download uses fetch_and_verify instead, which hashes while
// writing.
Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  auto parsed = parse_signature(signature, key);
  if (!parsed) return fail(parsed.error());
  if (!parsed->prehashed) return verify_parsed(*parsed, data, key);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // An unkeyed BLAKE2b with the 64-byte maximum output, the digest the prehashed form signs.
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return verify_parsed(*parsed, digest, key);
}

std::chrono::milliseconds Limits::download_ceiling() const {
  // A floor rate of zero is raised to one byte a second so the division below is defined.
  const std::uint64_t rate = std::max<std::uint64_t>(download_floor_rate, 1);
  // Capping at 2^40 bytes keeps bytes * 1000 inside 64 bits. With the defaults, 2 GiB at 64 KiB a
  // second is 32,768,000 ms, plus 300,000 ms of grace: 33,068,000 ms.
  const std::uint64_t bytes = std::min<std::uint64_t>(installer_bytes, std::uint64_t{1} << 40);
  return download_grace + std::chrono::milliseconds(bytes * 1000 / rate);
}

std::optional<platform::Path> default_download_parent(std::string_view identifier) {
  auto base = platform::local_app_data_dir();
  // Without the local application data folder no parent can be named, and download later refuses
  // to run.
  if (!base) return std::nullopt;
  return *base / std::string(identifier) / "updates";
}

Status remove_leftover_downloads(const platform::Path& parent) {
  // Only folders whose names start with kDownloadPrefix are removed; the error message names the
  // parent.
  auto removed = platform::remove_private_temp_dirs(parent, std::string(kDownloadPrefix));
  if (!removed) return fail("the earlier updates could not be removed: " + platform::error_text_at(parent, removed.error()));
  return ok();
}

std::string fill_endpoint(std::string_view endpoint, const Options& options) {
  std::string url(endpoint);
  url = replace_all(std::move(url), "{{target}}", options.target);
  url = replace_all(std::move(url), "{{arch}}", options.arch);
  return replace_all(std::move(url), "{{current_version}}", options.current_version);
}

Result<std::optional<Release>> release_from_manifest(const Json& manifest, const Options& options) {
  if (!manifest.is_object()) return fail("the update manifest is not a JSON object");
  auto version_text = string_field(manifest, "version");
  if (!version_text) return fail("the update manifest has no version");
  std::string_view bare = *version_text;
  // A leading 'v' is accepted on the offered version only; the running version must parse as it
  // is.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto offered = parse_semver(bare);
  if (!offered) return fail("the update manifest's version `" + *version_text + "` is not a semantic version");
  auto running = parse_semver(options.current_version);
  if (!running) return fail("the running version `" + options.current_version + "` is not a semantic version");
  // An equal or older version is no release rather than a failure, so the caller sees "no update".
  if (compare_semver(*offered, *running) <= 0) return std::optional<Release>{};

  Release release;
  release.version = std::string(bare);
  release.current_version = options.current_version;
  release.notes = string_field(manifest, "notes");
  release.pub_date = string_field(manifest, "pub_date");
  // For example "linux-x86_64", the key of the entry in "platforms".
  const std::string platform_key = options.target + "-" + options.arch;
  // Without a "platforms" object the url and signature are read from the top level of the
  // manifest; with one, a missing entry for this platform is a failure.
  const Json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail("the update manifest's `platforms` is not an object");
    auto it = platforms->find(platform_key);
    if (it == platforms->end() || !it->is_object()) {
      return fail("the update manifest has no entry for platform " + platform_key);
    }
    entry = &*it;
  }
  auto url = string_field(*entry, "url");
  auto signature = string_field(*entry, "signature");
  if (!url || !signature) return fail("the update manifest gives no installer and signature for " + platform_key);
  release.url = *url;
  release.signature = *signature;
  return std::optional<Release>(std::move(release));
}

Json release_json(const Release& release) {
  Json answer = Json::object();
  answer["version"] = release.version;
  answer["currentVersion"] = release.current_version;
  // Absent notes or date become JSON null, so both keys are always present in the answer.
  answer["notes"] = release.notes ? Json(*release.notes) : Json(nullptr);
  answer["pubDate"] = release.pub_date ? Json(*release.pub_date) : Json(nullptr);
  return answer;
}

Result<std::optional<Release>> Updater::check(std::chrono::milliseconds timeout) const {
  if (options_.endpoints.empty()) return fail("no update endpoint is configured");
  // Zero or a negative timeout means the default from the limits.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = options_.limits.check_timeout;
  const auto deadline = Clock::now() + timeout;
  const std::string late = "the update check did not finish within " + std::to_string(timeout.count()) + " ms";
  const std::uint64_t limit = options_.limits.manifest_bytes;
  std::string last_error;
  for (const auto& endpoint : options_.endpoints) {
    // Each endpoint gets only what is left of the one deadline, so a slow first endpoint shortens
    // the time for the next.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(late);
    platform::HttpRequest request;
    request.url = fill_endpoint(endpoint, options_);
    request.headers = {{"Accept", "application/json"}};
    request.timeout = left;
    request.stall_timeout = options_.limits.stall_timeout;
    request.max_body = limit;
    request.ca_file = options_.ca_file;
    auto response = platform::https_get(request);
    if (!response) {
      const auto kind = response.error().kind;
      // A passed deadline ends the whole check; every other transport failure keeps its text and
      // moves on to the next endpoint.
      if (kind == platform::HttpFailure::deadline) return fail(late);
      last_error = kind == platform::HttpFailure::too_large
                       ? "the update manifest is larger than " + std::to_string(limit) + " bytes"
                       : "the update check failed: " + response.error().text;
      continue;
    }
    // 204 ends the check at once with no update; later endpoints are not asked.
    if (response->status == 204) return std::optional<Release>{};
    if (response->status != 200) {
      last_error = "the update endpoint answered with status " + std::to_string(response->status);
      continue;
    }
    // Parsing without exceptions yields a discarded value for invalid JSON, checked below.
    Json manifest = Json::parse(response->body.begin(), response->body.end(), nullptr, false);
    // The body is freed before the manifest is used, so the raw bytes and the parsed tree are not
    // both kept.
    response->body = Bytes();
    // The time-out is the caller's bound on the whole check, reading the answer included.
    if (Clock::now() >= deadline) return fail(late);
    if (manifest.is_discarded()) {
      last_error = "the update manifest is not valid JSON";
      continue;
    }
    auto release = release_from_manifest(manifest, options_);
    // A usable manifest ends the check even when it offers no newer version; only a manifest error
    // moves on.
    if (release) return release;
    last_error = release.error();
  }
  // The error of the last endpoint that failed.
  return fail(last_error);
}

namespace {

// Receives the installer into `installer`, hashing it on the way when the signature is
// over its hash, and verifies it once it is complete and on disk.
Status fetch_and_verify(const Options& options, const Release& release, const Signature& signature,
                        const PublicKey& key, const platform::Path& installer, const Progress& progress) {
  // create_new fails when the file already exists, so nothing already in the fresh folder is
  // overwritten.
  auto file = platform::File::open(installer, platform::OpenMode::create_new);
  if (!file) return fail("the update could not be stored: " + file.error().text);
  crypto_generichash_state hash;
  // The hash state is always set up but fed only for the prehashed form.
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);

  const Limits& limits = options.limits;
  platform::HttpRequest request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  // The overall deadline comes from download_ceiling; the grace and floor rate also go to the HTTP
  // layer, which bounds a download with an announced length.
  request.timeout = limits.download_ceiling();
  request.announced_grace = limits.download_grace;
  request.floor_rate = limits.download_floor_rate;
  request.stall_timeout = limits.stall_timeout;
  request.max_body = limits.installer_bytes;
  request.ca_file = options.ca_file;
  auto head = platform::https_get_to(
      request, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t> total) -> platform::Expected<void> {
        // A failed write stops the transfer and comes back as a sink failure, reported below as a
        // storage error.
        if (auto written = file->write_all(piece); !written) return written;
        if (signature.prehashed) crypto_generichash_update(&hash, piece.data(), piece.size());
        if (progress) progress(piece.size(), total);
        return {};
      });
  if (!head) {
    if (head.error().kind == platform::HttpFailure::sink) {
      return fail("the update could not be stored: " + head.error().text);
    }
    return fail("the update download failed: " + head.error().text);
  }
  // Any status other than 200 fails, and the folder with whatever was written is removed by
  // download.
  if (head->status != 200) return fail("the update download answered with status " + std::to_string(head->status));
  // Synced before closing, so the bytes that are checked are the bytes on disk.
  auto stored = [&]() -> platform::Expected<void> {
    if (auto synced = file->sync(); !synced) return synced;
    return file->close();
  }();
  if (!stored) return fail("the update could not be stored: " + stored.error().text);

  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The digest of every piece written, in order, is what the prehashed signature covers.
    crypto_generichash_final(&hash, digest.data(), digest.size());
    return verify_parsed(signature, digest, key);
  }
  // The legacy form signs the file itself, which the check needs as one piece: it is read
  // through a mapping of the file as written, never copied into memory.
  auto mapped = platform::MappedFile::open(installer);
  if (!mapped) return fail("the update could not be read back: " + mapped.error().text);
  return verify_parsed(signature, mapped->bytes(), key);
}

}  // namespace

Result<platform::Path> Updater::download(const Release& release, const Progress& progress) const {
  // The key and signature are parsed, and the key id matched, before any folder is made or byte
  // fetched.
  auto key = parse_public_key(options_.pubkey);
  if (!key) return fail(key.error());
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  // A signature that cannot be right is refused before anything is fetched.
  auto signature = parse_signature(release.signature, *key);
  if (!signature) return fail(signature.error());
  if (!options_.download_parent) return fail("the update could not be stored: unknown path");
  // The parent is created, or kept, as a private folder before a temporary folder is made inside
  // it.
  if (auto parent = platform::ensure_private_dir(*options_.download_parent); !parent) {
    return fail("the update could not be stored: " + platform::error_text_at(*options_.download_parent, parent.error()));
  }
  // A fresh folder for every download, named with kDownloadPrefix so that
  // remove_leftover_downloads finds it at a later start.
  auto dir = platform::make_private_temp_dir(std::string(kDownloadPrefix), options_.download_parent);
  if (!dir) return fail("the update could not be stored: " + dir.error().text);
  const platform::Path installer = *dir / installer_name(release.url);
  Status verified = fetch_and_verify(options_, release, *signature, *key, installer, progress);
  // Only a verified installer becomes runnable; anything else goes at once, folder and all.
  if (verified) {
    // A failure to make the file executable is treated like a failed check and removes the folder
    // too.
    if (auto runnable = platform::make_owner_executable(installer); !runnable) {
      verified = fail("the update could not be stored: " + runnable.error().text);
    }
  }
  if (!verified) {
    // The removal result is passed on so that anything left behind is reported, while the caller
    // still gets the original error.
    platform::report_left_behind(*dir, platform::remove_dir_all(*dir));
    return fail(verified.error());
  }
  return installer;
}

Status Updater::install(const platform::Path& installer) const {
  // The installer starts detached with the configured argument; install does not wait for it to
  // finish.
  auto started = platform::start_detached(installer, {options_.install_argument});
  if (!started) return fail("the installer could not be started: " + started.error().text);
  return ok();
}

}  // namespace korvenhale::shell::updater
