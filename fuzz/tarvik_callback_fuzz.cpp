// Framework records with arbitrary contents delivered through the receive
// callback of the statically linked plug-in, as the wrapper library would:
// names with and without the framework prefix, registrations, capability
// queries and applet messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "StandInWrapper.h"
#include "bridge/TarvikWrapperInterface.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace {

const char *const kNames[] = {
    "tarvik.SuiteMessage.ORBC.Taltrix.RegisterMsg",
    "tarvik.SuiteMessage.ORBC.Taltrix.UnRegisterMsg",
    "ORBC.Taltrix.RegisterMsg",
    "tarvik.SuiteMessage.orbc.RefreshEndpoints",
    "tarvik.SuiteMessage.any.vinq.app.StartedUp",
    "tarvik.SuiteMessage.orbc.qlnproduct.featureCapabilityRequest",
    "tarvik.SuiteMessage.orbc.core.AppletMessage",
    "tarvik.SuiteMessage.ForwardMessageToService+tarvik.SuiteMessage.x",
    "tarvik.SuiteMessage.orbc.test.Ordinary",
};

void start() {
    InitializationStructure init{};
    init.sendMessageFn = plexor_fuzz::discardSend;
    init.logMessageFn = plexor_fuzz::formatAndDiscard;
    // A normal instance, so that unheard records take the forwarding road.
    initialize("<CommandLineArguments ApplicationID=\"fuzz.host\" IsServiceInstance=\"0\"/>",
               &init);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const plexor_fuzz::FuzzInput input(data, size);
    const size_t known = sizeof kNames / sizeof kNames[0];
    const std::string name = input.selector() < known * 16
                                 ? kNames[input.selector() % known] + input.field(4)
                                 : input.field(4);
    TarvikWrapperMsg msg{};
    msg.name = name.c_str();
    msg.data = input.field(0).c_str();
    msg.appID = input.field(1).c_str();
    msg.appVersion = input.field(2).c_str();
    msg.noForward = input.selector() & 1;
    receiveTarvikMsg(&msg);
    // As in process_message_fuzz: a fresh applet (its registrations and
    // started-up application gone, applet messages waited for) and an empty
    // stand-in wrapper for every input.
    finalize();
    plexor_fuzz::resetStandInWrapper();
    start();
    return 0;
}
