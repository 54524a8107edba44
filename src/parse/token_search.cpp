#include "parse/token_search.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "parse/internal.h"

namespace http_auth {
namespace {

bool same(unsigned char a, unsigned char b) noexcept { return fold_letter(a) == fold_letter(b); }

// Start (minus one) of the maximal suffix of x under the folded byte order,
// or under its reverse, with the period of that suffix: the critical
// factorisation of Crochemore and Perrin is the later of the two.
ptrdiff_t maximal_suffix(const unsigned char *x, ptrdiff_t m, bool reversed, ptrdiff_t *period) noexcept {
  ptrdiff_t ms = -1;
  ptrdiff_t j = 0;
  ptrdiff_t k = 1;
  ptrdiff_t p = 1;
  while (j + k < m) {
    unsigned char a = fold_letter(x[j + k]);
    unsigned char b = fold_letter(x[ms + k]);
    bool smaller = reversed ? a > b : a < b;
    if (smaller) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j;
      j = ms + 1;
      k = 1;
      p = 1;
    }
  }
  *period = p;
  return ms;
}

}  // namespace

token_search::token_search(const char *text, const char *token) noexcept
    : text_(text), token_(reinterpret_cast<const unsigned char *>(token)) {
  if (text == nullptr || token == nullptr || *text == '\0' || *token == '\0') {
    ended_ = true;
    return;
  }
  length_ = std::strlen(token);
  auto m = static_cast<ptrdiff_t>(length_);
  ptrdiff_t p = 1;
  ptrdiff_t q = 1;
  ptrdiff_t i = maximal_suffix(token_, m, false, &p);
  ptrdiff_t j = maximal_suffix(token_, m, true, &q);
  ell_ = i > j ? i : j;
  period_ = i > j ? p : q;
  // The right half starts at ell_ + 1 and has period period_, which is at
  // most its length: the comparison stays inside the token.
  periodic_ = true;
  for (ptrdiff_t k = 0; k <= ell_; ++k) {
    if (!same(token_[k], token_[k + period_])) {
      periodic_ = false;
      break;
    }
  }
  if (!periodic_) {
    // Two occurrences of a token without that period are further apart
    // than either half is long.
    period_ = std::max(ell_ + 1, m - ell_ - 1) + 1;
  }
}

bool token_search::available(size_t need) noexcept {
  if (need <= known_) {
    return true;
  }
  if (ended_) {
    return false;
  }
  // Look a little ahead so that short shifts do not cost a call each.
  size_t step = std::max<size_t>(need - known_, 256);
  size_t got = strnlen(text_ + known_, step);
  known_ += got;
  if (got < step) {
    ended_ = true;
  }
  return need <= known_;
}

ptrdiff_t token_search::next_occurrence() noexcept {
  if (length_ == 0) {
    return -1;
  }
  const auto *y = reinterpret_cast<const unsigned char *>(text_);
  const unsigned char *x = token_;
  auto m = static_cast<ptrdiff_t>(length_);
  while (available(window_ + length_)) {
    // Most windows fail on the first byte compared, x[ell_ + 1], and move
    // on by one: scan for that byte instead, up to the terminator at most.
    if (memory_ <= ell_) {
      const unsigned char *q = y + window_ + ell_ + 1;
      unsigned char first = fold_letter(x[ell_ + 1]);
      if (fold_letter(*q) != first) {
        do {
          ++q;
        } while (*q != '\0' && fold_letter(*q) != first);
        window_ = static_cast<size_t>(q - y - (ell_ + 1));
        memory_ = -1;
        continue;
      }
    }
    const unsigned char *w = y + window_;
    if (periodic_) {
      ptrdiff_t i = std::max(ell_, memory_) + 1;
      while (i < m && same(x[i], w[i])) {
        ++i;
      }
      if (i < m) {
        window_ += static_cast<size_t>(i - ell_);
        memory_ = -1;
        continue;
      }
      i = ell_;
      while (i > memory_ && same(x[i], w[i])) {
        --i;
      }
      bool matched = i <= memory_;
      size_t found = window_;
      window_ += static_cast<size_t>(period_);
      // The next window starts with the m - period_ bytes just matched.
      memory_ = m - period_ - 1;
      if (matched) {
        return static_cast<ptrdiff_t>(found);
      }
      continue;
    }
    ptrdiff_t i = ell_ + 1;
    while (i < m && same(x[i], w[i])) {
      ++i;
    }
    if (i < m) {
      window_ += static_cast<size_t>(i - ell_);
      continue;
    }
    i = ell_;
    while (i >= 0 && same(x[i], w[i])) {
      --i;
    }
    size_t found = window_;
    window_ += static_cast<size_t>(period_);
    if (i < 0) {
      return static_cast<ptrdiff_t>(found);
    }
  }
  return -1;
}

bool token_search::parity_even_at(size_t offset) noexcept {
  const char *p = text_ + quotes_to_;
  const char *end = text_ + offset;
  while (p < end) {
    const void *quote = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (quote == nullptr) {
      break;
    }
    quotes_odd_ = !quotes_odd_;
    p = static_cast<const char *>(quote) + 1;
  }
  quotes_to_ = offset;
  return !quotes_odd_;
}

void token_search::rebase(const char *p) noexcept {
  if (length_ == 0) {
    return;
  }
  auto offset = static_cast<size_t>(p - text_);
  // Every occurrence before window_ has been reported, so a base inside the
  // region already searched keeps the matcher's state; a later one starts
  // the matcher afresh there.
  if (offset > window_) {
    window_ = offset;
    memory_ = -1;
  }
  base_ = offset;
  quotes_to_ = offset;
  quotes_odd_ = false;
}

const char *token_search::next() noexcept {
  for (;;) {
    ptrdiff_t at = next_occurrence();
    if (at < 0) {
      return nullptr;
    }
    auto offset = static_cast<size_t>(at);
    if (is_token_char(static_cast<unsigned char>(text_[offset + length_]))) {
      continue;
    }
    // A word at the very start of the text has nothing before it to test,
    // not even quotes.
    if (offset == base_) {
      return text_ + offset;
    }
    if (is_token_char(static_cast<unsigned char>(text_[offset - 1]))) {
      continue;
    }
    if (parity_even_at(offset)) {
      return text_ + offset;
    }
  }
}

}  // namespace http_auth
