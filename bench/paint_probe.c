/* Times a program from its exec to the first frame that shows its page:
 * starts the command as the leader of its own process group, polls the
 * screen of $DISPLAY every millisecond until every condition holds, prints
 * the milliseconds taken and the command's pid, then ends the group
 * (SIGTERM, SIGKILL after 10 s) unless --keep is given.
 *
 *   paint_probe [--keep] <timeout seconds> <condition>... -- <command> [args]
 *
 * A condition is "at:rrggbb:x,y" (the pixel there shows the colour) or
 * "in:rrggbb:x,y,w,h" (some pixel of the rectangle shows it: a glyph's
 * full-coverage pixels have the text's own colour).
 *
 * Prints "painted <ms> pid <pid> exec <ms>" and exits 0, or "timeout pid
 * <pid>" and exits 1; the last figure is the wall-clock time of the fork in
 * milliseconds since the epoch, for placing the command's own time-stamped
 * lines on the same axis.
 */

#define _POSIX_C_SOURCE 200809L

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_conditions = 16 };

struct condition {
    unsigned long rgb;
    int x, y, width, height;  /* a point is a 1 by 1 rectangle */
};

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int parse_condition(const char* text, struct condition* out) {
    char kind[3] = {0};
    out->width = out->height = 1;
    if (sscanf(text, "%2[a-z]:%lx:", kind, &out->rgb) != 2) return 0;
    const char* place = strchr(strchr(text, ':') + 1, ':');
    if (place == NULL) return 0;
    ++place;
    if (strcmp(kind, "at") == 0) return sscanf(place, "%d,%d", &out->x, &out->y) == 2;
    if (strcmp(kind, "in") == 0)
        return sscanf(place, "%d,%d,%d,%d", &out->x, &out->y, &out->width, &out->height) == 4 && out->width > 0 &&
               out->height > 0;
    return 0;
}

static int holds(Display* display, Window root, const struct condition* c) {
    XImage* image = XGetImage(display, root, c->x, c->y, (unsigned)c->width, (unsigned)c->height, AllPlanes, ZPixmap);
    if (image == NULL) return 0;
    int found = 0;
    for (int y = 0; y < c->height && !found; ++y)
        for (int x = 0; x < c->width && !found; ++x) found = (XGetPixel(image, x, y) & 0xFFFFFFUL) == c->rgb;
    XDestroyImage(image);
    return found;
}

/* Ends the group: a program that ignores SIGTERM, or leaves helpers behind,
 * is killed, so the next round starts on an empty screen and bus. */
static void end_group(pid_t child) {
    kill(-child, SIGTERM);
    const double limit = now_ms() + 10e3;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (now_ms() > limit) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        const struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    kill(-child, SIGKILL);
}

int main(int argc, char** argv) {
    int at = 1;
    int keep = 0;
    if (at < argc && strcmp(argv[at], "--keep") == 0) {
        keep = 1;
        ++at;
    }
    if (argc - at < 4) {
        fprintf(stderr, "usage: paint_probe [--keep] <timeout seconds> <condition>... -- <command> [args]\n");
        return 2;
    }
    const double timeout_ms = atof(argv[at++]) * 1e3;
    struct condition conditions[max_conditions];
    int count = 0;
    while (at < argc && strcmp(argv[at], "--") != 0) {
        if (count == max_conditions || !parse_condition(argv[at], &conditions[count])) {
            fprintf(stderr, "paint_probe: bad condition %s\n", argv[at]);
            return 2;
        }
        ++count;
        ++at;
    }
    if (at >= argc - 1 || count == 0) {
        fprintf(stderr, "paint_probe: no condition or no command\n");
        return 2;
    }
    ++at;

    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "paint_probe: cannot open the display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);

    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const double start = now_ms();
    const pid_t child = fork();
    if (child < 0) {
        perror("paint_probe: fork");
        return 2;
    }
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[at], argv + at);
        fprintf(stderr, "paint_probe: cannot run %s: %s\n", argv[at], strerror(errno));
        _exit(127);
    }
    setpgid(child, child);

    int painted = 0;
    double took = 0;
    while (!painted) {
        int all = 1;
        for (int i = 0; i < count && all; ++i) all = holds(display, root, &conditions[i]);
        took = now_ms() - start;
        if (all) {
            painted = 1;
            break;
        }
        if (took > timeout_ms || waitpid(child, NULL, WNOHANG) == child) break;
        const struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    XCloseDisplay(display);
    if (painted)
        printf("painted %.1f pid %d exec %.1f\n", took, (int)child,
               (double)wall.tv_sec * 1e3 + (double)wall.tv_nsec / 1e6);
    else
        printf("timeout pid %d\n", (int)child);
    fflush(stdout);
    if (!keep) end_group(child);
    return painted ? 0 : 1;
}
