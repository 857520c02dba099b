#include "kestrova/base/url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::url {
namespace {

TEST(UrlSplit, PartsAsUrlsplitFindsThem) {
  struct Case {
    std::string url, scheme, netloc, path, query, fragment;
  };
  const std::vector<Case> cases = {
      {"HTTPS://u:p@Host:8/a/b?q=1#f", "https", "u:p@Host:8", "/a/b", "q=1", "f"},
      {"https://h#frag?not-query", "https", "h", "", "", "frag?not-query"},
      {"1http://h/x", "", "", "1http://h/x", "", ""},
      {"mailto:a@b", "mailto", "", "a@b", "", ""},
      {" \x01http://h\t/p\n", "http", "h", "/p", "", ""},
  };
  for (const Case& c : cases) {
    const SplitResult r = split(c.url);
    EXPECT_EQ(r.scheme, c.scheme) << c.url;
    EXPECT_EQ(r.netloc, c.netloc) << c.url;
    EXPECT_EQ(r.path, c.path) << c.url;
    EXPECT_EQ(r.query, c.query) << c.url;
    EXPECT_EQ(r.fragment, c.fragment) << c.url;
  }
}

TEST(UrlSplit, HostAndPortFollowTheHostInfoRules) {
  EXPECT_EQ(hostname(split("http://u@[::1]:80/")), "::1");
  EXPECT_EQ(port(split("http://u@[::1]:80/")), 80u);
  EXPECT_EQ(hostname(split("http://:80/")), std::nullopt);
  EXPECT_EQ(port(split("http://h:/")), std::nullopt);
  EXPECT_EQ(port(split("http://h:007/")), 7u);
  EXPECT_THROW(port(split("http://h:65536/")), InvalidArgument);
  EXPECT_THROW(port(split("http://h:\xd9\xa1/")), InvalidArgument);  // ARABIC-INDIC DIGIT ONE
  for (const char* bad : {"http://[::1", "http://::1]", "http://[1.2.3.4]/", "http://[v1]/",
                          "http://[::1]a/", "http://a[::1]/", "http://\xe2\x84\x80/"}) {
    EXPECT_THROW(split(bad), InvalidArgument) << bad;
  }
}

TEST(UrlSplit, AddressFormsAsIpaddressReadsThem) {
  EXPECT_TRUE(is_ipv4_address("10.0.0.1"));
  EXPECT_FALSE(is_ipv4_address("010.0.0.1"));
  EXPECT_FALSE(is_ipv4_address("1.2.3"));
  EXPECT_TRUE(is_ipv6_address("::ffff:1.2.3.4"));
  EXPECT_TRUE(is_ipv6_address("fe80::1%eth0"));
  EXPECT_FALSE(is_ipv6_address("fe80::1%"));
  EXPECT_FALSE(is_ipv6_address("1:2:3:4:5:6:7:8:9"));
  EXPECT_EQ(text::nfkc("\xe2\x84\x80\xef\xbc\xa5"), "a/cE");
}

}  // namespace
}  // namespace kestrova::url
