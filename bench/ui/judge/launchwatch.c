// launchwatch: times a window program's start from outside it, as a user sees it on the X server.
//
//   launchwatch [--region X,Y,W,H] [--settle MS] [--timeout MS] [--poll MS] -- PROGRAM ARGS...
//
// The clock starts just before fork(). Printed on one line, in ms from then (-1 when not reached):
//   map     a top-level window of the child (its _NET_WM_PID) larger than 20x20 is mapped
//   paint   that window's pixels on screen are no longer all one colour (its first frame is there)
//   region  the window-relative rectangle X,Y,W,H is no longer all one colour (e.g. the QR picture)
// and the child's peak resident memory (VmHWM, kB) at each mark and --settle MS (1000) after the last,
// when the child is stopped with SIGTERM. The screen is read at every DAMAGE event that touches the
// area watched, and every --poll MS (20) in case an event was missed.
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    int x, y, w, h;
} Rect;

static Display* display;
static Window rootWindow;
static Atom pidAtom;

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long PeakKb(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    long kb = -1;
    while (fgets(line, sizeof line, file))
        if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
    fclose(file);
    return kb;
}

static long PidOf(Window window) {
    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &rest, &data) ==
            Success &&
        data && count == 1 && format == 32)
        pid = (long)*(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

// 1 when the screen's rectangle holds more than one colour, 0 when it is uniform, -1 when unreadable.
static int Varied(Rect r) {
    if (r.w <= 0 || r.h <= 0) return -1;
    XImage* image = XGetImage(display, rootWindow, r.x, r.y, (unsigned)r.w, (unsigned)r.h, AllPlanes, ZPixmap);
    if (!image) return -1;
    const unsigned long first = XGetPixel(image, 0, 0) & 0xFFFFFF;
    int varied = 0;
    for (int y = 0; y < r.h && !varied; ++y) {
        if (image->bits_per_pixel == 32) {
            const uint32_t* row = (const uint32_t*)(image->data + (size_t)y * image->bytes_per_line);
            for (int x = 0; x < r.w && !varied; ++x) varied = (row[x] & 0xFFFFFF) != first;
        } else {
            for (int x = 0; x < r.w && !varied; ++x) varied = (XGetPixel(image, x, y) & 0xFFFFFF) != first;
        }
    }
    XDestroyImage(image);
    return varied;
}

static int Overlap(Rect a, Rect b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

static int IgnoreXErrors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;  // a window may go away between an event and the request about it
}

static void ReadRect(const char* text, Rect* r) {
    if (sscanf(text, "%d,%d,%d,%d", &r->x, &r->y, &r->w, &r->h) != 4) {
        fprintf(stderr, "launchwatch: --region wants X,Y,W,H, not %s\n", text);
        exit(2);
    }
}

int main(int argc, char** argv) {
    Rect region = {0, 0, 0, 0};
    int useRegion = 0, settleMs = 1000, timeoutMs = 15000, pollMs = 20, i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--region") && i + 1 < argc)
            ReadRect(argv[++i], &region), useRegion = 1;
        else if (!strcmp(argv[i], "--settle") && i + 1 < argc)
            settleMs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--timeout") && i + 1 < argc)
            timeoutMs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--poll") && i + 1 < argc)
            pollMs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--")) {
            ++i;
            break;
        } else {
            fprintf(stderr, "launchwatch: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: launchwatch [--region X,Y,W,H] [--settle MS] -- PROGRAM ARGS...\n");
        return 2;
    }

    display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "launchwatch: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(IgnoreXErrors);
    rootWindow = DefaultRootWindow(display);
    pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    int damageEvent, damageError;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        fprintf(stderr, "launchwatch: no DAMAGE\n");
        return 2;
    }
    XSelectInput(display, rootWindow, SubstructureNotifyMask);
    XDamageCreate(display, rootWindow, XDamageReportRawRectangles);
    XSync(display, False);

    const double start = Now();
    const pid_t child = fork();
    if (child < 0) {
        perror("launchwatch: fork");
        return 2;
    }
    if (child == 0) {
        close(ConnectionNumber(display));
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execvp(argv[i], argv + i);
        _exit(127);
    }

    Window window = 0;
    Rect frame = {0, 0, 0, 0};
    double mapAt = -1, paintAt = -1, regionAt = -1, lastPoll = 0;
    long mapKb = -1, paintKb = -1, regionKb = -1, settledKb = -1;
    int status = 0, exited = 0;
    while (Now() - start < timeoutMs && !(mapAt >= 0 && paintAt >= 0 && (!useRegion || regionAt >= 0))) {
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = 1;
            break;
        }
        if (!XPending(display)) {
            struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 2);
        }
        int look = 0;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !window && PidOf(event.xmap.window) == child) {
                XWindowAttributes a;
                if (XGetWindowAttributes(display, event.xmap.window, &a) && a.width > 20 && a.height > 20) {
                    window = event.xmap.window;
                    frame = (Rect){a.x, a.y, a.width, a.height};
                    mapAt = Now() - start;
                    mapKb = PeakKb(child);
                    look = 1;
                }
            } else if (event.type == ConfigureNotify && window && event.xconfigure.window == window) {
                frame = (Rect){event.xconfigure.x, event.xconfigure.y, event.xconfigure.width, event.xconfigure.height};
                look = 1;
            } else if (event.type == damageEvent + XDamageNotify && window) {
                const XDamageNotifyEvent* d = (const XDamageNotifyEvent*)&event;
                look |= Overlap((Rect){d->area.x, d->area.y, d->area.width, d->area.height}, frame);
            }
        }
        if (window && Now() - lastPoll >= pollMs) lastPoll = Now(), look = 1;
        if (!look) continue;
        if (paintAt < 0 && Varied(frame) == 1) paintAt = Now() - start, paintKb = PeakKb(child);
        if (useRegion && regionAt < 0 &&
            Varied((Rect){frame.x + region.x, frame.y + region.y, region.w, region.h}) == 1)
            regionAt = Now() - start, regionKb = PeakKb(child);
    }
    if (!exited) {
        const double until = Now() + settleMs;
        while (Now() < until && !exited) {
            exited = waitpid(child, &status, WNOHANG) == child;
            struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 10);
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
            }
        }
        if (!exited) {
            settledKb = PeakKb(child);
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
        }
    }
    printf("LW map %.2f paint %.2f region %.2f hwm_map %ld hwm_paint %ld hwm_region %ld hwm_settled %ld\n", mapAt,
           paintAt, regionAt, mapKb, paintKb, regionKb, settledKb);
    return 0;
}
