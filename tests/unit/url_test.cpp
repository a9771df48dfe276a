// The URL parser and serialiser against the URL Standard's rules that deep links meet:
// each row is an input and its serialisation, or no URL at all.
#include <gtest/gtest.h>

#include <optional>

#include "shell/url.hpp"

namespace korvenhale::shell {
namespace {

constexpr const char* kNoUrl = nullptr;

struct Case {
  const char* input;
  const char* serialized;  // kNoUrl: the parser fails
};

void expect_table(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.serialized == kNoUrl) {
      EXPECT_FALSE(url) << "input: " << c.input << " gave " << (url ? url->serialize() : "");
    } else {
      ASSERT_TRUE(url) << "input: " << c.input;
      EXPECT_EQ(url->serialize(), c.serialized) << "input: " << c.input;
    }
  }
}

TEST(UrlParse, SchemesAreAsciiLowerCasedAndMustStartTheInput) {
  expect_table({
      {"KORVENHALE://SEND/Abc", "korvenhale://SEND/Abc"},
      {"KorvenHale:foo", "korvenhale:foo"},
      {"a+b-c.d:x", "a+b-c.d:x"},
      {"1korvenhale:x", kNoUrl},
      {"k_v:x", kNoUrl},
      {"korvenhale", kNoUrl},
      {"/send/x", kNoUrl},
      {"send/x", kNoUrl},
      {"", kNoUrl},
  });
}

TEST(UrlParse, StripsOuterControlsAndSpacesAndDropsTabsAndNewlines) {
  expect_table({
      {"  \x01korvenhale://send/x \x1f ", "korvenhale://send/x"},
      {"korven\thale://se\nnd/x\r", "korvenhale://send/x"},
      {" \t ", kNoUrl},
  });
}

TEST(UrlParse, NonSpecialOpaquePaths) {
  expect_table({
      {"korvenhale:foo bar", "korvenhale:foo bar"},
      // A space right before the query or fragment is kept as %20.
      {"korvenhale:foo #x", "korvenhale:foo%20#x"},
      {"korvenhale:foo ?x", "korvenhale:foo%20?x"},
      {"korvenhale:a\x01" "b", "korvenhale:a%01b"},
      {"korvenhale:\xc3\xa9", "korvenhale:%C3%A9"},
      {"korvenhale:?q", "korvenhale:?q"},
      {"korvenhale:", "korvenhale:"},
  });
}

TEST(UrlParse, NonSpecialHostsAreOpaqueAndPercentEncoded) {
  expect_table({
      {"korvenhale://send/abc", "korvenhale://send/abc"},
      {"korvenhale://HOST/", "korvenhale://HOST/"},
      {"korvenhale://h\xc3\xb6/", "korvenhale://h%C3%B6/"},
      {"korvenhale://%zz/", "korvenhale://%zz/"},
      {"korvenhale://ho st/", kNoUrl},
      {"korvenhale://h\\a", kNoUrl},
      {"korvenhale://", "korvenhale://"},
      {"korvenhale:///x", "korvenhale:///x"},
      {"korvenhale://[::1]:80/", "korvenhale://[::1]:80/"},
      {"korvenhale://[::1/", kNoUrl},
  });
}

TEST(UrlParse, UserinfoAndPort) {
  expect_table({
      {"korvenhale://user:pa:ss@host:8080/p?q#f", "korvenhale://user:pa%3Ass@host:8080/p?q#f"},
      {"korvenhale://a@b@host/", "korvenhale://a%40b@host/"},
      {"korvenhale://@h/", "korvenhale://h/"},
      {"korvenhale://host:65535/", "korvenhale://host:65535/"},
      {"korvenhale://host:00080/", "korvenhale://host:80/"},
      {"korvenhale://host:/", "korvenhale://host/"},
      {"korvenhale://host:65536/", kNoUrl},
      {"korvenhale://host:8a/", kNoUrl},
      {"korvenhale://:80/", kNoUrl},
      {"https://example.com:443/", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://user@/", kNoUrl},
  });
  auto url = parse_url("korvenhale://user:pa:ss@host:8080/p");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%3Ass");
  EXPECT_EQ(url->host, "host");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, (std::vector<std::string>{"p"}));
}

TEST(UrlParse, PathsQueriesAndFragmentsUseTheirOwnEncodeSets) {
  expect_table({
      {"korvenhale://h/a b\"<>`{}^|?q r\"#<>'`", "korvenhale://h/a%20b%22%3C%3E%60%7B%7D%5E|?q%20r%22#%3C%3E'%60"},
      {"korvenhale://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", "korvenhale://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/?a'b", "http://h/?a%27b"},
      {"korvenhale://h/?a'b", "korvenhale://h/?a'b"},
      {"korvenhale://h/a/../b/./c/%2e%2E/d", "korvenhale://h/b/d"},
      {"korvenhale:/.//p", "korvenhale:/.//p"},
      {"korvenhale:/", "korvenhale:/"},
  });
}

TEST(UrlParse, BackslashesSeparateOnlyInSpecialUrls) {
  expect_table({
      {"korvenhale://h/a\\b", "korvenhale://h/a\\b"},
      {"http://h/a\\b", "http://h/a/b"},
      {"http:\\\\h\\a", "http://h/a"},
  });
}

TEST(UrlParse, SpecialHosts) {
  expect_table({
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"http:example.com", "http://example.com/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://a_b*c.d/", "http://a_b*c.d/"},
      {"http://a..b/", "http://a..b/"},
      {"http://exa mple.com/", kNoUrl},
      {"http://a%25b/", kNoUrl},
      {"http:///", kNoUrl},
      {"http://m\xc3\xbcnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://M\xc3\x9cNCHEN.de/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://\xc2\xad/", kNoUrl},  // maps to nothing: an empty host
      {"ws://h/", "ws://h/"},
  });
}

TEST(UrlParse, Ipv4AndIpv6Hosts) {
  expect_table({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", kNoUrl},
      {"http://1.2.3.4.5/", kNoUrl},
      {"http://1.2.3.09/", kNoUrl},
      {"http://foo.09/", kNoUrl},
      {"http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/"},
      {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", kNoUrl},
      {"http://[::1.2.3]/", kNoUrl},
  });
}

TEST(UrlParse, FileUrls) {
  expect_table({
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/x", "file:///x"},
      {"file:///C:/../..", "file:///C:/"},
      {"file://h/C|/x", "file://h/C:/x"},
  });
}

TEST(UrlParse, InputThatIsNotUtf8IsNoUrl) {
  expect_table({
      {"korvenhale://send/\xff", kNoUrl},
      {"korvenhale://send/\xc3", kNoUrl},
      {"korvenhale://send/\xed\xa0\x80", kNoUrl},  // a surrogate
      {"korvenhale://send/\xc0\xaf", kNoUrl},      // an overlong "/"
  });
}

}  // namespace
}  // namespace korvenhale::shell
