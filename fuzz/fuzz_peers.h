// In-process stand-ins for the peers of the compound requests: an SMTP sink and a SOAP peer,
// each a loopback listener on its own thread that answers one connection at a time. Mail and
// forward targets of the fuzz inputs are confined to them by the server's own target settings,
// so no input reaches the network.
#ifndef WEBSQL_FUZZ_FUZZ_PEERS_H_
#define WEBSQL_FUZZ_FUZZ_PEERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

class FuzzPeer {
 public:
  enum Kind { kSmtp, kSoap };

  // Listens on a free loopback port and serves on a detached thread for the process's life.
  explicit FuzzPeer(Kind kind) : kind_(kind) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) continue;
      timeval limit{2, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (kind_ == kSmtp) {
        Smtp(peer);
      } else {
        Soap(peer);
      }
      close(peer);
    }
  }

  static bool Send(int peer, const std::string& text) {
    return write(peer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Reads up to and including the next "\r\n" (or until the peer stops).
  static bool ReadLine(int peer, std::string* line) {
    line->clear();
    char c;
    while (read(peer, &c, 1) == 1) {
      line->push_back(c);
      if (line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0) return true;
      if (line->size() > 65536) return false;
    }
    return false;
  }

  static void Smtp(int peer) {
    std::string line;
    if (!Send(peer, "220 fuzz ESMTP\r\n")) return;
    bool data = false;
    while (ReadLine(peer, &line)) {
      if (data) {
        if (line == ".\r\n") {
          data = false;
          if (!Send(peer, "250 queued\r\n")) return;
        }
      } else if (strncasecmp(line.c_str(), "DATA", 4) == 0) {
        data = true;
        if (!Send(peer, "354 go on\r\n")) return;
      } else if (strncasecmp(line.c_str(), "QUIT", 4) == 0) {
        Send(peer, "221 bye\r\n");
        return;
      } else if (!Send(peer, "250 ok\r\n")) {
        return;
      }
    }
  }

  static void Soap(int peer) {
    std::string line;
    std::size_t length = 0;
    while (ReadLine(peer, &line) && line != "\r\n") {
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
    }
    std::string body(length < (1u << 24) ? length : 0, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
      ssize_t n = read(peer, body.data() + got, body.size() - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    static const std::string kReply =
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><RESULT><ROW><A>1</A></ROW></RESULT></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>";
    Send(peer,
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
         "Content-Length: " +
             std::to_string(kReply.size()) + "\r\n\r\n" + kReply);
  }

  Kind kind_;
  int listener_ = -1;
  int port_ = 0;
};

#endif  // WEBSQL_FUZZ_FUZZ_PEERS_H_
