#pragma once

// A blocking keep-alive HTTP/1.1 client for the backend benchmarks: enough for fixed GETs with
// Content-Length answers, and far cheaper per request than the clients it measures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class RawClient {
public:
    explicit RawClient(int port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _fd = -1;
    }
    ~RawClient() {
        if (_fd >= 0)
            close(_fd);
    }
    // Returns the status code, 0 on a broken connection.
    int get(const std::string &request) {
        if (_fd < 0 || write(_fd, request.data(), request.size()) != ssize_t(request.size()))
            return 0;
        std::string buffer;
        char chunk[16384];
        size_t headEnd = std::string::npos;
        size_t total = 0;
        while (true) {
            const ssize_t n = read(_fd, chunk, sizeof chunk);
            if (n <= 0)
                return 0;
            buffer.append(chunk, size_t(n));
            if (headEnd == std::string::npos) {
                headEnd = buffer.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    continue;
                const size_t at = buffer.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
                total = headEnd + 4 + length;
            }
            if (buffer.size() >= total)
                return std::stoi(buffer.substr(9, 3));
        }
    }

private:
    int _fd = -1;
};
