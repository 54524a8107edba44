// The search behind http_auth_find_token, as a cursor over the accepted
// occurrences of a token, for the readers that go on after a candidate they
// could not use. Private to src/parse.
#pragma once

#include <cstddef>

namespace http_auth {

// Enumerates, in increasing order, the occurrences of token in text (ASCII
// letters compared without regard to case, overlapping occurrences
// included) that are whole words outside double quotes:
// - an occurrence at the first byte of text needs only a non-token byte
//   after it;
// - any other needs a non-token byte before and after it and an even number
//   of double quotes in text before it.
// The substring search is the two-way algorithm (linear time, constant
// space) and the quote count is carried forward from one candidate to the
// next, so walking all occurrences costs time linear in the text and the
// token, however many candidates are rejected. Nothing is allocated, and
// the text is never read past its terminator (nor much beyond the last
// candidate, so that a short header at the start of a large block is cheap).
class token_search {
 public:
  // A null or empty text or token gives a search without occurrences.
  token_search(const char *text, const char *token) noexcept;
  token_search(const token_search &) = delete;
  token_search &operator=(const token_search &) = delete;

  // The next accepted occurrence after the previous one, or null.
  const char *next() noexcept;
  // Goes on as a new search of the text that starts at p would: from p on,
  // with p as the first byte for the word rules and the quote count. p must
  // not lie before the last occurrence returned.
  void rebase(const char *p) noexcept;
  size_t token_length() const noexcept { return length_; }

 private:
  // The next occurrence of any kind, as an offset into text, or -1.
  ptrdiff_t next_occurrence() noexcept;
  // True when text holds at least need bytes before its terminator.
  bool available(size_t need) noexcept;
  bool parity_even_at(size_t offset) noexcept;

  const char *text_;
  const unsigned char *token_;
  size_t length_ = 0;
  // Two-way state: the last index of the left half of the critical
  // factorisation (-1 when the left half is empty), the shift after a
  // match, whether the token is periodic (then the matched prefix is
  // remembered across a shift), and the window position.
  ptrdiff_t ell_ = -1;
  ptrdiff_t period_ = 1;
  bool periodic_ = false;
  ptrdiff_t memory_ = -1;
  size_t window_ = 0;
  // Bytes of text known to precede its terminator; ended_ once the
  // terminator has been seen.
  size_t known_ = 0;
  bool ended_ = false;
  // Offset of the byte that counts as the first of the text.
  size_t base_ = 0;
  // Quotes counted from base_ up to quotes_to_.
  size_t quotes_to_ = 0;
  bool quotes_odd_ = false;
};

}  // namespace http_auth
