/* The floor for the program at rest and its first paint: one GTK 3 window
 * with one WebKitGTK 4.1 view, the size of the program's main window,
 * showing the page named on the command line and nothing else.
 *
 *   bare_window <page URI>
 */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* src/app/setup.h: main_size. */
enum { main_width = 1280, main_height = 800 };

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: bare_window <page URI>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "My Corvane");
    gtk_window_set_default_size(GTK_WINDOW(window), main_width, main_height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
