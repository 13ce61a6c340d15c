/*
 * A host as a suite would write it, from <plexor/plexor.h> alone: loads
 * PLUGIN-DIR/libplexor.so, initializes it with a command line made of its
 * arguments, then runs the commands of standard input, one a line:
 *   send NAME [PAYLOAD]   an untargeted host message NAME with PAYLOAD
 *   quit                  finalize, unload and exit
 * It prints "ready N" after initialize (N its result), "answer TEXT" for
 * each send and "finalized" at the end, flushing each line. Exit status 0
 * when initialize and finalize returned 0, 1 otherwise, 2 for a usage error.
 *
 *   deployed_host PLUGIN-DIR APP-ID IS-SERVICE-INSTANCE APPLET-VERSION
 *
 * Threads: the main thread makes every call into the plug-in; the plug-in
 * may call hostSend and hostLog from its own threads, which only count and
 * write to standard error.
 */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <plexor/plexor.h>

typedef int32_t (*InitializeFn)(const char *, InitializationStructure *);
typedef const char *(*ProcessMessageFn)(MessageStruct *, char **);
typedef int32_t (*FinalizeFn)(void);
typedef void (*FreeAnswerFn)(const char *);

static const char *hostSend(MessageStruct *msg, ReplyReleaseFn *release) {
    (void)msg;
    if (release) *release = NULL;
    return NULL;
}

/* Failures of the plug-in and its wrapper (level 50 and up) go to standard
 * error; the rest is dropped. */
static int hostLog(int level, const char *module, const char *component, const char *extra1,
                   const char *extra2, const char *format, ...) {
    va_list args;
    (void)extra1;
    (void)extra2;
    if (level < 50 || !format) return 0;
    fprintf(stderr, "[%d %s %s] ", level, module ? module : "", component ? component : "");
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    return 0;
}

int main(int argc, char **argv) {
    char path[4096], commandLine[4096], line[65536];
    void *plugin;
    InitializeFn init;
    ProcessMessageFn process;
    FinalizeFn finish;
    FreeAnswerFn freeAnswer;
    InitializationStructure table;
    int32_t result;

    if (argc != 5 || (strcmp(argv[3], "0") != 0 && strcmp(argv[3], "1") != 0)) {
        fprintf(stderr, "usage: %s PLUGIN-DIR APP-ID 0|1 APPLET-VERSION\n", argv[0]);
        return 2;
    }
    snprintf(path, sizeof path, "%s/libplexor.so", argv[1]);
    plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void **)(&init) = dlsym(plugin, "initialize");
    *(void **)(&process) = dlsym(plugin, "processMessage");
    *(void **)(&finish) = dlsym(plugin, "finalize");
    *(void **)(&freeAnswer) = dlsym(plugin, "plexorFreeAnswer");
    if (!init || !process || !finish || !freeAnswer) {
        fprintf(stderr, "missing export\n");
        return 1;
    }

    /* The identifiers come from the test; they hold no XML specials. */
    snprintf(commandLine, sizeof commandLine,
             "<CommandLineArguments ApplicationID=\"%s\" IsServiceInstance=\"%s\">"
             "<appletID>Plexor</appletID><appletVersion>%s</appletVersion>"
             "<appletInstanceID>%s-1</appletInstanceID></CommandLineArguments>",
             argv[2], argv[3], argv[4], argv[2]);
    memset(&table, 0, sizeof table);
    table.sendMessageFn = hostSend;
    table.logMessageFn = hostLog;
    result = init(commandLine, &table);
    printf("ready %d\n", (int)result);
    fflush(stdout);
    if (result != 0) return 1;

    while (fgets(line, sizeof line, stdin)) {
        char *name, *payload;
        line[strcspn(line, "\n")] = '\0';
        if (strcmp(line, "quit") == 0) break;
        if (strncmp(line, "send ", 5) != 0) {
            fprintf(stderr, "unknown command: %s\n", line);
            continue;
        }
        name = line + 5;
        payload = strchr(name, ' ');
        if (payload) *payload++ = '\0';
        {
            MessageStruct msg;
            const char *answer;
            char *out = NULL;
            memset(&msg, 0, sizeof msg);
            msg.recordVersion = 2;
            msg.targetType = "Applet";
            msg.targetID = "";
            msg.targetVersion = "";
            msg.targetInstanceID = "";
            msg.sourceID = "deployed.host";
            msg.sourceVersion = "1";
            msg.sourceInstanceID = "host-1";
            msg.message = name;
            msg.xmlData = payload ? payload : "";
            msg.requestID = "";
            msg.isAsync = 1;
            answer = process(&msg, &out);
            printf("answer %s\n", answer ? answer : "(null)");
            fflush(stdout);
            freeAnswer(answer);
        }
    }

    result = finish();
    dlclose(plugin);
    printf("finalized\n");
    fflush(stdout);
    return result == 0 ? 0 : 1;
}
