#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/keyed_hash.hpp"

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

// Lengths on both sides of the block and padding boundaries (55/56 bytes fit
// the length in the same block or not; 64 and 128 are whole blocks). Digests
// from Python's hashlib over bytes (i * 7 + 3) % 256.
TEST(Sha256, EveryPaddingBoundary) {
  const std::pair<std::size_t, const char*> cases[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {57, "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {111, "67d9492e628fd376e0b2efec8ca2b99b123e202cf620deb270728df979b2f73e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
      {129, "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4"},
  };
  for (const auto& [size, hex] : cases) {
    std::string input;
    for (std::size_t i = 0; i < size; ++i) input += static_cast<char>((i * 7 + 3) % 256);
    EXPECT_EQ(hash::sha256_hex(input), hex) << size;
  }
  EXPECT_EQ(hash::sha256_hex("caf\xc3\xa9 \xc3\xbcn\xc3\xaf"
                             "code \xe6\x97\xa5\xe6\x9c\xac"),
            "12ceff15774c6b5f2297b7ed27be9744f96c0e0923b3812f811747b34d00da53");
}

TEST(Sha256, RawIsTheHexDecoded) {
  for (const std::string& input : {std::string(), std::string("abc"), std::string("\0\xff", 2)}) {
    std::string raw = hash::sha256_raw(input);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(hash::to_hex(raw), hash::sha256_hex(input));
  }
}

// Kept files store these checks, so the values stay what they were; any one
// changed byte, at any place, and any change of the length change the check.
TEST(DamageCheck64, FixedValuesAndEveryByteAndLengthCount) {
  EXPECT_EQ(hash::damage_check64(""), 0x76be81c43835fdd0ULL);
  EXPECT_EQ(hash::damage_check64("a kept file of 32 bytes or more!"), 0x6edefe9f0f9b4a6fULL);
  EXPECT_NE(hash::damage_check64(""), hash::damage_check64(std::string("\0", 1)));
  std::string text;
  for (int i = 0; i < 77; ++i) text.push_back(static_cast<char>(i * 37 % 256));
  const std::uint64_t whole = hash::damage_check64(text);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (unsigned char by : {0x01, 0x80, 0xff}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ by);
      EXPECT_NE(hash::damage_check64(changed), whole) << at << " " << int(by);
    }
  }
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_NE(hash::damage_check64(std::string_view(text).substr(0, cut)), whole) << cut;
  }
  EXPECT_NE(hash::damage_check64(text + std::string("\0", 1)), whole);
}

TEST(ToHex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hash::to_hex(""), "");
  EXPECT_EQ(hash::to_hex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(hash::to_hex("Az"), "417a");
}

TEST(Base64, StandardAlphabetAndPadding) {
  struct Case {
    std::string input;
    const char* encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xfb\xff\x00", 3), "+/8A"}}) {
    EXPECT_EQ(hash::base64_encode(c.input), c.encoded) << c.input;
  }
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

// The reference vectors of SipHash-2-4 (key 00..0f; messages 00.. of each
// length), and SipHash-1-3 as Python 3.11's hash() of bytes computes it with
// PYTHONHASHSEED=0, which zeroes its key: both sides of the 8-byte word and
// the length byte of the last one.
TEST(SipHash, KnownDigests) {
  const hash::SipKey reference{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string counting;
  for (int i = 0; i < 15; ++i) counting.push_back(static_cast<char>(i));
  EXPECT_EQ((hash::siphash<2, 4>(reference, "")), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((hash::siphash<2, 4>(reference, counting)), 0xa129ca6149be45e5ULL);
  const struct {
    const char* text;
    std::uint64_t digest;
  } zero_key[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghijklmno", 0x1fd27a29b0e9dc7aULL},
      {"kestrova position table", 0x5254bcba9a00b1b3ULL},
  };
  for (const auto& c : zero_key)
    EXPECT_EQ(hash::siphash13(hash::SipKey{}, c.text), c.digest) << c.text;
}

// The process's key and each fresh key are secrets of their own.
TEST(SipHash, KeysAreDrawnAndEachFreshKeyDiffers) {
  const hash::SipKey& process = hash::process_key();
  EXPECT_FALSE(process.k0 == 0 && process.k1 == 0);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen{{process.k0, process.k1}};
  for (int i = 0; i < 100; ++i) {
    const hash::SipKey fresh = hash::fresh_key();
    EXPECT_TRUE(seen.insert({fresh.k0, fresh.k1}).second) << i;
  }
}

}  // namespace
}  // namespace kestrova
