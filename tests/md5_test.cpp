/*
 * Checks the MD5 code against fixed digests and against OpenSSL, and the conversion between
 * digests and hex text in both directions. Digest tests funnel through one helper that initialises
 * a context, feeds the message in chosen pieces, finalises and returns hex, so one expected string
 * serves however the input was cut. Other tests drive the context by hand to reach its bit
 * counter, its empty updates and its state after finalising. The hex tests fill buffers with
 * marker bytes first, so that a skipped or stray write shows.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/internal.h"

using namespace http_auth;

namespace {

// The string is built up to the NUL that md5_to_hex writes, so the capacity has to cover 32 digits
// and that terminator.
std::string hex_of(const unsigned char digest[md5_digest_size]) {
  char text[digest_text_capacity];
  md5_to_hex(digest, text);
  return text;
}

// Feeds the message in pieces of the given sizes, cycling through them.
std::string md5_in_pieces(const std::string &message, const std::vector<uint32_t> &pieces) {
  md5_context context;
  md5_init(&context);
  size_t at = 0;
  // An empty message skips the loop, so no update happens and a lone piece size of 0 is harmless.
  // For other messages the list needs a nonzero size, or the loop would not advance.
  for (size_t i = 0; at < message.size(); ++i) {
    // The last piece is cut to what remains: 80 bytes in pieces {60, 8} go in as 60, 8 and 12.
    const size_t n = std::min<size_t>(pieces[i % pieces.size()], message.size() - at);
    md5_update(&context, message.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  unsigned char digest[md5_digest_size];
  md5_final(digest, &context);
  return hex_of(digest);
}

// The size is narrowed to 32 bits, so messages must stay below 4 GiB.
std::string md5_whole(const std::string &message) {
  return md5_in_pieces(message, {static_cast<uint32_t>(message.size())});
}

std::string openssl_md5(const std::string &message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr), 1);
  // hex_of reads exactly md5_digest_size bytes, so the length OpenSSL reports must match it.
  EXPECT_EQ(length, md5_digest_size);
  return hex_of(digest);
}

struct VectorRow {
  const char *message;
  const char *digest;
};

TEST(Md5, Rfc1321Suite) {
  const VectorRow rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(md5_whole(row.message), row.digest) << row.message;
    EXPECT_EQ(md5_in_pieces(row.message, {1}), row.digest) << row.message;
  }
}

// Lengths around the padding boundary (55 fits one block with the length,
// 56 needs a second one) and a large message, fed whole, byte by byte and in
// pieces that straddle the 64-byte blocks, against an independent MD5.
TEST(Md5, SplitsAgreeWithIndependentMd5) {
  // A fixed seed repeats the same messages from run to run, so a failure can be reproduced.
  std::mt19937 generator(1321);
  std::uniform_int_distribution<int> byte(0, 255);
  const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20};
  // clang-format off
  const std::vector<std::vector<uint32_t>> splits = {
      {1}, {3}, {63}, {65}, {7, 64, 1, 127}, {60, 8}, {64}, {100000, 13}};
  // clang-format on
  for (size_t length : lengths) {
    std::string message(length, '\0');
    for (char &c : message) {
      c = static_cast<char>(byte(generator));
    }
    const std::string expected = openssl_md5(message);
    EXPECT_EQ(md5_whole(message), expected) << "length " << length;
    for (const auto &split : splits) {
      // The first piece is enough to name a split, since no two splits begin with the same size.
      // In {7, 64, 1, 127} the cycle adds 199 bytes, three blocks and 7 over, so later cycles
      // start off a block boundary too.
      EXPECT_EQ(md5_in_pieces(message, split), expected) << "length " << length << " piece " << split[0];
    }
  }
}

TEST(Md5, EmptyUpdatesChangeNothing) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, "", 0);
  md5_update(&context, "ab", 2);
  // A null pointer is acceptable with length 0, even while two bytes are pending.
  md5_update(&context, nullptr, 0);
  md5_update(&context, "c", 1);
  md5_update(&context, "", 0);
  unsigned char digest[md5_digest_size];
  md5_final(digest, &context);
  EXPECT_EQ(hex_of(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  // Fake a message that has passed 2^32 bits (512 MiB) so far: the carry and
  // the high word must land in the length block as the RFC lays it out.
  md5_context context;
  md5_init(&context);
  // The count is in bits and a multiple of 512, so it agrees with the empty block buffer left by
  // md5_init. Adding 64 * 8 = 0x200 wraps the low word to 0 and carries 1.
  context.count[0] = 0xfffffe00;  // 64 bytes before the carry
  context.count[1] = 0;
  std::string block(64, 'x');
  md5_update(&context, block.data(), 64);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
  md5_update(&context, block.data(), 8);
  EXPECT_EQ(context.count[0], 64u);
  EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5, ContextIsZeroAfterFinal) {
  for (size_t length : {0, 5, 56, 64, 200}) {
    md5_context context;
    // The nonzero fill covers the whole struct, so a byte that neither md5_init nor md5_final
    // clears stays visible.
    std::memset(&context, 0xa5, sizeof context);
    md5_init(&context);
    const std::string message(length, 's');
    md5_update(&context, message.data(), static_cast<uint32_t>(length));
    unsigned char digest[md5_digest_size];
    md5_final(digest, &context);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&context);
    for (size_t i = 0; i < sizeof context; ++i) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i << " after a message of " << length;
    }
  }
}

TEST(Md5, HexIsLowerCaseAndRoundTrips) {
  const unsigned char digest[md5_digest_size] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                                 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
  // One byte beyond the stated capacity stays 'Z' unless md5_to_hex writes too far.
  char text[digest_text_capacity + 1];
  std::memset(text, 'Z', sizeof text);
  md5_to_hex(digest, text);
  EXPECT_STREQ(text, "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(text[digest_text_capacity], 'Z');

  unsigned char back[md5_digest_size] = {};
  hex_to_md5(text, back);
  EXPECT_EQ(std::memcmp(back, digest, sizeof digest), 0);

  unsigned char upper[md5_digest_size] = {};
  hex_to_md5("0A1B2C3D4E5F60718293A4B5C6D7E8F9", upper);
  EXPECT_EQ(std::memcmp(upper, digest, sizeof digest), 0);

  const unsigned char extremes[md5_digest_size] = {0x00, 0xff, 0x0f, 0xf0};
  md5_to_hex(extremes, text);
  EXPECT_STREQ(text, "00ff0ff0000000000000000000000000");
}

struct PairRow {
  const char pair[3];
  int byte;  // -1: the byte keeps its earlier value
};

TEST(Md5, HexPairsConvertLikeStrtol) {
  const PairRow rows[] = {
      {"00", 0x00}, {"ff", 0xff}, {"Ff", 0xff}, {"a9", 0xa9}, {"zz", 0},   {"g0", 0},  {"7x", 0x7}, {"A ", 0xa},
      {" 5", 0x5},  {"\t9", 0x9}, {"  ", 0},    {"+5", 0x5},  {"+f", 0xf}, {"-5", -1}, {"-a", -1},  {"- ", 0},
      {"--", 0},    {"-+", 0},    {"+-", 0},    {" -", 0},    {"0x", 0},   {"x1", 0},  {":1", 0},   {"-0", 0},
  };
  for (const auto &row : rows) {
    char text[2 * md5_digest_size + 1];
    std::memset(text, '1', 2 * md5_digest_size);
    text[2 * md5_digest_size] = '\0';
    // The pair stands in the middle, so both neighbours show it reads only
    // its own two characters.
    text[14] = row.pair[0];
    text[15] = row.pair[1];
    unsigned char digest[md5_digest_size];
    // The fill tells a stored 0 from no store at all: "-0" must give 0, while "-5" must leave
    // 0x5a.
    std::memset(digest, 0x5a, sizeof digest);
    hex_to_md5(text, digest);
    const int expected = row.byte < 0 ? 0x5a : row.byte;
    // Characters 14 and 15 form byte 14 / 2 = 7.
    EXPECT_EQ(digest[7], expected) << '"' << row.pair << '"';
    EXPECT_EQ(digest[6], 0x11);
    EXPECT_EQ(digest[8], 0x11);
  }
}

TEST(Md5, HexReadsThirtyTwoCharactersPastATerminator) {
  // A NUL ends one pair's text, but the reading goes on to 32 characters.
  char text[2 * md5_digest_size];
  std::memset(text, 'e', sizeof text);
  text[4] = '\0';
  text[7] = '\0';
  unsigned char digest[md5_digest_size];
  std::memset(digest, 0x5a, sizeof digest);
  hex_to_md5(text, digest);
  // Pair 2 starts with the NUL at index 4, so it gives 0 despite the 'e' after it; pair 3 is 'e'
  // then NUL, giving 0x0e.
  EXPECT_EQ(digest[1], 0xee);
  EXPECT_EQ(digest[2], 0x00);
  EXPECT_EQ(digest[3], 0x0e);
  EXPECT_EQ(digest[15], 0xee);
}

}  // namespace
