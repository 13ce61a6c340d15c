/*
 * A host written in C99: loads libplexor.so and the stand-in wrapper beside
 * it with dlopen, asks for every kind of answer on every path (normal, no
 * answer, shutting down, after finalize) and releases each one by the one
 * rule of plexor.h: plexorFreeAnswer, whatever the answer is. Built with
 * -std=c99 -Wall -Wextra -Werror; under AddressSanitizer a wrong release or
 * a buffer left unreleased fails the run.
 *
 * Usage: answers_c_host BIN_DIR. Exit code 0 when every answer was as
 * expected.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "TarvikStubControl.h"
#include "plexor/plexor.h"

typedef int32_t (*InitializeFn)(const char *, InitializationStructure *);
typedef const char *(*ProcessMessageFn)(MessageStruct *, char **);
typedef int32_t (*FinalizeFn)(void);
typedef void (*FreeAnswerFn)(const char *);
typedef void (*StubSetAppFn)(const char *, const TarvikStubApp *);

static ProcessMessageFn processFn;
static FreeAnswerFn freeAnswerFn;
static int failures;

static const char *hostSend(MessageStruct *msg, ReplyReleaseFn *release) {
    (void)msg;
    (void)release;
    return NULL;
}

static int hostLog(int level, const char *module, const char *component, const char *extra1,
                   const char *extra2, const char *format, ...) {
    (void)level;
    (void)module;
    (void)component;
    (void)extra1;
    (void)extra2;
    (void)format;
    return 0;
}

static void *symbol(void *library, const char *name) {
    void *found = dlsym(library, name);
    if (found == NULL) {
        fprintf(stderr, "missing %s\n", name);
        ++failures;
    }
    return found;
}

/* processMessage for one message; the answer is checked, then released
 * unless `keep` is given, which receives it instead. */
static void ask(const char *phase, const char *name, const char *payload, const char *expected,
                const char **keep) {
    MessageStruct msg;
    char *out = NULL;
    const char *answer;
    memset(&msg, 0, sizeof(msg));
    msg.recordVersion = 2;
    msg.targetType = "Applet";
    msg.targetID = msg.targetVersion = msg.targetInstanceID = "";
    msg.sourceID = "c.host";
    msg.sourceVersion = "1";
    msg.sourceInstanceID = "";
    msg.message = name;
    msg.xmlData = payload;
    msg.enableLog = 1;
    msg.requestID = "";
    answer = processFn(&msg, &out);
    if (answer == NULL || strcmp(answer, expected) != 0 || out != NULL) {
        fprintf(stderr, "%s: %s answered \"%s\", expected \"%s\"\n", phase, name,
                answer != NULL ? answer : "(null)", expected);
        ++failures;
    }
    if (keep != NULL)
        *keep = answer;
    else
        freeAnswerFn(answer);
}

int main(int argc, char **argv) {
    char path[4096];
    void *stub;
    void *plugin;
    InitializeFn initializeFn;
    FinalizeFn finalizeFn;
    StubSetAppFn setApp;
    InitializationStructure init;
    TarvikStubApp editor;
    const char *keptPath = NULL;
    const char *keptPid = NULL;
    const char *launch =
        "<xmlData><specifier>demo.editor</specifier><focus>1</focus><cmdLine/></xmlData>";
    MessageStruct invalid;

    if (argc != 2) {
        fprintf(stderr, "usage: %s BIN_DIR\n", argv[0]);
        return 2;
    }
    snprintf(path, sizeof(path), "%s/TarvikWrapper.so", argv[1]);
    stub = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    snprintf(path, sizeof(path), "%s/libplexor.so", argv[1]);
    plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (stub == NULL || plugin == NULL) {
        fprintf(stderr, "cannot load: %s\n", dlerror());
        return 1;
    }
    setApp = (StubSetAppFn)symbol(stub, "tarvikStubSetApp");
    initializeFn = (InitializeFn)symbol(plugin, "initialize");
    processFn = (ProcessMessageFn)symbol(plugin, "processMessage");
    finalizeFn = (FinalizeFn)symbol(plugin, "finalize");
    freeAnswerFn = (FreeAnswerFn)symbol(plugin, "plexorFreeAnswer");
    if (failures != 0) return 1;

    memset(&editor, 0, sizeof(editor));
    editor.path = "/opt/demo/editor";
    editor.installed = editor.running = editor.launchResult = 1;
    editor.processId = 4242;
    setApp("demo.editor", &editor);

    memset(&init, 0, sizeof(init));
    init.sendMessageFn = hostSend;
    init.logMessageFn = hostLog;
    ask("before initialize", "getAppPath", "demo.editor", "Undefined", NULL);
    if (initializeFn("<CommandLineArguments ApplicationID=\"c.host\"/>", &init) != 0) {
        fprintf(stderr, "initialize failed\n");
        return 1;
    }

    /* Normal: buffers (path, process id) and constants alike. */
    ask("normal", "getAppPath", "demo.editor", "/opt/demo/editor", NULL);
    ask("normal", "getAppPathLen", "demo.editor", "/opt/demo/editor", NULL);
    ask("normal", "getProcessId", "demo.editor", "4242", NULL);
    ask("normal", "isAppInstalled", "demo.editor", "1", NULL);
    ask("normal", "isAppRunning", "demo.unknown", "0", NULL);
    ask("normal", "launchApp", launch, "1", NULL);
    ask("normal", "demo.note", "<n/>", "Success", NULL);
    ask("normal", "getAppPath", "demo.editor", "/opt/demo/editor", &keptPath);
    ask("normal", "getProcessId", "demo.editor", "4242", &keptPid);

    /* No answer: the constant empty text, the unknown process id, a bad record. */
    ask("no answer", "getAppPath", "demo.unknown", "", NULL);
    ask("no answer", "getProcessId", "demo.unknown", "-1", NULL);
    ask("no answer", "launchApp", "not a document", "", NULL);
    memset(&invalid, 0, sizeof(invalid));
    freeAnswerFn(processFn(&invalid, NULL));
    freeAnswerFn(processFn(NULL, NULL));

    /* Shutting down: every answer is the constant "Success". */
    ask("shutting down", "ShuttingDown", "", "Success", NULL);
    ask("shutting down", "getAppPath", "demo.editor", "Success", NULL);
    ask("shutting down", "getProcessId", "demo.editor", "Success", NULL);

    /* After finalize: "Undefined"; buffers kept from before are still valid. */
    finalizeFn();
    ask("after finalize", "getAppPath", "demo.editor", "Undefined", NULL);
    ask("after finalize", "getProcessId", "demo.editor", "Undefined", NULL);
    if (strcmp(keptPath, "/opt/demo/editor") != 0 || strcmp(keptPid, "4242") != 0) {
        fprintf(stderr, "a kept answer changed after finalize\n");
        ++failures;
    }
    freeAnswerFn(keptPath);
    freeAnswerFn(keptPid);
    freeAnswerFn(NULL);

    dlclose(plugin);
    dlclose(stub);
    if (failures != 0) fprintf(stderr, "%d answer(s) wrong\n", failures);
    return failures == 0 ? 0 : 1;
}
