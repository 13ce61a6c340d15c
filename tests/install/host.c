/*
 * A minimal host, built out of tree against the installed headers: loads the
 * installed plug-in from the folder given on the command line (or the one the
 * build found, PLEXOR_INSTALLED_PLUGIN_DIR), sends one
 * message, finalizes and unloads. Exit status 0 when every step answered as
 * expected.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <plexor/plexor.h>
#include <plexor/version.h>

typedef int32_t (*InitializeFn)(const char *, InitializationStructure *);
typedef const char *(*ProcessMessageFn)(MessageStruct *, char **);
typedef int32_t (*FinalizeFn)(void);

static int sends;

/* Returning NULL means no reply, so there is nothing to release and the release pointer is left as
   it came. */
static const char *hostSend(MessageStruct *msg, ReplyReleaseFn *release) {
    (void)msg;
    (void)release;
    ++sends;
    return NULL;
}

int main(int argc, char **argv) {
    char path[4096];
    void *plugin;
    /* The three pointers are filled through a void ** below because ISO C defines no conversion
       from the void * of dlsym to a function pointer. */
    InitializeFn init;
    ProcessMessageFn process;
    FinalizeFn finish;
    InitializationStructure table;
    MessageStruct msg;
    const char *answer;
    char *out = NULL;

    const char *folder = argc == 2 ? argv[1] : NULL;
#ifdef PLEXOR_INSTALLED_PLUGIN_DIR
    if (!folder) folder = PLEXOR_INSTALLED_PLUGIN_DIR;
#endif
    /* The argument count is tested again because the built-in folder would otherwise hide surplus
       arguments. */
    if (!folder || argc > 2) {
        fprintf(stderr, "usage: %s PLUGIN-FOLDER\n", argv[0]);
        return 2;
    }
    snprintf(path, sizeof path, "%s/libplexor.so", folder);
    /* RTLD_NOW resolves the plug-in's functions at load, so a missing dependency shows up here and
       not in a later call. */
    plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void **)(&init) = dlsym(plugin, "initialize");
    *(void **)(&process) = dlsym(plugin, "processMessage");
    *(void **)(&finish) = dlsym(plugin, "finalize");
    if (!init || !process || !finish) {
        fprintf(stderr, "missing export\n");
        return 1;
    }

    /* Zeroing leaves the remaining entries of the table null; this host offers sending only. */
    memset(&table, 0, sizeof table);
    table.sendMessageFn = hostSend;
    if (init("<CommandLineArguments ApplicationID=\"install.test\" IsServiceInstance=\"true\"/>",
             &table) != 0) {
        fprintf(stderr, "initialize failed\n");
        return 1;
    }

    /* Texts without a value are set to "" after the zeroing, so the fields assigned here are not
       null. */
    memset(&msg, 0, sizeof msg);
    msg.recordVersion = 2;
    msg.targetType = "Applet";
    msg.targetID = "";
    msg.targetVersion = "";
    msg.targetInstanceID = "";
    msg.sourceID = "install.host";
    msg.sourceVersion = "1";
    msg.sourceInstanceID = "host-1";
    msg.message = "install.ping";
    msg.xmlData = "";
    msg.requestID = "";
    answer = process(&msg, &out);
    /* The answer is printed while the plug-in is loaded, since its text may lie in the plug-in's
       memory. After dlclose the pointer is only compared with NULL. */
    printf("plexor %s: install.ping answered \"%s\"\n", PLEXOR_VERSION, answer ? answer : "(null)");

    /* finalize has to come before dlclose, which may unmap the code it runs. */
    if (finish() != 0) {
        fprintf(stderr, "finalize failed\n");
        return 1;
    }
    dlclose(plugin);
    return answer != NULL ? 0 : 1;
}
