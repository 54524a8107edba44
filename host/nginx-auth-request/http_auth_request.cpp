// http-auth-request: libhttp_auth behind nginx's auth_request.
//
// One process with a fixed number of threads, each accepting connections on
// one listening socket (a Unix socket, or a loopback port) and answering one
// request per connection: the original method, target, client address and
// Authorization that nginx passes in fields go to
// http_auth_server_decide, and its status and header lines go back in the
// form that answer.h describes. All threads share the one library server,
// and so its nonces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "answer.h"
#include "http_auth.h"
#include "request_head.h"

namespace {

using namespace http_auth_request;

constexpr int device_realm = 0;
constexpr unsigned int default_threads = 16;
constexpr unsigned int max_threads = 256;
// nginx writes the whole head at once; a peer that trickles holds a thread
// no longer than this, and one that stops reading no longer either.
constexpr int io_timeout_seconds = 5;

struct options {
  const char *socket_path = nullptr;
  const char *listen_address = nullptr;
  unsigned int threads = default_threads;
  bool log_stderr = false;
  http_auth_throttle_settings throttle = HTTP_AUTH_THROTTLE_DEFAULTS;
};

void usage(FILE *out) {
  std::fprintf(out,
               "usage: http-auth-request (--socket PATH | --listen ADDRESS:PORT) [--threads N] "
               "[--throttle REFUSALS/SECONDS] [--log-stderr]\n"
               "  --socket PATH          listen on a Unix socket (made with mode 0660; an old socket there is "
               "replaced)\n"
               "  --listen ADDRESS:PORT  listen on a loopback address (127.0.0.1:PORT or [::1]:PORT)\n"
               "  --threads N            requests answered at once (1 to %u, default %u)\n"
               "  --throttle REFUSALS/SECONDS\n"
               "                         refused credentials of one client within SECONDS that start its back-off "
               "(default %u/%u; 0/0 turns the throttle off)\n"
               "  --log-stderr           copy the system log messages to standard error\n",
               max_threads, default_threads, options{}.throttle.refusals, options{}.throttle.window_seconds);
}

// A whole number up to limit, or -1.
long option_number(const char *text, char **end, long limit) {
  errno = 0;
  long value = std::strtol(text, end, 10);
  if (errno != 0 || *end == text || value < 0 || value > limit) {
    return -1;
  }
  return value;
}

// "REFUSALS/SECONDS" into the client part of the throttle's settings.
bool parse_throttle(const char *text, http_auth_throttle_settings *settings) {
  char *end = nullptr;
  long refusals = option_number(text, &end, 1000000);
  if (refusals < 0 || *end != '/') {
    return false;
  }
  long seconds = option_number(end + 1, &end, 86400);
  if (seconds < 0 || *end != '\0' || (refusals > 0 && seconds == 0)) {
    return false;
  }
  settings->refusals = static_cast<unsigned int>(refusals);
  settings->window_seconds = static_cast<unsigned int>(seconds);
  return true;
}

bool parse_options(int argc, char **argv, options *opts) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    bool has_value = i + 1 < argc;
    if (std::strcmp(arg, "--socket") == 0 && has_value) {
      opts->socket_path = argv[++i];
    } else if (std::strcmp(arg, "--listen") == 0 && has_value) {
      opts->listen_address = argv[++i];
    } else if (std::strcmp(arg, "--threads") == 0 && has_value) {
      char *end = nullptr;
      errno = 0;
      unsigned long count = std::strtoul(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || count < 1 || count > max_threads) {
        return false;
      }
      opts->threads = static_cast<unsigned int>(count);
    } else if (std::strcmp(arg, "--throttle") == 0 && has_value) {
      if (!parse_throttle(argv[++i], &opts->throttle)) {
        return false;
      }
    } else if (std::strcmp(arg, "--log-stderr") == 0) {
      opts->log_stderr = true;
    } else {
      return false;
    }
  }
  return (opts->socket_path == nullptr) != (opts->listen_address == nullptr);
}

int listen_unix(const char *path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "http-auth-request: socket path too long: %s\n", path);
    return -1;
  }
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("http-auth-request: socket");
    return -1;
  }
  // Only a socket left by an earlier run is replaced, never another file.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    (void)unlink(path);
  }
  // nginx's workers connect as their own user: the owner and the group may,
  // nobody else.
  mode_t old_mask = umask(0117);
  int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  umask(old_mask);
  if (bound != 0 || listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "http-auth-request: cannot listen on %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The service trusts the fields nginx sets (the client address keys the
// library's throttle): it listens on loopback only.
int listen_loopback(const char *text) {
  char host[64];
  const char *colon = std::strrchr(text, ':');
  if (colon == nullptr || static_cast<size_t>(colon - text) >= sizeof host) {
    return -1;
  }
  std::memcpy(host, text, static_cast<size_t>(colon - text));
  host[colon - text] = '\0';
  char *end = nullptr;
  unsigned long port = std::strtoul(colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) {
    return -1;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (host[0] == '[' && host[std::strlen(host) - 1] == ']') {
    host[std::strlen(host) - 1] = '\0';
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET6, host + 1, &v6->sin6_addr) != 1 || !IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return -1;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    family = AF_INET6;
    length = sizeof *v6;
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    if (inet_pton(AF_INET, host, &v4->sin_addr) != 1 || (ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
      return -1;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("http-auth-request: socket");
    return -1;
  }
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "http-auth-request: cannot listen on %s: %s\n", text, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Said once per run: a request that is not auth_request's means the nginx
// configuration differs from the one the README shows.
std::atomic<bool> misconfiguration_logged{false};

void note_misconfiguration(const char *what) {
  if (!misconfiguration_logged.exchange(true)) {
    syslog(LOG_ERR, "http-auth-request: a request %s; is nginx configured as the README shows?", what);
  }
}

const char *answer_for(const request_head &head, char *answer, size_t capacity) {
  realm_path realm = realm_of_path(head.path);
  if (realm == realm_path::unknown) {
    note_misconfiguration("asked for a realm other than /device and /webservice");
    return not_found_answer;
  }
  if (head.original_method == nullptr || head.original_uri == nullptr) {
    note_misconfiguration("came without X-Original-Method or X-Original-URI");
    return bad_request_answer;
  }
  int realm_type = realm == realm_path::web_service ? REALM_TYPE_WS : device_realm;
  const char *address = head.client_address != nullptr && *head.client_address != '\0' ? head.client_address : nullptr;
  int http_status = 500;
  char user[HTTP_AUTH_USER_CAPACITY];
  user[0] = '\0';
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  headers[0] = '\0';
  (void)http_auth_server_decide(head.original_method, head.original_uri, head.authorization, realm_type, address,
                                &http_status, nullptr, user, sizeof user, headers, sizeof headers);
  if (write_answer(http_status, user, headers, answer, capacity) == 0) {
    return internal_error_answer;
  }
  return answer;
}

void serve(int fd) {
  timeval timeout{io_timeout_seconds, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  char data[max_head_length + 1];
  size_t length = 0;
  request_head head{};
  head_result result = head_result::incomplete;
  while (result == head_result::incomplete) {
    ssize_t got = recv(fd, data + length, max_head_length - length, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;  // gone, or too slow
    }
    length += static_cast<size_t>(got);
    result = read_request_head(data, length, &head);
  }
  char answer[answer_capacity];
  const char *text = result == head_result::complete ? answer_for(head, answer, sizeof answer) : bad_request_answer;
  if (!send_all(fd, text, std::strlen(text)) || result == head_result::complete) {
    return;
  }
  // Closed with unread bytes, the connection would be reset and the answer
  // lost: the peer gets the end of the stream, and what it still sends is
  // read away (within the same timeout) until it closes too.
  (void)shutdown(fd, SHUT_WR);
  for (size_t drained = 0; drained < 4 * max_head_length;) {
    ssize_t got = recv(fd, data, max_head_length, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    drained += static_cast<size_t>(got);
  }
}

std::atomic<bool> stopping{false};

void *accept_loop(void *listening) {
  int listen_fd = *static_cast<const int *>(listening);
  while (!stopping.load(std::memory_order_relaxed)) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the queue waits, not spins.
        usleep(100 * 1000);
      } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
        break;  // the socket was shut down
      }
      continue;
    }
    serve(fd);
    close(fd);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  options opts;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  if (!parse_options(argc, argv, &opts)) {
    usage(stderr);
    return 2;
  }
  openlog("http-auth-request", LOG_PID | (opts.log_stderr ? LOG_PERROR : 0), LOG_DAEMON);

  int listen_fd = opts.socket_path != nullptr ? listen_unix(opts.socket_path) : listen_loopback(opts.listen_address);
  if (listen_fd < 0) {
    if (opts.listen_address != nullptr) {
      std::fprintf(stderr, "http-auth-request: --listen takes 127.x.y.z:PORT or [::1]:PORT: %s\n", opts.listen_address);
    }
    return 1;
  }
  int status = http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG);
  if (status != HTTP_AUTH_OK) {
    std::fprintf(stderr,
                 "http-auth-request: the authentication library did not start: %s Its reason is in the "
                 "system log.\n",
                 http_auth_translated_error(status));
    return 1;
  }

  // Refused credentials are counted per client address, which nginx
  // passes; 0 refusals turns counting off altogether, as the module's
  // "HttpAuthThrottle 0" does.
  status = http_auth_server_set_throttle(opts.throttle.refusals == 0 ? nullptr : &opts.throttle, 0);
  if (status != HTTP_AUTH_OK) {
    std::fprintf(stderr, "http-auth-request: the throttle of refused credentials is off: %s\n",
                 http_auth_translated_error(status));
  }

  // The first requests would otherwise meet the library still asking the
  // device-information service, and get 503 meanwhile: a challenge, which
  // asks it and remembers no nonce, learns the identity before any request
  // is taken (while the service does not answer, later requests ask again).
  char challenge[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  (void)http_auth_server_www_auth(challenge, sizeof challenge, device_realm, HTTP_AUTH_OK);

  // The signals that end the service go to the main thread alone, which
  // waits for them below.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  pthread_t threads[max_threads];
  unsigned int started = 0;
  for (; started < opts.threads; ++started) {
    if (pthread_create(&threads[started], nullptr, accept_loop, &listen_fd) != 0) {
      break;
    }
  }
  if (started == 0) {
    std::fprintf(stderr, "http-auth-request: no thread could be started\n");
    return 1;
  }
  int signal_number = 0;
  while (sigwait(&ending, &signal_number) != 0) {
  }
  stopping.store(true, std::memory_order_relaxed);
  // accept() in every thread returns once the socket is shut down; a thread
  // answering a request finishes it first.
  (void)shutdown(listen_fd, SHUT_RDWR);
  for (unsigned int i = 0; i < started; ++i) {
    pthread_join(threads[i], nullptr);
  }
  close(listen_fd);
  if (opts.socket_path != nullptr) {
    (void)unlink(opts.socket_path);
  }
  (void)http_auth_close_server();
  return 0;
}
