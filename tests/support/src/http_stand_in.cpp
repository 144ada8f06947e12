/*
 * Answers HTTP requests from registered handlers, plain or over TLS, on a thread of its own. The
 * constructor prepares the certificates, listens, learns its port and then starts the thread,
 * which accepts a connection, reads one request, records it, runs the handler and writes the
 * response. Tests may add routes and read the recorded requests meanwhile, since one mutex guards
 * both. An eventfd wakes the accept loop when the server is destroyed.
 */
#include "vornix/testing/http_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "vornix/base/text.hpp"

namespace vornix::testing {
namespace {

// A code outside the table still gets a phrase: 418 is sent as "418 Status".
std::string_view reason(int status) {
  switch (status) {
  case 200: return "OK";
  case 204: return "No Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 400: return "Bad Request";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 429: return "Too Many Requests";
  case 500: return "Internal Server Error";
  case 503: return "Service Unavailable";
  default: return "Status";
  }
}

// One accepted connection, plain or TLS.
class Conn {
public:
  // Owns neither: answer frees the SSL and serve closes the descriptor. A null ssl means plain
  // HTTP.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Blocking with the socket's receive limit; <= 0 at the end or on failure.
  ssize_t recv_some(char* buf, std::size_t size) {
    if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(size));
    return ::recv(fd_, buf, size, 0);
  }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = 0;
      if (ssl_) n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      else n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        // errno tells about a plain send; SSL_write reports through OpenSSL's own codes, so there
        // any result of 0 or less ends the sending.
        if (!ssl_ && n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

private:
  int fd_;
  SSL* ssl_;
};

[[noreturn]] void tls_failure(const char* what) { throw std::runtime_error(std::string("stand-in server TLS: ") + what); }

// The context gives the extension its two certificates: "hash" is computed from the subject's
// public key and "keyid" is copied from the issuer, so both must already be filled in.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) tls_failure("extension");
  // The certificate takes a copy, so ours is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is its own issuer and is signed with its own key. The caller
// frees the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which absorbs small clock differences, until 604800 seconds (seven
  // days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" below fails if its issuer lacks this identifier.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they dialled with these names; url() uses the IP address, so it
    // needs an IP entry, not a DNS one.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed last, because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer ? issuer_key : key, EVP_sha256()) <= 0) tls_failure("sign");
  return cert;
}

} // namespace

// The test CA and the server's certificate, made in memory; the CA's PEM goes to a temporary file.
struct HttpStandIn::Tls {
  SSL_CTX* ctx = nullptr;
  std::filesystem::path dir;
  std::string ca_file;

  Tls() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!ca_key || !key) tls_failure("key");
    // The CA comes first: the server's certificate takes its issuer name, key identifier and
    // signature from it.
    X509* ca = make_cert(ca_key, "Vornix Test CA", nullptr, nullptr, 1);
    X509* leaf = make_cert(key, "127.0.0.1", ca, ca_key, 2);
    // A writable array, since mkdtemp replaces the X's in place. Each server gets a new folder, so
    // servers running together do not overwrite each other's CA.
    char tmpl[] = "/tmp/vornix-test-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) tls_failure("mkdtemp");
    dir = tmpl;
    ca_file = (dir / "ca.pem").string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    if (!f || PEM_write_X509(f, ca) != 1) tls_failure("write CA");
    std::fclose(f);
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) tls_failure("context");
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  ~Tls() {
    SSL_CTX_free(ctx);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

HttpStandIn::HttpStandIn(bool https) {
  if (https) tls_ = std::make_unique<Tls>();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then writes the real port into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || wake_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("stand-in server: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  // Started once the port is known and the socket listens, so a client can connect as soon as the
  // constructor returns.
  thread_ = std::jthread([this] { serve(); });
}

HttpStandIn::~HttpStandIn() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // An answer in progress finishes first, its handler and pauses included; the descriptors close
  // only after the thread has stopped using them.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void HttpStandIn::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // The same method and path again replaces the earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpStandIn::route(std::string method, std::string path, HttpResponse response) {
  // The lock is left to the other overload: the mutex is not recursive.
  route(std::move(method), std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}

std::string HttpStandIn::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpStandIn::ca_file() const { return tls_ ? tls_->ca_file : std::string(); }

std::vector<HttpRequest> HttpStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpStandIn::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutdown goes ahead of clients still in the queue.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpStandIn::answer(int fd) {
  // A client that stops talking does not hold the server for more than 5 s per read.
  timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      // OpenSSL keeps errors in a queue per thread; a failed handshake must not leave its own for
      // the next connection.
      ERR_clear_error();
      return;
    }
  }
  Conn conn(fd, ssl.get());
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  auto read_more = [&] {
    const ssize_t n = conn.recv_some(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // The last read may bring in part of the body too; it stays in data and counts towards the
  // length below.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return;

  HttpRequest req;
  // These views point into data, whose buffer may move when more is read. What is needed is
  // therefore copied into req before the body loop.
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = std::string(request_line.substr(0, sp1));
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, "/a?x=1", and the path "/a".
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A header sent twice keeps its last value.
    req.headers[ascii_lower(line.substr(0, colon))] = std::string(trim_ascii_space(line.substr(colon + 1)));
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  // With the head ending at 40 and a length of 10, it reads until 54 bytes are in. If the client
  // stops sooner, the request is still recorded and answered with the part that came.
  while (data.size() < head_end + 4 + length)
    if (!read_more()) break;
  req.body = data.substr(head_end + 4, length);

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer goes out, so a client that has its response finds its request in
    // requests().
    requests_.push_back(req);
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) handler = it->second;
  }
  // The handler is a copy run outside the lock, so it may itself call route() or requests(). A
  // path registered for GET alone gives 404 to HEAD.
  const HttpResponse response = handler ? handler(req) : HttpResponse{.status = 404, .headers = {}, .body = "not found"};
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
    if (ascii_lower(name) == "content-type") has_type = true;
  }
  if (!has_type && !response.omit_content_type) out += "Content-Type: text/plain; charset=utf-8\r\n";
  // The length is that of the whole body, also for HEAD and for a cut answer.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.method == "HEAD") {
    conn.send_all(out);
  } else if (response.cut_after) {
    // Body "abcdef" cut after 3 sends "abc" under a length of 6. A cut beyond the end sends the
    // whole body.
    out += std::string_view(response.body).substr(0, *response.cut_after);
    conn.send_all(out);
  } else if (response.chunk == 0) {
    out += response.body;
    conn.send_all(out);
  } else {
    // The head goes out at once, ahead of the slow body. Ten bytes in chunks of 4 go as 4, 4 and
    // 2, with two pauses.
    if (!conn.send_all(out)) return;
    std::string_view body = response.body;
    while (!body.empty()) {
      const auto piece = body.substr(0, response.chunk);
      body.remove_prefix(piece.size());
      if (!conn.send_all(piece)) return;
      if (!body.empty()) std::this_thread::sleep_for(response.pause);
    }
  }
  // Sends TLS's closing notice, also after a cut body, so there the client has the short length to
  // go by.
  if (ssl) (void)SSL_shutdown(ssl.get());
}

} // namespace vornix::testing
