/*
 * Checks the conversion between hex and base58check addresses in both directions against fixed
 * pairs, then feeds each direction malformed input. Both converters answer with an optional
 * string, so a refusal shows as nullopt rather than as an empty or partial address. One loop runs
 * the pair table both ways and normalises the hex first, because two spellings can lead to one
 * address.
 */
#include "vostrel/tron/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vostrel::tronAddressFromHex;
using vostrel::tronAddressToHex;

// Hex forms as events carry them and the base58check addresses they stand for.
struct Pair {
  const char* hex;
  const char* base58;
};
constexpr Pair kPairs[] = {
    {"0xa614f803b6fd780986a42c78ec9c7f77e6ded13c", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"},
    {"41a614f803b6fd780986a42c78ec9c7f77e6ded13c", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"},
    {"0x0000000000000000000000000000000000000000", "T9yD14Nj9j7xAB4dbGeiX9h8unkKHxuWwb"},
    {"0x34110178c021cf10c81f73a2e6b2db048cbe22db", "TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD"},
    {"0x7044e64993676796387d0e8a35e1e96118a4c82d", "TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P"},
    {"0x6ddf5b5d81170ef1eeb47b5ec5792955d476c0d7", "TKzAE5TaeuaXHDirsaBT4V7Y3JZVMt6rQ7"},
};

// tronAddressToHex answers with the 41 prefix whichever form went in. Both spellings reduce to
// that: "0xa614..." and "41a614..." each lose two characters and become "41a614...". Input shorter
// than two characters would make substr throw.
std::string canonicalHex(std::string hex) { return "41" + hex.substr(2); }

TEST(TronAddress, HexAndBase58CheckPairs) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.hex);
    EXPECT_EQ(tronAddressFromHex(p.hex), p.base58);
    EXPECT_EQ(tronAddressToHex(p.base58), canonicalHex(p.hex));
  }
}

TEST(TronAddress, UpperCaseHexGivesTheSameAddress) {
  EXPECT_EQ(tronAddressFromHex("0xA614F803B6FD780986A42C78EC9C7F77E6DED13C"),
            "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
}

// The prefix counts as well as the digits: 40 bare digits are refused rather than completed.
TEST(TronAddress, MalformedHexIsRefused) {
  const char* cases[] = {
      "",
      "0x",
      "0xa614f803b6fd780986a42c78ec9c7f77e6ded13",    // 39 digits
      "0xa614f803b6fd780986a42c78ec9c7f77e6ded13c0",  // 41 digits
      "41a614f803b6fd780986a42c78ec9c7f77e6ded1",     // 19 bytes
      "0xa614f803b6fd780986a42c78ec9c7f77e6ded13g",   // not hex
      "0xa614f803b6fd780986a42c78ec9c7f77e6ded1 c",
      "a614f803b6fd780986a42c78ec9c7f77e6ded13c",     // no prefix
      "42a614f803b6fd780986a42c78ec9c7f77e6ded13c",   // another prefix
      "0041a614f803b6fd780986a42c78ec9c7f77e6ded13c",
      "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t",
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(tronAddressFromHex(hex), std::nullopt);
  }
}

// An extra leading 1 leaves the base58 number unchanged and only adds a zero byte in front, so the
// decoder has to mind the length too.
TEST(TronAddress, MalformedBase58IsRefused) {
  const char* cases[] = {
      "",
      "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u",   // checksum off by one digit
      "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6",    // one digit short
      "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6tt",  // one digit more
      "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj60",   // '0' is not base58
      "1R7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t",
      "1TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t",  // a leading zero byte
      "1111111111111111111114oLvT2",          // version 0x00
  };
  for (const char* address : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(tronAddressToHex(address), std::nullopt);
  }
}

}  // namespace
