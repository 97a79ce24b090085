/* An accessibility client that reads the applications as a screen reader does: on each event, the
 * object's name, role, states, interfaces, extents, actions and text, its parent and children;
 * on a window's event, the whole application's tree. It prints "ready" once it listens, "heard"
 * at the application's first event, and "read <event>" after reading the tree for a window's
 * event. Usage: at_reader PID */

#include <stdio.h>
#include <stdlib.h>

#include <atspi/atspi.h>

/* The application read: the process whose id is the first argument. Another's objects, a web
 * process's among them, are not read into. */
static guint reading = 0;

static gboolean ours(AtspiAccessible* node) {
    return atspi_accessible_get_process_id(node, NULL) == reading;
}

static void read_node(AtspiAccessible* node, int depth) {
    if (!node || depth > 13 || !ours(node)) return;
    g_free(atspi_accessible_get_name(node, NULL));
    g_free(atspi_accessible_get_description(node, NULL));
    /* The page's own tree is the web engine's, read from its web process: the application's
     * widgets are what is read here. */
    if (atspi_accessible_get_role(node, NULL) == ATSPI_ROLE_DOCUMENT_WEB) return;
    atspi_accessible_get_index_in_parent(node, NULL);
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (states) g_object_unref(states);
    GArray* interfaces = atspi_accessible_get_interfaces(node);
    if (interfaces) g_array_free(interfaces, TRUE);
    AtspiComponent* component = atspi_accessible_get_component_iface(node);
    if (component) {
        g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, NULL));
        g_object_unref(component);
    }
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (action) {
        gint n = atspi_action_get_n_actions(action, NULL);
        for (gint i = 0; i < n; i++) g_free(atspi_action_get_action_name(action, i, NULL));
        g_object_unref(action);
    }
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (text) {
        g_free(atspi_text_get_text(text, 0, 200, NULL));
        g_object_unref(text);
    }
    GHashTable* attributes = atspi_accessible_get_attributes(node, NULL);
    if (attributes) g_hash_table_unref(attributes);
    AtspiAccessible* parent = atspi_accessible_get_parent(node, NULL);
    if (parent) {
        if (depth == 12) read_node(parent, 13);
        g_object_unref(parent);
    }
    if (depth >= 12) return;
    gint count = atspi_accessible_get_child_count(node, NULL);
    for (gint i = 0; i < count && i < 100; i++) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
        if (child) {
            read_node(child, depth + 1);
            g_object_unref(child);
        }
    }
}

static gboolean heard = FALSE;

static void on_event(AtspiEvent* event, void* data) {
    (void)data;
    if (!ours(event->source)) return;
    /* The application's bridge learns of a new listener some time after it registers, and sends
     * it nothing before: its first event says that it has. */
    if (!heard) {
        heard = TRUE;
        printf("heard\n");
        fflush(stdout);
    }
    /* The object itself and its parent, without their children. */
    read_node(event->source, 12);

    if (!g_str_has_prefix(event->type, "window:")) return;
    AtspiAccessible* app = atspi_accessible_get_application(event->source, NULL);
    if (app) {
        read_node(app, 0);
        g_object_unref(app);
    }
    printf("read %s\n", event->type);
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 2 || atspi_init() > 1) return 1;
    /* A web process in its sandbox may never answer what the library asks a new application as
     * its events come: each call gives up after a moment, with no longer grace for new ones, so
     * that the reader goes on reading the application. */
    atspi_set_timeout(500, 0);
    reading = (guint)strtoul(argv[1], NULL, 10);
    AtspiEventListener* listener = atspi_event_listener_new(on_event, NULL, NULL);
    const char* kinds[] = {"object:", "window:", "focus:"};
    for (size_t i = 0; i < sizeof kinds / sizeof *kinds; i++)
        if (!atspi_event_listener_register(listener, kinds[i], NULL)) return 1;
    printf("ready\n");
    fflush(stdout);
    atspi_event_main();
    return 0;
}
