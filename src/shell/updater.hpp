#pragma once
// The self-updater: asks the update endpoint for a release manifest, downloads the
// installer it names, accepts it only when its minisign signature verifies against the
// configured public key, and starts it unattended.
#include <array>
#include <chrono>
#include <cstdint>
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

struct Options {
  std::vector<std::string> endpoints;  // templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // as in the updater settings
  std::string current_version;
  std::string target = std::string(running_target());
  std::string arch = std::string(running_arch());
  // Passed to the installer: run without asking anything, showing only progress.
  std::string install_argument = "--passive";
  // Where the private download folder is made; default the system's temporary folder.
  std::optional<platform::Path> download_parent;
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
  Result<std::optional<Release>> check(std::chrono::milliseconds timeout) const;
  // Downloads the release's installer; once its signature verifies it is written to a
  // fresh private folder and made executable for its owner. Gives the installer's path.
  Result<platform::Path> download(const Release& release, const platform::HttpProgress& progress) const;
  // Starts a verified installer, detached, in its unattended mode.
  Status install(const platform::Path& installer) const;

 private:
  Options options_;
};

}  // namespace korvenhale::shell::updater
