/* The measurement cycle with nothing in the way: no toolkit, no timers, no
   event loop, the wait spun out on the monotonic clock. bench.py runs it
   beside the program, on the same simulator, to show the best a program
   can do on that platform.

     reference ADDRESS WAIT_MS

   Sends "X" once, then forever: "XR", spins WAIT_MS, "C1", "T", and blocks
   until the counters reply (1026 bytes, 'C') and the timer reply (5 bytes,
   'T') are both in, in either order. Binds local UDP port 37829, as the
   program does, and takes datagrams from ADDRESS only. Each datagram must
   be one whole reply: the bench's simulator neither splits nor glues.
   Built with cc on Linux, and with x86_64-w64-mingw32-gcc ... -lws2_32. */
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
typedef SOCKET socket_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
typedef int socket_t;
#define INVALID_SOCKET (-1)
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { PORT = 37829, COUNTERS_SIZE = 1026, TIMER_SIZE = 5 };

/* The monotonic clock in its own ticks, and how many ticks make a second. */
#ifdef _WIN32
static int64_t ticks(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

static int64_t ticks_per_second(void)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}
#else
static int64_t ticks(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static int64_t ticks_per_second(void)
{
    return 1000000000;
}
#endif

static void fail(const char *what)
{
#ifdef _WIN32
    fprintf(stderr, "reference: %s failed (%d)\n", what, WSAGetLastError());
#else
    perror(what);
#endif
    exit(1);
}

static void send_text(socket_t s, const struct sockaddr_in *to, const char *text, int size)
{
    if (sendto(s, text, size, 0, (const struct sockaddr *)to, sizeof *to) != size)
        fail("sendto");
}

/* Blocks until one datagram from the instrument is in; returns its size
   and first byte through `first`. */
static int receive(socket_t s, const struct sockaddr_in *instrument, char *first)
{
    static char buffer[2048];
    for (;;) {
        struct sockaddr_in from;
#ifdef _WIN32
        int from_size = sizeof from;
#else
        socklen_t from_size = sizeof from;
#endif
        int size = recvfrom(s, buffer, sizeof buffer, 0, (struct sockaddr *)&from, &from_size);
#ifdef _WIN32
        // Winsock reports an ICMP "port unreachable" for an earlier send here.
        if (size < 0 && WSAGetLastError() == WSAECONNRESET)
            continue;
#endif
        if (size < 0)
            fail("recvfrom");
        if (size > 0 && from.sin_addr.s_addr == instrument->sin_addr.s_addr) {
            *first = buffer[0];
            return size;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: reference ADDRESS WAIT_MS\n");
        return 2;
    }
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        fail("WSAStartup");
    // The program's own priority: the highest an ordinary program may take.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
#endif
    struct sockaddr_in instrument = {0}, local = {0};
    instrument.sin_family = local.sin_family = AF_INET;
    instrument.sin_port = local.sin_port = htons(PORT);
    instrument.sin_addr.s_addr = inet_addr(argv[1]);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (instrument.sin_addr.s_addr == htonl(INADDR_NONE)) {
        fprintf(stderr, "reference: %s is not an IPv4 address\n", argv[1]);
        return 2;
    }
    const int64_t wait = atoll(argv[2]) * ticks_per_second() / 1000;

    socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        fail("socket");
    if (bind(s, (const struct sockaddr *)&local, sizeof local) != 0)
        fail("bind");

    send_text(s, &instrument, "X", 1);
    for (;;) {
        send_text(s, &instrument, "XR", 2);
        // The wait begins once "XR" is out, as in the program.
        const int64_t end = ticks() + wait;
        while (ticks() < end) {
        }
        send_text(s, &instrument, "C1", 2);
        send_text(s, &instrument, "T", 1);
        int counters = 0, timer = 0;
        while (!counters || !timer) {
            char first;
            const int size = receive(s, &instrument, &first);
            counters |= size == COUNTERS_SIZE && first == 'C';
            timer |= size == TIMER_SIZE && first == 'T';
        }
    }
}
