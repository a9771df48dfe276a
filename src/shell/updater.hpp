#pragma once
// The self-updater: asks the update endpoint for a release manifest, downloads the
// installer it names, accepts it only when its minisign signature verifies against the
// configured public key, and starts it unattended. Everything it takes from the network is
// bounded in size and time, and every download lives in a private folder of its own that
// goes when the download fails and, at the latest, at the next start.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"

namespace korvenhale::shell::updater {

// The platform names that fill the endpoint template and pick the manifest's entry.
std::string_view running_target();  // "linux"
std::string_view running_arch();    // "x86_64", ...

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `setting` is the Base64 of a minisign public-key file (comment line, key line).
Result<PublicKey> parse_public_key(std::string_view setting);

// A minisign signature file, parsed but not yet checked.
struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 is signed; "Ed": the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` and the comment
};

// `text` is the signature file's text, or the Base64 of it. The key id must be the key's.
Result<Signature> parse_signature(std::string_view text, const PublicKey& key);

// Checks a parsed signature over `message`: the file itself for the legacy form, its
// BLAKE2b-512 for the prehashed one; the global signature must cover the trusted comment.
Status verify_parsed(const Signature& signature, std::span<const std::uint8_t> message, const PublicKey& key);

// Checks a minisign signature of `data`: `signature` is the signature file's text, or the
// Base64 of it. Both the legacy form ("Ed", the file signed as it is) and the prehashed
// form ("ED", its BLAKE2b-512 signed) are accepted; the key id must be the key's, and the
// global signature must cover the trusted comment.
Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature, const PublicKey& key);

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the installer of this platform
  std::string signature;  // its minisign signature, as the manifest gives it
};

// How much the updater takes from the network, and for how long. The program uses the
// defaults; tests make them small.
struct Limits {
  std::uint64_t manifest_bytes = 1024 * 1024;
  std::uint64_t installer_bytes = 2ull * 1024 * 1024 * 1024;
  // A check's time-out of zero or less means this one.
  std::chrono::milliseconds check_timeout{30'000};
  // A download whose length is announced must end within this grace plus that length at
  // the floor rate; any download ends at the latest when the largest installer would.
  std::chrono::milliseconds download_grace{5 * 60 * 1000};
  std::uint64_t download_floor_rate = 64 * 1024;  // bytes a second
  // Given up when less than one byte a second arrives for this long.
  std::chrono::seconds stall_timeout{60};

  std::chrono::milliseconds download_ceiling() const;
};

// Names of the private download folders, by which a later start recognises them.
inline constexpr std::string_view kDownloadPrefix = "korvenhale-update-";

// The per-user folder that holds the download folders: "updates" in the program's folder
// of the local application data. Nothing when that folder is unknown.
std::optional<platform::Path> default_download_parent(std::string_view identifier);

// Removes the download folders that earlier runs left in `parent`, installed or not.
Status remove_leftover_downloads(const platform::Path& parent);

// Called for each piece of the installer as it arrives: its size and the declared total.
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

struct Options {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // as in the updater settings
  std::string current_version;
  std::string target = std::string(running_target());
  std::string arch = std::string(running_arch());
  // Passed to the installer: run without asking anything, showing only progress.
  std::string install_argument = "--passive";
  // Where the private download folders are made (created private when missing); without
  // it nothing can be downloaded.
  std::optional<platform::Path> download_parent;
  Limits limits;
  // Tests trust their own server's certificate through this; the program never sets it.
  std::optional<platform::Path> ca_file;
};

std::string fill_endpoint(std::string_view endpoint, const Options& options);

// The release a manifest offers this platform, or nothing when its version is not newer
// than the running one.
Result<std::optional<Release>> release_from_manifest(const Json& manifest, const Options& options);

// The answer of "check": version, currentVersion, notes, pubDate.
Json release_json(const Release& release);

class Updater {
 public:
  explicit Updater(Options options) : options_(std::move(options)) {}
  const Options& options() const { return options_; }

  // Asks each endpoint in turn until one answers with a manifest (or with 204, no update).
  // `timeout` covers the whole check, reading the manifest included; zero or less: the
  // default of the limits.
  Result<std::optional<Release>> check(std::chrono::milliseconds timeout) const;
  // Downloads the release's installer into a fresh private folder as it arrives, and
  // makes it executable for its owner once its signature verifies. A download that fails
  // or is refused removes its folder. Gives the installer's path.
  Result<platform::Path> download(const Release& release, const Progress& progress) const;
  // Starts a verified installer, detached, in its unattended mode.
  Status install(const platform::Path& installer) const;

 private:
  Options options_;
};

}  // namespace korvenhale::shell::updater
