// The compiled-in application context: the main window, the policy, the plugin settings,
// the package information and the default window icon.
#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/embedded_icon.hpp"
#include "app/window_icon.hpp"
#include "app/startup.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

// Compares the whole WindowSettings struct, so every field not set below must still equal the
// shell's default-constructed value, and a change to any other field of the main window fails this
// test.
TEST(AppContext, HasExactlyTheFramelessProtectedMainWindow) {
  const auto& assets = testing::no_assets();
  auto context = build_context(assets);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows[0];
  shell::WindowSettings expected;  // the shell's defaults, then what differs
  expected.label = "main";
  expected.url = "index.html";
  expected.title = "Korvenhale";
  expected.width = 1100.0;
  expected.height = 750.0;
  expected.min_width = 800.0;
  expected.min_height = 600.0;
  expected.center = true;
  expected.decorations = false;
  expected.drag_drop_enabled = false;
  expected.content_protected = true;
  expected.background_color = shell::Rgba{0x0d, 0x0d, 0x0d, 0xff};
  EXPECT_EQ(main, expected);
  EXPECT_EQ(context.config.identifier, "com.korvenhale.desktop");
  EXPECT_EQ(context.config.version, release::kVersion);
  // Compared by address: the context must point at the very assets object that was passed to
  // build_context.
  EXPECT_EQ(context.assets, &assets);
  EXPECT_FALSE(context.tray_icon);
}

TEST(AppContext, ThePolicyHasSevenDirectivesInOrderAndNoScriptSrc) {
  const std::string policy = content_security_policy();
  EXPECT_TRUE(policy.starts_with(
      "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc: "))
      << policy;
  // Counts directives as one more than the number of "; " separators, each search resuming two
  // characters past the last hit. For "a; b; c" that gives 1 + 2 = 3, so seven directives means
  // exactly six separators, and a trailing "; " would count as an eighth.
  std::size_t directives = 1;
  for (std::size_t at = policy.find("; "); at != std::string::npos; at = policy.find("; ", at + 2)) ++directives;
  EXPECT_EQ(directives, 7u);
  // With no script-src, scripts fall under the default-src 'self' directive.
  EXPECT_EQ(policy.find("script-src"), std::string::npos);
  // connect-src: self, ipc:, the IPC channel's HTTP origin, the API host over https and wss, storage.
  auto connect = policy.substr(policy.find("connect-src"));
  // Six spaces mean the keyword followed by six space-separated sources, with no trailing space.
  EXPECT_EQ(std::count(connect.begin(), connect.end(), ' '), 6) << connect;
  EXPECT_NE(connect.find(" wss://"), std::string::npos);
}

TEST(AppContext, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const auto& assets = testing::no_assets();
  auto context = build_context(assets);
  ASSERT_EQ(context.config.plugins.size(), 2u);
  // dump() gives compact text, so this is an exact textual match that includes key order and the
  // single scheme.
  EXPECT_EQ(context.config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["korvenhale"]}})");
  const Json& updater = context.config.plugins.at("updater");
  std::vector<std::string> keys;
  // Keys are gathered in the object's iteration order and compared as a list, so an added or a
  // missing key fails.
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_NE(endpoint.find("/api/desktop/updates/"), std::string::npos);
  // The placeholders must appear literally, still unexpanded, at the end of the configured
  // endpoint.
  EXPECT_TRUE(endpoint.ends_with("/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
  // Only the length of the key text is fixed here, not its content.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(AppContext, PackageInfoCarriesTheParsedVersion) {
  const auto& assets = testing::no_assets();
  auto package = build_context(assets).package;
  EXPECT_EQ(package.name, "Korvenhale");
  // The version must equal the three release components, with both trailing string fields empty.
  EXPECT_EQ(package.version,
            (shell::SemVer{release::kVersionMajor, release::kVersionMinor, release::kVersionPatch, "", ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Korvenhale para macOS y Windows");
  EXPECT_EQ(package.crate_name, "korvenhale-desktop");
}

// ---- The default window icon ----

Bytes pixels(std::initializer_list<std::uint32_t> bgra) {
  // Packs each 32-bit value high byte first, so 0x01020380 becomes the bytes 01 02 03 80, taken as
  // blue, green, red, alpha.
  Bytes out;
  for (auto px : bgra) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(px >> shift));
  }
  return out;
}

TEST(DefaultWindowIcon, KeepsAlphaThatIsThereAndSwapsToRgba) {
  // Width 2, height 1, the colour pixels and then the mask; both colour alphas are non-zero, so
  // the mask, though fully set, plays no part.
  IconBitmaps bitmaps{2, 1, pixels({0x01020380, 0x0A0B0CFF}), pixels({0xFFFFFF00, 0xFFFFFF00})};
  auto image = icon_to_rgba(bitmaps);
  ASSERT_TRUE(image);
  // Each pixel's first and third bytes swap and alpha stays: 01 02 03 80 becomes 03 02 01 80.
  EXPECT_EQ(image->rgba, (Bytes{3, 2, 1, 0x80, 0x0C, 0x0B, 0x0A, 0xFF}));
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
}

TEST(DefaultWindowIcon, TakesTransparencyFromTheMaskWhenEveryAlphaIsZero) {
  // Every colour alpha is zero, so alpha comes from the mask: a zero mask pixel gives 255 and a
  // set one gives 0. The middle pixel 04 05 06 with mask FFFFFF00 becomes 6 5 4 0.
  IconBitmaps bitmaps{3, 1, pixels({0x01020300, 0x04050600, 0x07080900}),
                      pixels({0x00000000, 0xFFFFFF00, 0x00000000})};
  auto image = icon_to_rgba(bitmaps);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255}));
}

TEST(DefaultWindowIcon, AMonochromeIconGivesNoIcon) {
  // An empty colour bitmap with only a 32 by 32 mask counts as monochrome and gives an error
  // instead of an image.
  auto image = icon_to_rgba(IconBitmaps{32, 32, {}, Bytes(32 * 32 * 4)});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "monochrome icons are not supported");
}

TEST(DefaultWindowIcon, LoadsEverySizeOfTheProgramsOwnIcon) {
  auto icons = load_window_icons(embedded::window_icon_ico());
  std::vector<std::uint32_t> sizes;
  for (const auto& icon : icons) {
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.height, icon.width);
    // Widening to std::size_t before multiplying keeps width times height times 4 from being
    // computed in 32 bits.
    ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4) << icon.width;
    // The corners are transparent, the centre is the opaque violet mark.
    EXPECT_EQ(icon.rgba[3], 0) << icon.width;
    // Row height/2, column width/8, four bytes per pixel: for the 16-pixel image, (8 * 16 + 2) * 4
    // = 520.
    const std::size_t centre = (std::size_t{icon.height} / 2 * icon.width + icon.width / 8) * 4;
    EXPECT_EQ(icon.rgba[centre + 3], 255) << icon.width;
    // In RGBA order, offset 2 is blue and offset 1 is green.
    EXPECT_GT(icon.rgba[centre + 2], icon.rgba[centre + 1]) << icon.width;  // more blue than green: violet
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
  // An empty input yields no icons rather than an error.
  EXPECT_TRUE(load_window_icons(std::span<const std::uint8_t>{}).empty());
}

TEST(DefaultWindowIcon, ReadsOneSizeAndTakesZeroAs32) {
  // Zero and a negative size both select the 32-pixel image, the same as asking for 32.
  for (int size : {0, -5, 32}) {
    auto bitmaps = read_ico_image(embedded::window_icon_ico(), size, size);
    ASSERT_TRUE(bitmaps) << size;
    EXPECT_EQ(bitmaps->width, 32u);
    EXPECT_EQ(bitmaps->height, 32u);
  }
  // There is no 20-pixel image, and no nearest size is taken in its place.
  auto missing = read_ico_image(embedded::window_icon_ico(), 20, 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no icon image of that size");
}

// ---- Start-up ----

TEST(Startup, RegistersTheSevenPluginsInOrder) {
  std::vector<std::string> names;
  for (const auto& plugin : program_plugins()) names.emplace_back(plugin->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "deep-link", "clipboard-manager", "dialog",
                                             "notification", "updater", "process"}));
}

// Takes the single-instance name and fails its initialize with a fixed text, so start-up meets a
// plugin error.
class FailingPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  Status initialize(shell::App&, const Json&) override { return fail("the instance lock is broken"); }
};

TEST(StartupDeathTest, ABuildFailureIsFatalWithTheStartMessage) {
  // The threadsafe style makes the child re-run the test program up to this test instead of
  // forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern requires the panic line with file, line and column, then the start message
  // wrapping the plugin's name and its own failure text.
  EXPECT_DEATH(
      {
        std::vector<std::unique_ptr<shell::Plugin>> plugins;
        plugins.push_back(std::make_unique<FailingPlugin>());
        const auto& assets = testing::no_assets();
        run_with(std::make_unique<shell::headless::HeadlessBackend>(), {"korvenhale"}, std::move(plugins), assets);
      },
      "thread 'main' panicked at .*startup.cpp:[0-9]+:[0-9]+:\n"
      "error al iniciar Korvenhale: plugin single-instance failed to initialize: the instance lock is broken");
}

}  // namespace
}  // namespace korvenhale
