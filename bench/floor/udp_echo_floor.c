/* The least a UDP echo server can do: take a datagram on 127.0.0.1:<port>,
   send it back to its sender. The floor of control_port_bench. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  at.sin_port = htons((unsigned short)(argc > 1 ? atoi(argv[1]) : 0));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&at, sizeof at) != 0) return 1;
  static char buffer[65536];
  for (;;) {
    struct sockaddr_storage from;
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, (struct sockaddr*)&from, &length);
    if (n >= 0) sendto(fd, buffer, (size_t)n, 0, (struct sockaddr*)&from, length);
  }
}
