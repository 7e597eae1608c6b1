/* e2e_bare_client: the physical floor of the gateway's work, for the end-to-end benchmark.
 *
 * usage: e2e_bare_client POP_PORT SOAP_PORT SMTP_PORT SHAPE [--legs] < ACCOUNTS
 *   ACCOUNTS: one "mailbox:password" a line (on standard input, never in the process listing).
 *   SHAPE: "per-reply"   one SMTP conversation per reply (the gateway's shape),
 *          "per-mailbox" one SMTP conversation for all of a mailbox's replies, or
 *          "overlap"     as per-mailbox, but the legs overlap: the mailbox's thread makes the
 *                        HTTP calls one after the other and hands each answer through a small
 *                        queue to a second thread, which sends the replies in the same order
 *                        over the mailbox's one SMTP conversation. Replies keep their order,
 *                        and the SOAP service still has one request of the mailbox at a time.
 *   --legs: also prints "LEGS <requests> <soap seconds> <smtp seconds> <phase seconds>": the
 *           time spent in each leg summed over every request (the SMTP leg of a reply is its
 *           MAIL FROM to the answer to its data, with the conversation's greeting, HELO and
 *           QUIT), and the time from the end of each mailbox's POP3 conversation to its last
 *           reply taken, summed over the mailboxes.
 *
 * It does the three legs and nothing else: no spool, no fsync, no MIME work. Each mailbox runs
 * on a thread of its own, as the gateway's sessions run side by side: POP3 USER, PASS, STAT,
 * then RETR and DELE of every message, QUIT; then for each message in turn an HTTP/1.1 POST of
 * its body (the text after the blank line, as it is) on a new connection, and an SMTP
 * MAIL FROM, RCPT TO and DATA of a fixed short reply carrying the answer. Every server is on
 * 127.0.0.1. Prints "SENT <n> <seconds>" at the end: the replies the SMTP server took and the
 * time from the first POP3 connection to the last reply taken, on the monotonic clock. Any
 * protocol error ends the program with status 1 and a line that names the step.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxMailboxes = 1024 };

static int pop_port, soap_port, smtp_port;
static int per_mailbox, overlap;

struct Buffer {
  char* data;
  size_t length, capacity;
};

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("e2e_bare_client: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static void Append(struct Buffer* b, const char* data, size_t length) {
  if (b->length + length + 1 > b->capacity) {
    b->capacity = (b->length + length + 1) * 2;
    b->data = realloc(b->data, b->capacity);
    if (!b->data) Fail("out of memory");
  }
  memcpy(b->data + b->length, data, length);
  b->length += length;
  b->data[b->length] = '\0';
}

/* A connection with its own read buffer: lines and counted bytes are read from it. */
struct Connection {
  int fd;
  char in[65536];
  size_t start, end;
};

static void Connect(struct Connection* c, int port) {
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0 || connect(c->fd, (struct sockaddr*)&address, sizeof address) != 0) {
    Fail("cannot connect to port %d", port);
  }
  const int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->start = c->end = 0;
}

static void Close(struct Connection* c) { close(c->fd); }

static void SendAll(struct Connection* c, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) Fail("send failed");
    data += n;
    length -= (size_t)n;
  }
}

static void Send(struct Connection* c, const char* text) { SendAll(c, text, strlen(text)); }

static int Fill(struct Connection* c) {
  if (c->start == c->end) c->start = c->end = 0;
  if (c->end == sizeof c->in) {
    memmove(c->in, c->in + c->start, c->end - c->start);
    c->end -= c->start;
    c->start = 0;
  }
  const ssize_t n = recv(c->fd, c->in + c->end, sizeof c->in - c->end, 0);
  if (n <= 0) return 0;
  c->end += (size_t)n;
  return 1;
}

/* One line without its CR LF into *line (cleared first). 0: the peer closed. */
static int ReadLine(struct Connection* c, struct Buffer* line) {
  line->length = 0;
  Append(line, "", 0);
  for (;;) {
    char* lf = memchr(c->in + c->start, '\n', c->end - c->start);
    if (lf) {
      size_t length = (size_t)(lf - (c->in + c->start));
      Append(line, c->in + c->start, length);
      c->start += length + 1;
      if (line->length > 0 && line->data[line->length - 1] == '\r') line->data[--line->length] = 0;
      return 1;
    }
    Append(line, c->in + c->start, c->end - c->start);
    c->start = c->end;
    if (!Fill(c)) return 0;
  }
}

static void Expect(struct Connection* c, struct Buffer* line, const char* prefix, const char* step) {
  /* SMTP replies may run over several lines ("250-..."); the last has a space after the code. */
  do {
    if (!ReadLine(c, line)) Fail("%s: the server closed", step);
    if (strncmp(line->data, prefix, strlen(prefix)) != 0) Fail("%s: %s", step, line->data);
  } while (line->length > 3 && line->data[3] == '-');
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A mailbox's answers on their way from its SOAP thread to its SMTP thread, in order. */
enum { kQueueDepth = 8 };
struct AnswerQueue {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  struct Buffer slots[kQueueDepth];
  long head, tail; /* slots taken out, slots put in */
  int finished;
};

struct Mailbox {
  char user[256];
  char password[256];
  pthread_t thread;
  long sent;
  double soap_seconds, smtp_seconds, legs_seconds;
  struct AnswerQueue queue;
};

static void SmtpOpen(struct Connection* smtp, struct Buffer* line) {
  Connect(smtp, smtp_port);
  Expect(smtp, line, "220", "SMTP greeting");
  Send(smtp, "HELO gateway.example\r\n");
  Expect(smtp, line, "250", "HELO");
}

static void SmtpClose(struct Connection* smtp, struct Buffer* line) {
  Send(smtp, "QUIT\r\n");
  Expect(smtp, line, "221", "QUIT");
  Close(smtp);
}

/* The HTTP POST of one request's body on a new connection; its answer's body into *answer. */
static void SoapCall(const char* body, size_t body_length, struct Buffer* answer,
                     struct Buffer* command, struct Buffer* line) {
  struct Connection http;
  char text[1024];
  Connect(&http, soap_port);
  command->length = 0;
  snprintf(text, sizeof text,
           "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; "
           "charset=\"utf-8\"\r\nSOAPAction: \"\"\r\nContent-Length: %zu\r\n"
           "Connection: close\r\n\r\n",
           soap_port, body_length);
  Append(command, text, strlen(text));
  Append(command, body, body_length);
  SendAll(&http, command->data, command->length);
  Expect(&http, line, "HTTP/1.", "HTTP status");
  long content_length = -1;
  for (;;) {
    if (!ReadLine(&http, line)) Fail("HTTP head: the server closed");
    if (line->length == 0) break;
    if (strncasecmp(line->data, "Content-Length:", 15) == 0) {
      content_length = strtol(line->data + 15, NULL, 10);
    }
  }
  if (content_length < 0) Fail("HTTP: no Content-Length");
  answer->length = 0;
  while ((long)answer->length < content_length) {
    if (http.start == http.end && !Fill(&http)) Fail("HTTP body: the server closed");
    size_t take = http.end - http.start;
    if ((long)take > content_length - (long)answer->length) {
      take = (size_t)(content_length - (long)answer->length);
    }
    Append(answer, http.in + http.start, take);
    http.start += take;
  }
  Close(&http);
}

/* One mail transaction on an open SMTP conversation: reply n carrying the answer. */
static void SmtpSend(struct Connection* smtp, long n, const struct Buffer* answer,
                     struct Buffer* command, struct Buffer* line) {
  char text[1024];
  Send(smtp, "MAIL FROM:<soap@gateway.example>\r\n");
  Expect(smtp, line, "250", "MAIL FROM");
  Send(smtp, "RCPT TO:<client@client.example>\r\n");
  Expect(smtp, line, "250", "RCPT TO");
  Send(smtp, "DATA\r\n");
  Expect(smtp, line, "354", "DATA");
  command->length = 0;
  snprintf(text, sizeof text,
           "To: <client@client.example>\r\nFrom: <soap@gateway.example>\r\n"
           "Subject: reply %ld\r\n\r\n",
           n);
  Append(command, text, strlen(text));
  Append(command, answer->data, answer->length);
  Append(command, "\r\n.\r\n", 5);
  SendAll(smtp, command->data, command->length);
  Expect(smtp, line, "250", "end of data");
}

/* The overlap's second thread: takes the answers in order and sends each as a reply over the
 * mailbox's one SMTP conversation, opened at the first answer. */
static void* RunSender(void* argument) {
  struct Mailbox* box = argument;
  struct AnswerQueue* q = &box->queue;
  struct Buffer line = {0}, command = {0}, answer = {0};
  struct Connection smtp;
  int open = 0;
  for (long n = 0;; ++n) {
    pthread_mutex_lock(&q->lock);
    while (q->head == q->tail && !q->finished) pthread_cond_wait(&q->changed, &q->lock);
    if (q->head == q->tail) {
      pthread_mutex_unlock(&q->lock);
      break;
    }
    /* Swap the slot's buffer for ours: the answer leaves the queue without a copy. */
    struct Buffer* slot = &q->slots[q->head % kQueueDepth];
    const struct Buffer taken = *slot;
    *slot = answer;
    answer = taken;
    ++q->head;
    pthread_cond_broadcast(&q->changed);
    pthread_mutex_unlock(&q->lock);

    const double started = Now();
    if (!open) {
      SmtpOpen(&smtp, &line);
      open = 1;
    }
    SmtpSend(&smtp, n, &answer, &command, &line);
    box->smtp_seconds += Now() - started;
    ++box->sent;
  }
  if (open) {
    const double started = Now();
    SmtpClose(&smtp, &line);
    box->smtp_seconds += Now() - started;
  }
  free(line.data);
  free(command.data);
  free(answer.data);
  return NULL;
}

static void* RunMailbox(void* argument) {
  struct Mailbox* box = argument;
  struct Buffer line = {0}, command = {0}, messages = {0}, answer = {0};
  struct Connection pop, smtp;
  char text[1024];

  Connect(&pop, pop_port);
  Expect(&pop, &line, "+OK", "POP3 greeting");
  snprintf(text, sizeof text, "USER %s\r\n", box->user);
  Send(&pop, text);
  Expect(&pop, &line, "+OK", "USER");
  snprintf(text, sizeof text, "PASS %s\r\n", box->password);
  Send(&pop, text);
  Expect(&pop, &line, "+OK", "PASS");
  Send(&pop, "STAT\r\n");
  Expect(&pop, &line, "+OK", "STAT");
  const long count = strtol(line.data + 4, NULL, 10);
  /* The messages one after the other in one buffer, each ended by a NUL. */
  for (long n = 1; n <= count; ++n) {
    snprintf(text, sizeof text, "RETR %ld\r\n", n);
    Send(&pop, text);
    Expect(&pop, &line, "+OK", "RETR");
    for (;;) {
      if (!ReadLine(&pop, &line)) Fail("RETR: the server closed");
      if (strcmp(line.data, ".") == 0) break;
      const char* from = line.data[0] == '.' ? line.data + 1 : line.data;
      Append(&messages, from, strlen(from));
      Append(&messages, "\r\n", 2);
    }
    Append(&messages, "", 1);
    snprintf(text, sizeof text, "DELE %ld\r\n", n);
    Send(&pop, text);
    Expect(&pop, &line, "+OK", "DELE");
  }
  Send(&pop, "QUIT\r\n");
  Expect(&pop, &line, "+OK", "POP3 QUIT");
  Close(&pop);

  const double legs_started = Now();
  struct AnswerQueue* q = &box->queue;
  pthread_t sender;
  if (overlap) {
    pthread_mutex_init(&q->lock, NULL);
    pthread_cond_init(&q->changed, NULL);
    if (pthread_create(&sender, NULL, RunSender, box) != 0) Fail("no thread");
  }
  double started = Now();
  if (per_mailbox && count > 0) SmtpOpen(&smtp, &line);
  box->smtp_seconds += Now() - started;
  size_t offset = 0;
  for (long n = 0; n < count; ++n) {
    const char* message = messages.data + offset;
    const size_t length = strlen(message);
    offset += length + 1;
    const char* body = strstr(message, "\r\n\r\n");
    body = body ? body + 4 : message + length;
    const size_t body_length = (size_t)(message + length - body);

    started = Now();
    SoapCall(body, body_length, &answer, &command, &line);
    box->soap_seconds += Now() - started;

    if (overlap) {
      pthread_mutex_lock(&q->lock);
      while (q->tail - q->head == kQueueDepth) pthread_cond_wait(&q->changed, &q->lock);
      struct Buffer* slot = &q->slots[q->tail % kQueueDepth];
      const struct Buffer given = *slot;
      *slot = answer;
      answer = given;
      ++q->tail;
      pthread_cond_broadcast(&q->changed);
      pthread_mutex_unlock(&q->lock);
      continue;
    }
    started = Now();
    if (!per_mailbox) SmtpOpen(&smtp, &line);
    SmtpSend(&smtp, n, &answer, &command, &line);
    ++box->sent;
    if (!per_mailbox) SmtpClose(&smtp, &line);
    box->smtp_seconds += Now() - started;
  }
  started = Now();
  if (per_mailbox && count > 0) SmtpClose(&smtp, &line);
  box->smtp_seconds += Now() - started;
  if (overlap) {
    pthread_mutex_lock(&q->lock);
    q->finished = 1;
    pthread_cond_broadcast(&q->changed);
    pthread_mutex_unlock(&q->lock);
    pthread_join(sender, NULL);
    for (int i = 0; i < kQueueDepth; ++i) free(q->slots[i].data);
  }
  box->legs_seconds = Now() - legs_started;
  free(line.data);
  free(command.data);
  free(messages.data);
  free(answer.data);
  return NULL;
}

int main(int argc, char** argv) {
  const int shape_known = argc >= 5 && (strcmp(argv[4], "per-reply") == 0 ||
                                        strcmp(argv[4], "per-mailbox") == 0 ||
                                        strcmp(argv[4], "overlap") == 0);
  const int legs = argc == 6 && strcmp(argv[5], "--legs") == 0;
  if (!shape_known || (argc != 5 && !legs)) {
    fputs("usage: e2e_bare_client POP_PORT SOAP_PORT SMTP_PORT per-reply|per-mailbox|overlap "
          "[--legs] < ACCOUNTS\n",
          stderr);
    return 2;
  }
  pop_port = atoi(argv[1]);
  soap_port = atoi(argv[2]);
  smtp_port = atoi(argv[3]);
  overlap = strcmp(argv[4], "overlap") == 0;
  per_mailbox = strcmp(argv[4], "per-mailbox") == 0;

  static struct Mailbox boxes[kMaxMailboxes];
  int count = 0;
  char account[600];
  while (count < kMaxMailboxes && fgets(account, sizeof account, stdin)) {
    account[strcspn(account, "\r\n")] = 0;
    char* colon = strchr(account, ':');
    if (!colon || colon - account >= 256 || strlen(colon + 1) >= 256) continue;
    *colon = 0;
    memcpy(boxes[count].user, account, (size_t)(colon - account) + 1);
    memcpy(boxes[count].password, colon + 1, strlen(colon + 1) + 1);
    ++count;
  }
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    if (pthread_create(&boxes[i].thread, NULL, RunMailbox, &boxes[i]) != 0) Fail("no thread");
  }
  long sent = 0;
  double soap_seconds = 0, smtp_seconds = 0, legs_seconds = 0;
  for (int i = 0; i < count; ++i) {
    pthread_join(boxes[i].thread, NULL);
    sent += boxes[i].sent;
    soap_seconds += boxes[i].soap_seconds;
    smtp_seconds += boxes[i].smtp_seconds;
    legs_seconds += boxes[i].legs_seconds;
  }
  printf("SENT %ld %.6f\n", sent, Now() - start);
  if (legs) printf("LEGS %ld %.6f %.6f %.6f\n", sent, soap_seconds, smtp_seconds, legs_seconds);
  return 0;
}
