// Host records with arbitrary field contents through processMessage of the
// statically linked plug-in: registration payloads, application queries,
// ordinary messages. The host's send and logging functions discard (the
// logging one still formats, so format handling is exercised).
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "StandInWrapper.h"
#include "plexor/plexor.h"

namespace {

const char *const kNames[] = {
    "ORBC.Plexor.registerMsg",
    "ORBC.Plexor.unRegisterMsg",
    "getAppPath",
    "getAppPathLen",
    "launchApp",
    "isAppInstalled",
    "isAppRunning",
    "getProcessId",
    "any.vinq.app.StartedUp",
    "orbc.test.Ordinary",
};

void start() {
    InitializationStructure init{};
    init.sendMessageFn = plexor_fuzz::discardSend;
    init.logMessageFn = plexor_fuzz::formatAndDiscard;
    initialize(
        "<CommandLineArguments ApplicationID=\"fuzz.host\" IsServiceInstance=\"1\">"
        "<appletID>fuzz.applet</appletID></CommandLineArguments>",
        &init);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const plexor_fuzz::FuzzInput input(data, size);
    // The selector picks a known name or takes the name from the input. The
    // name is what the plug-in reads: the field up to its first NUL. Each
    // input starts from a fresh applet, so even "ShuttingDown" affects only
    // the input that carries it.
    const size_t known = sizeof kNames / sizeof kNames[0];
    const std::string message =
        input.selector() < known * 16 ? kNames[input.selector() % known] : input.field(9).c_str();

    MessageStruct record{};
    record.recordVersion = (input.selector() & 1) ? 2 : 1;
    record.targetType = input.field(1).c_str();
    record.targetID = input.field(2).c_str();
    record.targetVersion = input.field(3).c_str();
    record.targetInstanceID = input.field(4).c_str();
    record.sourceID = input.field(5).c_str();
    record.sourceVersion = input.field(6).c_str();
    record.sourceInstanceID = input.field(7).c_str();
    record.message = message.c_str();
    record.xmlData = input.field(0).c_str();
    record.isAsync = input.selector() & 2;
    record.mainThread = input.selector() & 4;
    record.enableLog = 1;
    record.requestID = input.field(8).c_str();
    char *out = reinterpret_cast<char *>(1);
    const char *result = processMessage(&record, &out);
    if (result == nullptr || out != nullptr) __builtin_trap();
    // Every answer, buffer or constant, goes back the one way.
    plexorFreeAnswer(result);
    // The plug-in keeps what a registration or a started-up message told it
    // for the rest of its life, as it should, and the stand-in wrapper keeps
    // every record sent to it: each input starts from a fresh applet and an
    // empty stand-in, so memory stays flat and every input replays alone.
    finalize();
    plexor_fuzz::resetStandInWrapper();
    start();
    return 0;
}
