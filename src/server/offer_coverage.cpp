// Which of the offered extra Digest algorithms the challenge names. A client
// answers the first algorithm it supports (curl) or the strongest offered
// (browsers), so offering SHA-256 while a user has no SHA-256 hash would
// lock that user out: an extra algorithm is named only while every user of
// the Digest file has a hash of it, which http-auth-passwd writes when the
// user's password is set. Counted at every reading of the Digest file.
#include <syslog.h>

#include <atomic>
#include <cstring>

#include "server/internal.h"

namespace http_auth {

namespace {

// Per algorithm: the Digest users without a hash of it at the last reading,
// or not_counted while it was not offered then (an algorithm added to the
// offer is named once a reading has counted it). Written and read under the
// lock; atomic so that tests may look without it.
constexpr unsigned int not_counted = ~0u;
constinit std::atomic<unsigned int> users_missing[digest_algorithm_count] = {not_counted, not_counted, not_counted};

unsigned int count_missing(digest_algorithm algorithm, unsigned int *users) noexcept EXCLUDES(credential_lock) {
  credential_lookup shared;
  const credential_table &digest = credential_tables[static_cast<unsigned int>(digest_algorithm::md5)];
  const credential_table &extra = credential_tables[static_cast<unsigned int>(algorithm)];
  unsigned int missing = 0;
  for (unsigned int i = 0; i < digest.count; ++i) {
    const credential_entry &slot = digest.entries[i];
    if (slot.user[0] == '\0') {
      continue;
    }
    ++*users;
    if (find_credential(extra, slot.user, slot.realm) < 0) {
      ++missing;
    }
  }
  return missing;
}

}  // namespace

void count_offer_coverage(const digest_offer &offer) noexcept {
  library_lock lock;
  for (digest_algorithm algorithm : extra_algorithms) {
    unsigned int missing = not_counted;
    if (offer.offers(algorithm)) {
      unsigned int users = 0;
      missing = count_missing(algorithm, &users);
      if (missing > 0) {
        syslog(LOG_WARNING, "%u of %u Digest users have no %s hash in %s; %s is not offered until each has one",
               missing, users, digest_algorithm_name(algorithm), extra_passwd_file(algorithm),
               digest_algorithm_name(algorithm));
      }
    }
    users_missing[static_cast<unsigned int>(algorithm)].store(missing, std::memory_order_relaxed);
  }
}

unsigned int digest_users_missing(digest_algorithm algorithm) noexcept {
  return algorithm == digest_algorithm::md5
             ? 0
             : users_missing[static_cast<unsigned int>(algorithm)].load(std::memory_order_relaxed);
}

digest_offer challenge_offer(const digest_offer &offer) noexcept {
  digest_offer named = offer;
  named.count = 0;
  for (unsigned int i = 0; i < offer.count; ++i) {
    if (digest_users_missing(offer.lines[i].algorithm) == 0) {
      named.lines[named.count++] = offer.lines[i];
    }
  }
  // Without MD5 in the list there is nothing to fall back on: the offer
  // stays as configured.
  return named.count == 0 ? offer : named;
}

}  // namespace http_auth
