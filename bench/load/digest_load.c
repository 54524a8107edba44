/* A small HTTP load generator for Digest and Basic authentication, as
 * browsers use it: every connection is kept alive, signs in once, then reuses
 * its nonce with a rising count, follows nextnonce, answers stale=true with
 * the new nonce, and checks every rspauth. Its own hashes come from OpenSSL,
 * so nothing of the library under test is used to judge it.
 *
 * digest_load --port PORT --path PATH [--user U --password P]
 *             [--scheme digest|basic|none] [--connections N] [--seconds S]
 *             [--requests-per-connection N] [--rspauth required|optional]
 *
 * --requests-per-connection closes each connection after N answers and opens
 * a new one, keeping the nonce and its count as a browser does. With
 * --rspauth optional a server that sends no Authentication-Info (lighttpd)
 * is not counted as failing the check; a wrong rspauth still is.
 *
 * Prints one line of JSON: requests, answers other than 200 (refused,
 * stale), rspauth mismatches, requests per second and latency percentiles
 * in microseconds. Exit status 0 when it ran (the caller judges the counts),
 * 1 on a usage or network error. Only loopback addresses are used.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum scheme { SCHEME_DIGEST, SCHEME_BASIC, SCHEME_NONE };

/* Filled by main before the first worker starts and not written afterwards, so the threads read it
   through a const pointer without a lock. The strings point into argv or at literals and are not
   copied. */
struct options {
  int port;
  const char *path;
  const char *user;
  const char *password;
  enum scheme scheme;
  int connections;
  double seconds;
  unsigned long requests_per_connection; /* 0: as long as the server keeps it */
  int rspauth_optional;
};

/* Latencies in a log-linear histogram: 64 sub-buckets per power of two of
 * microseconds, so the percentiles are within 1.6% whatever the spread. */
#define SUB_BUCKETS 64
#define OCTAVES 32
/* Octave 0 holds 0 to 63 µs one by one. Octave k above it covers 64 << (k-1) up to twice that, in
   64 steps of 1 << (k-1) µs. The index is octave * 64 + step, so walking the array upwards walks
   the latencies upwards, which the percentile loop in main relies on. */
struct histogram {
  uint64_t counts[OCTAVES * SUB_BUCKETS];
};

/* The top bit picks the octave and the six bits below it the step. For 200 µs the top bit is 7, so
   the octave is 2, the step is (200 >> 1) & 63 = 36 and the bucket is 164. Times from 2^37 µs up
   share the last bucket instead of running past the array. */
static unsigned bucket_of(uint64_t us) {
  if (us < SUB_BUCKETS) {
    return (unsigned)us;
  }
  unsigned octave = 63 - (unsigned)__builtin_clzll(us) - 5; /* us >= 64: octave >= 1 */
  if (octave >= OCTAVES) {
    return OCTAVES * SUB_BUCKETS - 1;
  }
  unsigned sub = (unsigned)((us >> (octave - 1)) & (SUB_BUCKETS - 1));
  return octave * SUB_BUCKETS + sub;
}

/* The inverse of bucket_of, giving the smallest time that falls in the bucket: 164 gives (64 + 36)
   << 1 = 200, which also stands for 201. The percentiles are therefore rounded down, not to the
   middle of a bucket. */
static uint64_t value_of(unsigned bucket) {
  unsigned octave = bucket / SUB_BUCKETS;
  unsigned sub = bucket % SUB_BUCKETS;
  if (octave == 0) {
    return sub;
  }
  return ((uint64_t)(SUB_BUCKETS + sub)) << (octave - 1);
}

/* Each thread writes its own worker alone, so the counters need no atomics; main adds them up
   after joining the thread. */
struct worker {
  pthread_t thread;
  const struct options *options;
  uint64_t requests;
  uint64_t refused;     /* answers other than 200 that were not stale */
  uint64_t stale;       /* 401 with stale=true */
  uint64_t rspauth_bad; /* 200 whose rspauth does not prove the password */
  uint64_t errors;      /* connections lost or unreadable answers */
  struct histogram latency;
};

/* Set once by main when the time is up. Relaxed loads suffice because the flag guards no other
   data: pthread_join is what makes the counters visible to main. */
static atomic_int stop_now;

/* The monotonic clock keeps a change of the wall clock during the run out of the latencies and the
   rate. */
static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Writes two lowercase digits per byte, 32 for MD5 and 64 for SHA-256 and SHA-512/256. The array
   in the signature does not enforce a size, so the caller must supply room for the longest digest
   and its NUL. */
static void hex_digest(const EVP_MD *md, const char *text, char out[2 * EVP_MAX_MD_SIZE + 1]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text, strlen(text), digest, &length, md, NULL);
  for (unsigned int i = 0; i < length; ++i) {
    sprintf(out + 2 * i, "%02x", digest[i]);
  }
  out[2 * length] = '\0';
}

/* Compares beginnings without regard to case. A name that matches neither SHA form falls back to
   MD5, which is also what the callers pass when the challenge names no algorithm. */
static const EVP_MD *md_of(const char *algorithm) {
  if (strncasecmp(algorithm, "SHA-512-256", 11) == 0) {
    return EVP_sha512_256();
  }
  if (strncasecmp(algorithm, "SHA-256", 7) == 0) {
    return EVP_sha256();
  }
  return EVP_md5();
}

/* name="value" or name=value of an authentication header; empty when absent. */
static void param(const char *header, const char *name, char *dst, size_t capacity) {
  dst[0] = '\0';
  size_t length = strlen(name);
  for (const char *p = header; (p = strcasestr(p, name)) != NULL; p += length) {
    /* The name must begin the header or follow a separator. Without this, a search for nonce would
       stop inside cnonce or nextnonce and return the wrong value. */
    if (p > header && (p[-1] != ' ' && p[-1] != ',' && p[-1] != '\t')) {
      continue;
    }
    const char *q = p + length;
    while (*q == ' ') {
      ++q;
    }
    if (*q != '=') {
      continue;
    }
    ++q;
    while (*q == ' ') {
      ++q;
    }
    const char *end;
    if (*q == '"') {
      ++q;
      end = strchr(q, '"');
    } else {
      end = q + strcspn(q, ", \r\n");
    }
    /* A quoted value with no closing quote counts as absent: dst is still the empty string set at
       the start. */
    if (end == NULL) {
      return;
    }
    size_t n = (size_t)(end - q) < capacity - 1 ? (size_t)(end - q) : capacity - 1;
    memcpy(dst, q, n);
    dst[n] = '\0';
    return;
  }
}

/* The first used bytes of buffer are received but not yet consumed. read_answer keeps one byte
   free for the NUL that its string searches need. */
struct connection {
  int fd;
  char buffer[65536];
  size_t used;
};

/* Leaves fd at -1 on failure, which run_worker takes as the sign to connect again. */
static int connect_loopback(struct connection *c, int port) {
  c->used = 0;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    return -1;
  }
  /* Sends small requests at once; otherwise Nagle's algorithm could hold one back for an
     acknowledgement and the delay would show up as server latency. */
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->fd, (struct sockaddr *)&address, sizeof address) != 0) {
    close(c->fd);
    c->fd = -1;
    return -1;
  }
  return 0;
}

/* May be called on a connection that is already closed. Clearing used matters as much as closing:
   bytes left from the old connection would be parsed as the start of the next answer. */
static void drop(struct connection *c) {
  if (c->fd >= 0) {
    close(c->fd);
  }
  c->fd = -1;
  c->used = 0;
}

/* send may take part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL turns a
   write to a closed connection into an error return, where SIGPIPE would end the whole process. */
static int send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return -1;
    }
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* One answer: its status and its header block (NUL-terminated, copied into
 * headers); the body is read and dropped. -1 when the connection failed. */
static int read_answer(struct connection *c, char *headers, size_t capacity, int *closes) {
  char *end;
  for (;;) {
    c->buffer[c->used] = '\0';
    end = strstr(c->buffer, "\r\n\r\n");
    if (end != NULL) {
      break;
    }
    /* A header block that fills the buffer without its blank line fails the connection; going on
       would ask recv for zero bytes. */
    if (c->used + 1 >= sizeof c->buffer) {
      return -1;
    }
    ssize_t n = recv(c->fd, c->buffer + c->used, sizeof c->buffer - 1 - c->used, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return -1;
    }
    c->used += (size_t)n;
  }
  /* The 4 is the blank line's CRLF CRLF, so the body starts exactly at header_length. */
  size_t header_length = (size_t)(end - c->buffer) + 4;
  size_t copy = header_length < capacity ? header_length : capacity - 1;
  memcpy(headers, c->buffer, copy);
  headers[copy] = '\0';
  int status = 0;
  if (sscanf(c->buffer, "HTTP/%*d.%*d %d", &status) != 1) {
    return -1;
  }
  /* The leading CRLF ties the match to the start of a field. It is part of the 17 characters
     skipped to reach the number. An answer without the field is taken to have no body. */
  const char *length_field = strcasestr(headers, "\r\nContent-Length:");
  size_t body = length_field != NULL ? strtoul(length_field + 17, NULL, 10) : 0;
  *closes = strcasestr(headers, "\r\nConnection: close") != NULL;
  /* Body bytes that arrived together with the headers. With 200 bytes of headers, a body of 100
     and 350 received, have is 150, and the 50 bytes beyond the body move to the front for the next
     call. */
  size_t have = c->used - header_length;
  if (have >= body) {
    memmove(c->buffer, c->buffer + header_length + body, have - body);
    c->used = have - body;
    return status;
  }
  /* The rest of the body is read and dropped; nothing after it is pending,
   * since the next request is sent only after this answer. */
  size_t need = body - have;
  c->used = 0;
  while (need > 0) {
    /* Asking for no more than need keeps the read from going past the end of this body. */
    size_t chunk = need < sizeof c->buffer - 1 ? need : sizeof c->buffer - 1;
    ssize_t n = recv(c->fd, c->buffer, chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return -1;
    }
    need -= (size_t)n;
  }
  return status;
}

/* What a worker remembers of its sign-in; it outlives the connection. An empty string means the
   challenge did not carry that parameter. nc is the count last sent under nonce, 0 while the nonce
   is unused, and ha1 belongs to the stored realm and algorithm. */
struct digest_state {
  char realm[256];
  char nonce[256];
  char opaque[256];
  char algorithm[32];
  char qop[32];
  unsigned long nc;
  char ha1[2 * EVP_MAX_MD_SIZE + 1];
};

/* The Digest challenge of a 401's headers; 0 when there is one. */
static int take_challenge(const char *headers, struct digest_state *d, const char *user, const char *password,
                          int *stale) {
  /* Finds the first Digest challenge, so when a server offers several algorithms on separate
     lines, its first one is used. */
  const char *line = strcasestr(headers, "\r\nWWW-Authenticate: Digest");
  if (line == NULL) {
    return -1;
  }
  char value[2048];
  /* The search starts two bytes in, past the CRLF the match begins with, or it would find that one
     and cut the line to nothing. */
  const char *end = strstr(line + 2, "\r\n");
  size_t n = end != NULL ? (size_t)(end - line) : strlen(line);
  n = n < sizeof value - 1 ? n : sizeof value - 1;
  memcpy(value, line, n);
  value[n] = '\0';
  char stale_text[16];
  param(value, "stale", stale_text, sizeof stale_text);
  *stale = strcasecmp(stale_text, "true") == 0;
  param(value, "realm", d->realm, sizeof d->realm);
  param(value, "nonce", d->nonce, sizeof d->nonce);
  param(value, "opaque", d->opaque, sizeof d->opaque);
  param(value, "algorithm", d->algorithm, sizeof d->algorithm);
  param(value, "qop", d->qop, sizeof d->qop);
  /* The server may send a list such as auth,auth-int, while an answer names one value. An empty
     qop stays empty and selects the older digest form without count and cnonce. */
  if (d->qop[0] != '\0') {
    strcpy(d->qop, "auth");
  }
  d->nc = 0;
  char a1[1024];
  snprintf(a1, sizeof a1, "%s:%s:%s", user, d->realm, password);
  hex_digest(md_of(d->algorithm[0] ? d->algorithm : "MD5"), a1, d->ha1);
  return d->nonce[0] != '\0' ? 0 : -1;
}

/* Serves both directions: with the method GET it makes the response, and with an empty method the
   rspauth expected back. For the check, nc and cnonce must be those of the request that was sent
   and d must still hold its nonce. */
static void request_digest(const struct digest_state *d, const char *method, const char *uri, const char *nc,
                           const char *cnonce, char out[2 * EVP_MAX_MD_SIZE + 1]) {
  const EVP_MD *md = md_of(d->algorithm[0] ? d->algorithm : "MD5");
  char a2[1024];
  char ha2[2 * EVP_MAX_MD_SIZE + 1];
  snprintf(a2, sizeof a2, "%s:%s", method, uri);
  hex_digest(md, a2, ha2);
  char kd[2048];
  if (d->qop[0] != '\0') {
    snprintf(kd, sizeof kd, "%s:%s:%s:%s:%s:%s", d->ha1, d->nonce, nc, cnonce, d->qop, ha2);
  } else {
    snprintf(kd, sizeof kd, "%s:%s:%s", d->ha1, d->nonce, ha2);
  }
  hex_digest(md, kd, out);
}

static void *run_worker(void *argument) {
  struct worker *w = argument;
  const struct options *o = w->options;
  struct connection c = {.fd = -1};
  struct digest_state d = {0};
  int have_challenge = 0;
  char request[4096];
  char headers[8192];
  char basic[512] = "";
  if (o->scheme == SCHEME_BASIC) {
    char joined[300];
    int n = snprintf(joined, sizeof joined, "%s:%s", o->user, o->password);
    EVP_EncodeBlock((unsigned char *)basic, (const unsigned char *)joined, n);
  }
  unsigned long cnonce_counter = 0;
  unsigned long answers_on_connection = 0;
  /* Tested between requests, so one under way when the flag is set is still finished and counted. */
  while (!atomic_load_explicit(&stop_now, memory_order_relaxed)) {
    /* Closes the connection but leaves d and have_challenge alone, so the next connection goes on
       with the same nonce and a rising count. */
    if (c.fd >= 0 && o->requests_per_connection != 0 && answers_on_connection >= o->requests_per_connection) {
      drop(&c);
    }
    if (c.fd < 0) {
      answers_on_connection = 0;
    }
    if (c.fd < 0 && connect_loopback(&c, o->port) != 0) {
      ++w->errors;
      /* A short pause, so that a server that refuses connections is not hammered in a busy loop. */
      usleep(1000);
      continue;
    }
    int length;
    char nc[16] = "";
    char cnonce[64] = "";
    char response[2 * EVP_MAX_MD_SIZE + 1] = "";
    if (o->scheme == SCHEME_DIGEST && have_challenge) {
      /* Raised before use: the first answer under a nonce carries 00000001. */
      ++d.nc;
      snprintf(nc, sizeof nc, "%08lx", d.nc);
      /* The worker's address and a running counter, so the value changes with each answer a worker
         sends. */
      snprintf(cnonce, sizeof cnonce, "%lx%lx", (unsigned long)(uintptr_t)w, ++cnonce_counter);
      request_digest(&d, "GET", o->path, nc, cnonce, response);
      char qop_part[160] = "";
      if (d.qop[0] != '\0') {
        snprintf(qop_part, sizeof qop_part, ", qop=%s, nc=%s, cnonce=\"%s\"", d.qop, nc, cnonce);
      }
      char opaque_part[300] = "";
      if (d.opaque[0] != '\0') {
        snprintf(opaque_part, sizeof opaque_part, ", opaque=\"%s\"", d.opaque);
      }
      char algorithm_part[64] = "";
      if (d.algorithm[0] != '\0') {
        snprintf(algorithm_part, sizeof algorithm_part, ", algorithm=%s", d.algorithm);
      }
      length = snprintf(request, sizeof request,
                        "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest username=\"%s\", "
                        "realm=\"%s\", nonce=\"%s\", uri=\"%s\"%s%s%s, response=\"%s\"\r\n\r\n",
                        o->path, o->user, d.realm, d.nonce, o->path, algorithm_part, qop_part, opaque_part, response);
    } else if (o->scheme == SCHEME_BASIC) {
      length = snprintf(request, sizeof request,
                        "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n", o->path, basic);
    } else {
      /* Also the first request of a Digest worker, sent without credentials to draw the 401 that
         carries the challenge. */
      length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", o->path);
    }
    int signing_in = o->scheme == SCHEME_DIGEST && !have_challenge;
    /* The clock starts after the digest is computed and the connection is open, and stops once the
       whole body is read, so the client's own hashing and connecting are not in the latency. */
    double start = now_seconds();
    int closes = 0;
    int status = -1;
    if (send_all(c.fd, request, (size_t)length) == 0) {
      status = read_answer(&c, headers, sizeof headers, &closes);
    }
    double elapsed = now_seconds() - start;
    /* A kept connection that the server closed without announcing it ends up here too. Forgetting
       the challenge makes the worker sign in afresh. */
    if (status < 0) {
      ++w->errors;
      drop(&c);
      have_challenge = 0;
      continue;
    }
    /* The sign-in answer counts towards the limit per connection, although it is left out of the
       request total below. */
    ++answers_on_connection;
    if (closes) {
      drop(&c);
    }
    /* Signing in adds nothing to requests or latency. Anything but a 401 with a usable Digest
       challenge is an error, so a path that answers 200 without credentials gives errors here, not
       requests. */
    if (signing_in) {
      int stale = 0;
      if (status != 401 || take_challenge(headers, &d, o->user, o->password, &stale) != 0) {
        ++w->errors;
        usleep(1000);
        continue;
      }
      have_challenge = 1;
      continue;
    }
    /* Counted whatever the status, together with the histogram, so the bucket counts add up to
       requests. The percentiles in main depend on that. */
    ++w->requests;
    w->latency.counts[bucket_of((uint64_t)(elapsed * 1e6))]++;
    if (status == 200) {
      if (o->scheme == SCHEME_DIGEST) {
        const char *info = strcasestr(headers, "\r\nAuthentication-Info:");
        char rspauth[160] = "";
        char nextnonce[256] = "";
        if (info != NULL) {
          char value[1024];
          const char *end = strstr(info + 2, "\r\n");
          size_t n = end != NULL ? (size_t)(end - info) : strlen(info);
          n = n < sizeof value - 1 ? n : sizeof value - 1;
          memcpy(value, info, n);
          value[n] = '\0';
          param(value, "rspauth", rspauth, sizeof rspauth);
          param(value, "nextnonce", nextnonce, sizeof nextnonce);
        }
        char expected[2 * EVP_MAX_MD_SIZE + 1];
        /* Must come before nextnonce is stored below, because the server's proof is made with the
           nonce of the request just answered. */
        request_digest(&d, "", o->path, nc, cnonce, expected);
        /* Optional mode forgives a missing header, not a header without rspauth: that leaves an
           empty string, which never equals the expected digest. */
        if (strcmp(rspauth, expected) != 0 && !(o->rspauth_optional && info == NULL)) {
          ++w->rspauth_bad;
        }
        /* The next request moves to the new nonce and counts from 1 again. ha1 stays valid because
           it does not depend on the nonce. */
        if (nextnonce[0] != '\0') {
          snprintf(d.nonce, sizeof d.nonce, "%s", nextnonce);
          d.nc = 0;
        }
      }
      continue;
    }
    int stale = 0;
    /* take_challenge has already stored the new nonce by the time stale is looked at, so the next
       pass answers it. A 401 that is not stale falls through and counts as refused, as do other
       statuses such as 403 or 500. */
    if (status == 401 && o->scheme == SCHEME_DIGEST && take_challenge(headers, &d, o->user, o->password, &stale) == 0) {
      if (stale) {
        ++w->stale;
        continue;
      }
    }
    ++w->refused;
  }
  drop(&c);
  return NULL;
}

static int usage(void) {
  fprintf(stderr,
          "usage: digest_load --port PORT --path PATH [--user U --password P] "
          "[--scheme digest|basic|none] [--connections N] [--seconds S] [--requests-per-connection N] "
          "[--rspauth required|optional]\n");
  return 1;
}

int main(int argc, char **argv) {
  struct options o = {
      .path = NULL, .user = "", .password = "", .scheme = SCHEME_DIGEST, .connections = 1, .seconds = 5};
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    /* Options come in pairs, so a last word without a value, --help included, prints the usage. */
    const char *value = i + 1 < argc ? argv[i + 1] : NULL;
    if (value == NULL) {
      return usage();
    }
    ++i;
    if (strcmp(arg, "--port") == 0) {
      o.port = atoi(value);
    } else if (strcmp(arg, "--path") == 0) {
      o.path = value;
    } else if (strcmp(arg, "--user") == 0) {
      o.user = value;
    } else if (strcmp(arg, "--password") == 0) {
      o.password = value;
    } else if (strcmp(arg, "--connections") == 0) {
      o.connections = atoi(value);
    } else if (strcmp(arg, "--seconds") == 0) {
      o.seconds = atof(value);
    } else if (strcmp(arg, "--scheme") == 0) {
      /* Any word other than basic or none selects Digest. */
      o.scheme = strcmp(value, "basic") == 0 ? SCHEME_BASIC : strcmp(value, "none") == 0 ? SCHEME_NONE : SCHEME_DIGEST;
    } else if (strcmp(arg, "--requests-per-connection") == 0) {
      o.requests_per_connection = strtoul(value, NULL, 10);
    } else if (strcmp(arg, "--rspauth") == 0) {
      if (strcmp(value, "optional") != 0 && strcmp(value, "required") != 0) {
        return usage();
      }
      o.rspauth_optional = strcmp(value, "optional") == 0;
    } else {
      return usage();
    }
  }
  /* atoi and atof give 0 for text that is not a number, so such values are turned away here along
     with a missing port or path. */
  if (o.port <= 0 || o.path == NULL || o.connections <= 0 || o.connections > 1024 || o.seconds <= 0 ||
      o.seconds > 600) {
    return usage();
  }
  /* Zeroed memory starts the counters and histograms at 0. Each histogram alone takes 2048 * 8
     bytes = 16 KiB, so 1024 workers need over 16 MiB, too much for a usual stack. */
  struct worker *workers = calloc((size_t)o.connections, sizeof *workers);
  if (workers == NULL) {
    return 1;
  }
  double start = now_seconds();
  for (int i = 0; i < o.connections; ++i) {
    workers[i].options = &o;
    if (pthread_create(&workers[i].thread, NULL, run_worker, &workers[i]) != 0) {
      return 1;
    }
  }
  /* Splits the time into whole seconds and nanoseconds: 2.5 becomes 2 and 500000000. When a signal
     interrupts it, nanosleep writes the remainder back into pause, so the loop sleeps only what is
     left. */
  struct timespec pause = {(time_t)o.seconds, (long)((o.seconds - (double)(time_t)o.seconds) * 1e9)};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  atomic_store(&stop_now, 1);
  struct worker total = {0};
  for (int i = 0; i < o.connections; ++i) {
    pthread_join(workers[i].thread, NULL);
    total.requests += workers[i].requests;
    total.refused += workers[i].refused;
    total.stale += workers[i].stale;
    total.rspauth_bad += workers[i].rspauth_bad;
    total.errors += workers[i].errors;
    for (unsigned b = 0; b < OCTAVES * SUB_BUCKETS; ++b) {
      total.latency.counts[b] += workers[i].latency.counts[b];
    }
  }
  /* Taken after the joins, so the time covers the last requests that finished after the stop flag,
     which are in the total as well. */
  double elapsed = now_seconds() - start;
  uint64_t p50 = 0, p99 = 0, seen = 0;
  /* Walks up until the running count reaches half and then 99% of the requests: with 1000
     requests, the buckets that hold the 500th and the 990th. The test for p50 comes first, as one
     bucket may satisfy both before the break. With no requests both stay 0. */
  for (unsigned b = 0; b < OCTAVES * SUB_BUCKETS; ++b) {
    seen += total.latency.counts[b];
    if (p50 == 0 && seen * 2 >= total.requests && total.requests > 0) {
      p50 = value_of(b);
    }
    if (seen * 100 >= total.requests * 99 && total.requests > 0) {
      p99 = value_of(b);
      break;
    }
  }
  printf(
      "{\"requests\": %llu, \"refused\": %llu, \"stale\": %llu, \"rspauth_bad\": %llu, \"errors\": %llu, "
      "\"seconds\": %.3f, \"rps\": %.1f, \"p50_us\": %llu, \"p99_us\": %llu}\n",
      (unsigned long long)total.requests, (unsigned long long)total.refused, (unsigned long long)total.stale,
      (unsigned long long)total.rspauth_bad, (unsigned long long)total.errors, elapsed,
      (double)total.requests / elapsed, (unsigned long long)p50, (unsigned long long)p99);
  free(workers);
  return 0;
}
