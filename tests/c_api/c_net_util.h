/* Loopback ports and identity keys for the C host tests that connect instances. */
#ifndef ZELTO_C_NET_UTIL_H
#define ZELTO_C_NET_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* A TCP port on loopback that was free a moment ago; 0 if none could be had. */
static inline int free_port(void) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int s = socket(AF_INET, SOCK_STREAM, 0), port = 0;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && bind(s, (struct sockaddr *)&a, sizeof a) == 0 && getsockname(s, (struct sockaddr *)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

/* A fresh P-256 key in PKCS#8 PEM, its line ends written as the two characters \\n so that it
 * sits in a Python literal. */
static inline char *make_key(void) {
  static char key[1024];
  char pem[512];
  FILE *p = popen("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null", "r");
  size_t n, i, o = 0;
  if (p == NULL) return NULL;
  n = fread(pem, 1, sizeof pem - 1, p);
  if (pclose(p) != 0 || n < 100) return NULL;
  for (i = 0; i < n && o + 3 < sizeof key; i++) {
    if (pem[i] == '\n') {
      key[o++] = '\\';
      key[o++] = 'n';
    } else {
      key[o++] = pem[i];
    }
  }
  key[o] = '\0';
  return key;
}

#endif
