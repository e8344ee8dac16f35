/* least-work.c: the least a WebSocket target can do under the fan-out driver.
 *
 * It measures the driver, not a server: whatever this program scores is the
 * best any target can score in the same run, because it does next to nothing
 * between the answer's last byte and the clients' frames.
 *
 *   - one thread, one epoll loop, every socket with TCP_NODELAY;
 *   - GET /client answers 200; any request with Sec-WebSocket-Key is upgraded;
 *     a client frame containing "wait-event" registers its connection;
 *   - keeps one long poll open on $BRIMLET_EVENTS_API_URL (plain http, numeric
 *     IPv4 host) and, the moment an answer's body is complete, writes one frame
 *     per "tokens" value to every registered connection, before reading the
 *     next URL out of the body; nothing is decoded, logged or copied;
 *   - waits LEAST_WORK_PAUSE_MS (default 500, the server's pause between
 *     polls) before the next poll.
 *
 * The reaction table is the bench fixture's tip rules (10, 25, ... 1000 tokens
 * to 5, 10, ... 60 seconds), so the driver's byte-for-byte check passes.
 *
 *   least-work -port N [-assets DIR]   (cc -O2 least-work.c -lcrypto)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#define MAXFD 65536
#define INBUF 4096

static const int kTokens[9] = {10, 25, 50, 100, 200, 300, 500, 750, 1000};
static const int kSeconds[9] = {5, 10, 15, 20, 25, 30, 40, 50, 60};

struct conn {
  int upgraded;
  int len;
  char buf[INBUF + 1];
};
static struct conn *conns[MAXFD];
static int waiting[MAXFD], nwaiting;
static int ep, api, timer;
static long pause_ns = 500000000L;
static char next_path[2048] = "/events/u/t/?timeout=10";
static char answer[1 << 16];
static int answer_len;

static void die(const char *what) { perror(what); exit(1); }

static void watch(int fd) {
  struct epoll_event e = {.events = EPOLLIN, .data.fd = fd};
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) < 0) die("epoll_ctl");
}

static void send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

static void poll_events(void) {
  char req[2200];
  int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", next_path);
  send_all(api, req, (size_t)n);
}

static void react(int tokens) {
  for (int m = 0; m < 9; m++) {
    if (kTokens[m] != tokens) continue;
    char frame[128];
    int n = snprintf(frame + 2, sizeof frame - 2, "{\"level\":\"%d\",\"reactionTime\":%d,\"amount\":%d,\"message\":\"\"}\n",
                     m + 1, kSeconds[m], tokens);
    frame[0] = (char)0x81;
    frame[1] = (char)n;
    for (int i = 0; i < nwaiting; i++) send(waiting[i], frame, (size_t)n + 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
}

static void on_answer_bytes(void) {
  ssize_t r = recv(api, answer + answer_len, sizeof answer - 1 - (size_t)answer_len, 0);
  if (r <= 0) { fprintf(stderr, "least-work: events API closed the connection\n"); exit(1); }
  answer_len += (int)r;
  answer[answer_len] = 0;
  char *head_end = strstr(answer, "\r\n\r\n");
  char *cl = strcasestr(answer, "\ncontent-length:");
  if (!head_end || !cl) return;
  char *body = head_end + 4;
  if (answer + answer_len - body < atoi(cl + 16)) return;

  for (char *p = body; (p = strstr(p, "\"tokens\":")); p += 9) react(atoi(p + 9));

  char *u = strstr(body, "\"nextUrl\":\"");
  if (u) {
    char *end = strchr(u + 11, '"');
    char *path = strstr(u + 11, "/events/");
    if (end && path && path < end && (size_t)(end - path) < sizeof next_path) {
      memcpy(next_path, path, (size_t)(end - path));
      next_path[end - path] = 0;
    }
  }
  answer_len = 0;
  struct itimerspec t = {.it_value = {pause_ns / 1000000000L, pause_ns % 1000000000L}};
  if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1;
  timerfd_settime(timer, 0, &t, NULL);
}

static void drop(int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  for (int i = 0; i < nwaiting; i++)
    if (waiting[i] == fd) { waiting[i] = waiting[--nwaiting]; break; }
  free(conns[fd]);
  conns[fd] = NULL;
  close(fd);
}

static void upgrade(int fd, struct conn *c, char *head_end) {
  char *k = strcasestr(c->buf, "\nsec-websocket-key:");
  if (!k) {
    static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    send_all(fd, ok, sizeof ok - 1);
    drop(fd);
    return;
  }
  k += 19;
  while (*k == ' ') k++;
  char key[128];
  size_t kl = strcspn(k, "\r\n");
  if (kl > 64) { drop(fd); return; }
  memcpy(key, k, kl);
  strcpy(key + kl, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char *)key, strlen(key), digest);
  char accept[64];
  EVP_EncodeBlock((unsigned char *)accept, digest, SHA_DIGEST_LENGTH);
  char resp[256];
  int n = snprintf(resp, sizeof resp,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\n\r\n", accept);
  send_all(fd, resp, (size_t)n);
  c->upgraded = 1;
  int rest = c->len - (int)(head_end + 4 - c->buf);
  memmove(c->buf, head_end + 4, (size_t)rest);
  c->len = rest;
}

static void on_client_bytes(int fd) {
  struct conn *c = conns[fd];
  ssize_t r = recv(fd, c->buf + c->len, INBUF - (size_t)c->len, 0);
  if (r <= 0) { drop(fd); return; }
  c->len += (int)r;
  c->buf[c->len] = 0;
  if (!c->upgraded) {
    char *head_end = strstr(c->buf, "\r\n\r\n");
    if (!head_end) { if (c->len == INBUF) drop(fd); return; }
    upgrade(fd, c, head_end);
    if (!conns[fd]) return;
  }
  /* masked client frames of up to 125 bytes */
  while (c->len >= 6) {
    unsigned char *b = (unsigned char *)c->buf;
    int n = b[1] & 0x7f;
    if (n > 125 || !(b[1] & 0x80)) { drop(fd); return; }
    if (c->len < 6 + n) break;
    char text[126];
    for (int i = 0; i < n; i++) text[i] = (char)(b[6 + i] ^ b[2 + (i & 3)]);
    text[n] = 0;
    if ((b[0] & 0x0f) == 8) { drop(fd); return; }
    if ((b[0] & 0x0f) == 1 && strstr(text, "wait-event")) waiting[nwaiting++] = fd;
    c->len -= 6 + n;
    memmove(c->buf, c->buf + 6 + n, (size_t)c->len);
  }
}

int main(int argc, char **argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i++)
    if (!strcmp(argv[i], "-port")) port = atoi(argv[i + 1]);
  const char *url = getenv("BRIMLET_EVENTS_API_URL");
  if (!port || !url || strncmp(url, "http://", 7)) {
    fprintf(stderr, "usage: BRIMLET_EVENTS_API_URL=http://IP:PORT least-work -port N\n");
    return 2;
  }
  if (getenv("LEAST_WORK_PAUSE_MS")) pause_ns = atol(getenv("LEAST_WORK_PAUSE_MS")) * 1000000L;
  char host[64] = {0};
  const char *colon = strchr(url + 7, ':');
  if (!colon || (size_t)(colon - url - 7) >= sizeof host) { fprintf(stderr, "least-work: no port in %s\n", url); return 2; }
  memcpy(host, url + 7, (size_t)(colon - url - 7));

  int one = 1;
  ep = epoll_create1(0);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&a, sizeof a) < 0 || listen(ls, 4096) < 0) die("listen");
  watch(ls);

  struct sockaddr_in api_addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &api_addr.sin_addr) != 1) { fprintf(stderr, "least-work: %s is no IPv4 address\n", host); return 2; }
  api = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(api, (struct sockaddr *)&api_addr, sizeof api_addr) < 0) die("connect to the events API");
  setsockopt(api, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  watch(api);
  timer = timerfd_create(CLOCK_MONOTONIC, 0);
  watch(timer);
  poll_events();

  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, 0)) >= 0) {
          if (c >= MAXFD) { close(c); continue; }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns[c] = calloc(1, sizeof(struct conn));
          watch(c);
        }
      } else if (fd == api) {
        on_answer_bytes();
      } else if (fd == timer) {
        unsigned long long ticks;
        if (read(timer, &ticks, sizeof ticks) > 0) poll_events();
      } else if (conns[fd]) {
        on_client_bytes(fd);
      }
    }
  }
}
