/*
 * Checks the Base64 encoder and decoder in three ways: against tables of fixed cases, with lengths
 * shorter than the text behind the pointer, and against OpenSSL's encoder on random bytes. The
 * table tests call the codec through two helpers that hand it a pre-filled buffer larger than the
 * capacity they state. A row can therefore pin the return value, the bytes written and the bytes
 * that must stay as they were.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/internal.h"

using namespace http_auth;

namespace {

// Not in the Base64 alphabet and in no row's expected output, so a leftover fill byte cannot pass
// for a written one.
constexpr char untouched = '#';

std::string encode(const std::string &in, uint32_t capacity, int *result) {
  // The 8 bytes beyond the stated capacity make a write past it visible to the caller instead of
  // corrupting memory.
  std::string out(capacity + 8, untouched);
  *result = base64_encode(out.data(), capacity, reinterpret_cast<const unsigned char *>(in.data()),
                          static_cast<uint32_t>(in.size()));
  return out;
}

std::string decode(const std::string &in, uint32_t capacity, int *result) {
  std::string out(capacity + 8, untouched);
  *result = base64_decode(reinterpret_cast<unsigned char *>(out.data()), capacity, in.data(),
                          static_cast<uint32_t>(in.size()));
  return out;
}

// The result is the text length, 4 for every started group of 3 input bytes, or -1 when that
// exceeds the capacity: "abcd" needs 8, so 7 fails and 100 still gives 8.
struct EncodeRow {
  std::string input;
  uint32_t capacity;
  int result;
  std::string written;  // the bytes the call may have written, all of them
};

TEST(Base64, Encode) {
  const EncodeRow rows[] = {
      {"abc", 4, 4, "YWJj"},
      {"ab", 4, 4, "YWI="},
      {"a", 4, 4, "YQ=="},
      {"abcd", 8, 8, "YWJjZA=="},
      {"abcd", 7, -1, ""},
      {"abcd", 100, 8, "YWJjZA=="},
      {"", 0, 0, ""},
      {"", 5, 0, ""},
      {"a", 0, -1, ""},
      {std::string("\xff\xfe\x00\x80", 4), 8, 8, "//4AgA=="},
      {std::string("\xfb\xef\xbe", 3), 4, 4, "++++"},
  };
  for (const auto &row : rows) {
    int result = 0;
    const std::string out = encode(row.input, row.capacity, &result);
    EXPECT_EQ(result, row.result) << row.input;
    EXPECT_EQ(out.substr(0, row.written.size()), row.written) << row.input;
    // Nothing after the text, and nothing at all on failure: no terminator.
    EXPECT_EQ(out.find_first_not_of(untouched, row.written.size()), std::string::npos) << row.input;
  }
}

// On failure written is not always empty: whole groups that fitted stay in the buffer. "YWJjYWJj"
// into 5 bytes returns -1 but leaves "abc", while "YWJj" into 2 leaves nothing.
struct DecodeRow {
  std::string input;
  uint32_t capacity;
  int result;
  std::string written;
};

// Characters outside the alphabet, "-" and "_" among them, are skipped, and the first "=" ends the
// input. Leftover characters give only full bytes: "YW=j" holds 12 bits before the "=" and yields
// "a", and a lone "Y" yields nothing.
TEST(Base64, DecodeIsForgiving) {
  const DecodeRow rows[] = {
      {"YWJjZA==", 16, 4, "abcd"},
      {"YWJjZA", 16, 4, "abcd"},
      {"YQ", 16, 1, "a"},
      {"YQ=", 16, 1, "a"},
      {"YW Jj", 16, 3, "abc"},
      {"YWJj\r\nZA==", 16, 4, "abcd"},
      {std::string("YW\xff"
                   "Jj"),
       16, 3, "abc"},
      {std::string("Y\x80W\xc3\xa9Jj"), 16, 3, "abc"},
      {std::string("YW\0Jj", 5), 16, 3, "abc"},
      {"-Y_W.J!j~", 16, 3, "abc"},
      {"Y", 16, 0, ""},
      {"YWJjZ", 16, 3, "abc"},
      {"YWJj=YWJj", 16, 3, "abc"},
      {"YW=j", 16, 1, "a"},
      {"=YWJj", 16, 0, ""},
      {"YWJjZA==ZA==", 16, 4, "abcd"},
      // Stray low bits of the last value are dropped, not checked.
      {"YR==", 16, 1, "a"},
      {"YWJjZA==", 3, -1, "abc"},
      {"YWJjZA==", 4, 4, "abcd"},
      {"YWJjYWJj", 5, -1, "abc"},
      {"YWJj", 2, -1, ""},
      {"", 0, 0, ""},
      {"", 9, 0, ""},
      {"YQ==", 0, -1, ""},
      {"++++", 3, 3, "\xfb\xef\xbe"},
      {"////", 3, 3, "\xff\xff\xff"},
  };
  for (const auto &row : rows) {
    int result = 0;
    const std::string out = decode(row.input, row.capacity, &result);
    EXPECT_EQ(result, row.result) << row.input;
    EXPECT_EQ(out.substr(0, row.written.size()), row.written) << row.input;
    // Searches to the end of the buffer, so it covers both the unused capacity and the spare bytes
    // behind it.
    EXPECT_EQ(out.find_first_not_of(untouched, row.written.size()), std::string::npos) << row.input;
  }
}

TEST(Base64, ReadsByLengthNotTerminator) {
  const char text[] = "YWJjZA==";
  unsigned char out[8];
  // Only "YWJj" may be read; going on to the terminator would give 4 bytes, not 3.
  EXPECT_EQ(base64_decode(out, sizeof out, text, 4), 3);
  char encoded[8];
  EXPECT_EQ(base64_encode(encoded, sizeof encoded, reinterpret_cast<const unsigned char *>("abcd"), 3), 4);
  EXPECT_EQ(std::string(encoded, 4), "YWJj");
}

// Every length from 0 to 300, random bytes: the encoder agrees with an
// independent one, and decoding gives the input back at the exact capacity.
TEST(Base64, RoundTripAgainstIndependentEncoder) {
  // The fixed seed repeats the same inputs on every run with the same standard library, so a
  // failing length can be reproduced.
  std::mt19937 generator(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint32_t length = 0; length <= 300; ++length) {
    std::string input(length, '\0');
    for (char &c : input) {
      c = static_cast<char>(byte(generator));
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());
    // Rounds up to whole groups: length 4 gives 4 * (6 / 3) = 8, and length 0 gives 0.
    const uint32_t encoded_length = 4 * ((length + 2) / 3);

    // EVP_EncodeBlock also writes a terminating null, which needs the extra byte; the resize below
    // drops it before the comparison.
    std::string reference(encoded_length + 1, '\0');
    const int reference_length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(reference.data()), bytes, static_cast<int>(length));
    ASSERT_EQ(static_cast<uint32_t>(reference_length), encoded_length);
    reference.resize(encoded_length);

    std::string encoded(encoded_length, '\0');
    ASSERT_EQ(base64_encode(encoded.data(), encoded_length, bytes, length), static_cast<int>(encoded_length));
    EXPECT_EQ(encoded, reference) << "length " << length;
    // At length 0 the unsigned capacity minus 1 would wrap to the largest value. The failing call
    // must leave the buffer intact, as the decoding below reads it.
    if (encoded_length > 0) {
      EXPECT_EQ(base64_encode(encoded.data(), encoded_length - 1, bytes, length), -1);
    }

    std::string decoded(length, '\0');
    ASSERT_EQ(base64_decode(reinterpret_cast<unsigned char *>(decoded.data()), length, encoded.data(), encoded_length),
              static_cast<int>(length));
    EXPECT_EQ(decoded, input) << "length " << length;
    // Runs after the comparison because a decode that fails may already have overwritten part of
    // the buffer.
    if (length > 0) {
      EXPECT_EQ(
          base64_decode(reinterpret_cast<unsigned char *>(decoded.data()), length - 1, encoded.data(), encoded_length),
          -1);
    }
  }
}

}  // namespace
