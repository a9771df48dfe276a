// Names that compare without regard to case (header names, extensions, tag names, the
// send-link prefix) keep matching once the process runs under a Turkish locale, where the
// C library's tolower('I') is no longer 'i'. GTK sets the process locale from the
// environment at start, so this is the program's everyday situation on such a desktop.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ascii.hpp"
#include "ci.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/bridge_protocol.hpp"
#include "shell/invoke.hpp"
#include "shell/media_types.hpp"
#include "table_builder.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;

// tr_TR.UTF-8, compiled into a folder of the test's own from the system's locale sources
// (Debian's `locales`), then made the process locale as GTK makes it: from LC_ALL.
class TurkishLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir();
    const std::string command = "localedef -c -i tr_TR -f UTF-8 '" + (folder_->path() / "tr_TR.UTF-8").string() +
                                "' >'" + (folder_->path() / "localedef.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    if (!fs::exists(folder_->path() / "tr_TR.UTF-8" / "LC_CTYPE")) {
      problem_ = "localedef (Debian packages libc-bin and locales) could not build tr_TR.UTF-8, status " +
                 std::to_string(status);
      return;
    }
    ::setenv("LOCPATH", folder_->str().c_str(), 1);
    ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
    if (std::setlocale(LC_ALL, "") == nullptr) problem_ = "setlocale refused LC_ALL=tr_TR.UTF-8";
  }
  static void TearDownTestSuite() {
    std::setlocale(LC_ALL, "C");
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (problem_.empty()) return;
    KORVENHALE_CANNOT_RUN(problem_);
  }

  static inline testing::TempDir* folder_ = nullptr;
  static inline std::string problem_;
};

TEST_F(TurkishLocale, TheCLibraryNoLongerFoldsCapitalI) {
  // The premise: without it the other cases would prove nothing.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "tr_TR.UTF-8");
  EXPECT_NE(std::tolower(static_cast<unsigned char>('I')), 'i');
  EXPECT_EQ(ascii::to_lower('I'), 'i');
  EXPECT_EQ(ascii::to_upper('i'), 'I');
  EXPECT_EQ(ascii::lower("X-BLOB-ID \xC4\xB0\xC4\xB1"), "x-blob-id \xC4\xB0\xC4\xB1");  // only A-Z change
}

TEST_F(TurkishLocale, RequestHeadersMatchByName) {
  shell::Headers headers;
  headers.add("X-Blob-Id", "123e4567-e89b-12d3-a456-426614174000");
  headers.add("X-FILE-NAME", "INVOICE.PDF");
  EXPECT_EQ(headers.get("x-blob-id"), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(headers.get("x-file-name"), "INVOICE.PDF");
  EXPECT_EQ(headers.get("x-f\xC4\xB1le-name"), std::nullopt);  // a dotless i is another letter
}

TEST_F(TurkishLocale, TheBridgeFindsTheKeyAndTheJsonContentType) {
  shell::gtk::IpcRequest request{"POST", "ipc://localhost/take_send_links",
                                 {{"X-KORVENHALE-KEY", "k3y"}, {"CONTENT-TYPE", "APPLICATION/JSON"}},
                                 to_bytes(R"({"id":"I"})"), "app://localhost/", "main"};
  auto call = shell::gtk::parse_ipc_request(request);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->key, "k3y");
  ASSERT_TRUE(std::holds_alternative<Json>(call->request.payload));
  EXPECT_EQ(std::get<Json>(call->request.payload), (Json{{"id", "I"}}));
  EXPECT_EQ(call->request.headers.entries().size(), 1u);  // the key is never handed on
}

TEST_F(TurkishLocale, PagesAreKnownByTheirExtensionInAnyCase) {
  for (const char* key : {"/PAGE.HTML", "/legacy.HTM", "/Index.Html", "/I.hTmL"}) {
    EXPECT_EQ(shell::media_type_of(key), "text/html; charset=utf-8") << key;
  }
  EXPECT_EQ(shell::media_type_of("/ICON.ICO"), "image/vnd.microsoft.icon");
  EXPECT_EQ(shell::media_type_of("/LIST.JS"), "text/javascript; charset=utf-8");
}

TEST_F(TurkishLocale, InlineScriptsAreFoundWhateverTheCaseOfTheTag) {
  EXPECT_EQ(tools::inline_script_hashes("<SCRIPT>boot()</SCRIPT><Script SRC='x.js'></Script>"),
            std::vector<std::string>{tools::sha256_source(to_bytes("boot()"))});
}

}  // namespace
}  // namespace korvenhale
