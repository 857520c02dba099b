#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"

namespace kestrova {
namespace {

bool all_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::sha256_hex(c.input), c.hex) << c.input.substr(0, 20);
  }
}

TEST(Sha256, RawIsTheHexDecoded) {
  for (const std::string& input : {std::string(), std::string("abc"), std::string("\0\xff", 2)}) {
    std::string raw = hash::sha256_raw(input);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(hash::to_hex(raw), hash::sha256_hex(input));
  }
}

TEST(ToHex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hash::to_hex(""), "");
  EXPECT_EQ(hash::to_hex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(hash::to_hex("Az"), "417a");
}

TEST(RandomBytes, GivesTheAskedLength) {
  for (std::size_t n : {0u, 1u, 16u, 257u, 1u << 20}) {
    EXPECT_EQ(ids::random_bytes(n).size(), n);
  }
  // A megabyte of zeros from a working source is not a thing that happens.
  EXPECT_NE(ids::random_bytes(1u << 20), std::string(1u << 20, '\0'));
}

TEST(RandomHex, LengthAndAlphabet) {
  for (std::size_t digits : {0u, 1u, 6u, 7u, 12u, 32u, 33u, 64u}) {
    std::string hex = ids::random_hex(digits);
    EXPECT_EQ(hex.size(), digits);
    EXPECT_TRUE(all_lower_hex(hex)) << hex;
  }
  EXPECT_EQ(ids::random_hex().size(), 32u);
}

TEST(RandomHex, ThirtyTwoDigitsAreAVersion4Uuid) {
  std::string hex = ids::random_hex(32);
  EXPECT_EQ(hex[12], '4');
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
}

TEST(Uuid4Hex, VersionAndVariantBitsAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = ids::uuid4_hex();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(all_lower_hex(id)) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace kestrova
