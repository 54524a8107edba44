// The library's client side against a real server: sends GET requests on
// one keep-alive connection with the header lines that the library builds,
// and prints one line per exchange for the interop test to judge:
//
//   <status> TAB <authorization line sent, or -> TAB <Authentication-Info, or -> TAB <first body line>
//
// and with --check-info a fifth column: the status of the library's check of
// the server's rspauth (http_auth_client_check_auth_info) for each answered
// request, or - for the first one.
//
// client_peer --port PORT --target TARGET --user USER --password PASSWORD
//             [--count N] [--follow-info] [--check-info] [--proxy]
//
// TARGET is the request target: a path for the origin server, an absolute
// URI with --proxy (the port is then the proxy's). The first request goes
// without credentials; each of the N following ones carries the answer to the
// first challenge. --follow-info hands the previous Authentication-Info to
// the library (so a nextnonce is used). Exit status: 0 when every exchange
// happened (the test judges the statuses), 1 on a usage or network error, 2
// when the library would not build a header.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_auth.h"

namespace {

struct response {
  int status = 0;
  std::string headers;  // the header lines after the status line, CR LF separated
  std::string body;
  bool close = false;
};

class connection {
 public:
  explicit connection(int port) : port_(port) {}
  ~connection() { drop(); }
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;

  bool exchange(const std::string &request, response *out) {
    if (fd_ < 0 && !open_socket()) {
      return false;
    }
    if (!send_all(request)) {
      return false;
    }
    if (!read_response(out)) {
      return false;
    }
    if (out->close) {
      drop();
    }
    return true;
  }

 private:
  bool open_socket() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      drop();
      return false;
    }
    return true;
  }

  void drop() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    buffered_.clear();
  }

  bool send_all(const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        std::fprintf(stderr, "send: %s\n", std::strerror(errno));
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // More bytes into the buffer; false at end of stream or on an error.
  bool fill() {
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      buffered_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool read_line(std::string *line) {
    size_t end;
    while ((end = buffered_.find("\r\n")) == std::string::npos) {
      if (!fill()) {
        return false;
      }
    }
    *line = buffered_.substr(0, end);
    buffered_.erase(0, end + 2);
    return true;
  }

  bool read_bytes(size_t count, std::string *out) {
    while (buffered_.size() < count) {
      if (!fill()) {
        return false;
      }
    }
    out->append(buffered_, 0, count);
    buffered_.erase(0, count);
    return true;
  }

  static bool has_header(const std::string &headers, const char *name, const char *value) {
    std::string needle = std::string("\r\n") + name + ":";
    std::string haystack = "\r\n" + headers;
    for (char &c : haystack) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = haystack.find(needle);
    if (at == std::string::npos) {
      return false;
    }
    size_t end = haystack.find("\r\n", at + needle.size());
    return value == nullptr || haystack.substr(at, end - at).find(value) != std::string::npos;
  }

  static long header_number(const std::string &headers, const char *name) {
    std::string lower = "\r\n" + headers;
    for (char &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t at = lower.find(std::string("\r\n") + name + ":");
    if (at == std::string::npos) {
      return -1;
    }
    return std::strtol(lower.c_str() + at + 3 + std::strlen(name), nullptr, 10);
  }

  bool read_response(response *out) {
    std::string line;
    if (!read_line(&line) || line.compare(0, 5, "HTTP/") != 0) {
      std::fprintf(stderr, "no response\n");
      return false;
    }
    out->status = std::atoi(line.c_str() + line.find(' ') + 1);
    out->headers.clear();
    out->body.clear();
    while (read_line(&line) && !line.empty()) {
      out->headers += line + "\r\n";
    }
    out->close = has_header(out->headers, "connection", "close");
    if (has_header(out->headers, "transfer-encoding", "chunked")) {
      for (;;) {
        if (!read_line(&line)) {
          return false;
        }
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          while (read_line(&line) && !line.empty()) {
          }
          return true;
        }
        std::string crlf;
        if (!read_bytes(size, &out->body) || !read_bytes(2, &crlf)) {
          return false;
        }
      }
    }
    long length = header_number(out->headers, "content-length");
    if (length >= 0) {
      return read_bytes(static_cast<size_t>(length), &out->body);
    }
    while (fill()) {
    }
    out->body = buffered_;
    out->close = true;
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buffered_;
};

void print_exchange(const response &r, const char *sent, const char *info, const char *checked = nullptr) {
  std::string first_line = r.body.substr(0, r.body.find('\n'));
  std::printf("%d\t%s\t%s\t%s", r.status, sent[0] != '\0' ? sent : "-", info[0] != '\0' ? info : "-",
              first_line.c_str());
  if (checked != nullptr) {
    std::printf("\t%s", checked);
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::string host_of(const std::string &target) {
  size_t start = target.find("://");
  if (start == std::string::npos) {
    return "127.0.0.1";
  }
  start += 3;
  return target.substr(start, target.find('/', start) - start);
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  int count = 1;
  bool follow_info = false;
  bool check_info = false;
  bool proxy = false;
  const char *target = nullptr;
  const char *user = nullptr;
  const char *password = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--target" && has_value) {
      target = argv[++i];
    } else if (arg == "--user" && has_value) {
      user = argv[++i];
    } else if (arg == "--password" && has_value) {
      password = argv[++i];
    } else if (arg == "--count" && has_value) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--follow-info") {
      follow_info = true;
    } else if (arg == "--check-info") {
      check_info = true;
    } else if (arg == "--proxy") {
      proxy = true;
    } else {
      std::fprintf(stderr, "client_peer: unknown argument %s\n", arg.c_str());
      return 1;
    }
  }
  if (port <= 0 || target == nullptr || user == nullptr || password == nullptr) {
    std::fprintf(stderr,
                 "usage: client_peer --port PORT --target TARGET --user USER --password PASSWORD "
                 "[--count N] [--follow-info] [--check-info] [--proxy]\n");
    return 1;
  }
  int status = proxy ? http_auth_init_client(nullptr, nullptr, user, password)
                     : http_auth_init_client(user, password, nullptr, nullptr);
  if (status != HTTP_AUTH_OK) {
    std::fprintf(stderr, "http_auth_init_client: %s\n", http_auth_translated_error(status));
    return 2;
  }

  const std::string request_start =
      std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host_of(target) + "\r\nUser-Agent: client_peer\r\n";
  const int refused = proxy ? 407 : 401;
  connection peer(port);
  response r;
  if (!peer.exchange(request_start + "\r\n", &r)) {
    return 1;
  }
  print_exchange(r, "", "", check_info ? "-" : nullptr);
  if (r.status != refused) {
    std::fprintf(stderr, "client_peer: expected %d first\n", refused);
    return 1;
  }

  static char challenge[4096];
  status = proxy ? http_auth_proxy_authenticate_h(r.headers.c_str(), challenge, sizeof challenge)
                 : http_auth_www_authenticate_h(r.headers.c_str(), challenge, sizeof challenge);
  if (status != HTTP_AUTH_OK) {
    std::fprintf(stderr, "client_peer: no challenge in the refusal\n");
    return 1;
  }
  static char info[4096] = "";
  for (int i = 0; i < count; ++i) {
    static char line[8192];
    status = proxy ? http_auth_client_proxy_auth_req(challenge, nullptr, target, "GET", line, sizeof line)
                   : http_auth_client_auth_req(challenge, follow_info && info[0] != '\0' ? info : nullptr, target,
                                               "GET", line, sizeof line);
    if (status != HTTP_AUTH_OK) {
      std::fprintf(stderr, "client_peer: no header line: %s\n", http_auth_translated_error(status));
      return 2;
    }
    if (!peer.exchange(request_start + line + "\r\n\r\n", &r)) {
      return 1;
    }
    info[0] = '\0';
    if (!proxy && http_auth_authentication_info_h(r.headers.c_str(), info, sizeof info) != HTTP_AUTH_OK) {
      info[0] = '\0';
    }
    std::string checked;
    if (check_info) {
      int target = proxy ? HTTP_AUTH_CLIENT_PROXY : HTTP_AUTH_CLIENT_ORIGIN;
      checked = std::to_string(http_auth_client_check_auth_info(info[0] != '\0' ? info : nullptr, target));
    }
    print_exchange(r, line, info, check_info ? checked.c_str() : nullptr);
    if (r.status == refused) {
      break;
    }
  }
  return 0;
}
