/*
 * Finds viewable top-level windows by title and asks one of them to close, over an X connection
 * that the constructor opens and the destructor closes. The ids the search returns are what the
 * close request takes.
 */
#include "x_client.h"

#include <stdexcept>

#include <X11/Xlib.h>

namespace corvane::test {

namespace {

// A window may vanish between listing and asking about it; Xlib's default
// handler would end the test process for that.
int ignore_error(::Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XClient::Impl {
    ::Display* display = nullptr;
};

XClient::XClient() : impl_{std::make_unique<Impl>()} {
    // Xlib keeps one handler per process, so this one stays in place after the client is gone.
    XSetErrorHandler(ignore_error);
    impl_->display = XOpenDisplay(nullptr);
    if (impl_->display == nullptr) throw std::runtime_error("no X display");
}

XClient::~XClient() { XCloseDisplay(impl_->display); }

std::vector<XClient::WindowId> XClient::windows_titled(std::string_view title) {
    ::Display* display = impl_->display;
    std::vector<WindowId> found;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) found.push_back(children[i]);
            // Xlib allocated the name, so it is freed whether or not it matched.
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

void XClient::request_close(WindowId window) {
    ::Display* display = impl_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Xlib buffers requests; without the flush the message could wait here until a later call.
    XFlush(display);
}

}  // namespace corvane::test
