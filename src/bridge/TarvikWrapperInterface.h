// TarvikWrapperInterface: the plug-in's side of the wrapper library that
// speaks the inter-application messaging framework.
//
// initialize() loads kTarvikWrapperLibraryName from the folder of the real
// path of the plug-in's own file (symbolic links resolved, so a plug-in
// loaded through a link and by its real name find the same folder; an
// absolute path, never the loader's search path),
// resolves the wrapper's nine functions into one typed table, then the
// optional configureTarvik, which it calls with the instance's role and
// version right before it hands the wrapper the process-wide logging
// function, the application id and the receive callback receiveTarvikMsg,
// which hands every record the wrapper delivers to this interface's route. A
// wrapper without configureTarvik is started exactly as one of nine
// functions: no lookup text, no call. Every later call goes through that table;
// an operation whose function is missing does not call it and gives its
// "no answer" result instead ("" for texts, false, 1 for sendMessage).
//
// After a failed initializeTarvik the table stays as resolved and the other
// eight functions are still called: the wrapper answers them as its header
// says (no path, false, process id -1), and closeTarvik is still called once
// before the library is unloaded.
//
// Threads: initialize() and the destructor run on the host's thread while no
// other call is in progress. sendMessage() and the application queries may be
// called from several threads at once; the table is not written after
// initialize(), and no lock is added, so the wrapper must accept concurrent
// calls. receiveTarvikMsg runs on whatever thread the wrapper calls it from.
#pragma once

#include <cstdint>
#include <string>

#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"
#include "utils/NativeLibrary.h"

namespace quillon {
namespace Plexor {

class MessageRoute;

// File name of the wrapper library, looked for beside the plug-in's own file.
// Every log text that names the library prints this constant.
extern const char *const kTarvikWrapperLibraryName;

class TarvikWrapperInterface : public TamberUtils::NativeLibrary {
public:
    // An interface whose wrapper's records go nowhere.
    TarvikWrapperInterface();
    // Records the wrapper delivers go to `route`, which must outlive this
    // interface's wrapper (until close() or destruction). One such interface
    // at a time: receiveTarvikMsg reaches the route of the latest one.
    explicit TarvikWrapperInterface(MessageRoute &route);
    // Calls closeTarvik (when it was resolved and close() has not) and unloads
    // the library, so no callback arrives once the destructor has returned.
    ~TarvikWrapperInterface();
    TarvikWrapperInterface(const TarvikWrapperInterface &) = delete;
    TarvikWrapperInterface &operator=(const TarvikWrapperInterface &) = delete;

    // Loads and initialises the wrapper; 0 on success, 1 on failure with one
    // level-50 record saying why. A failure leaves what it reached (the
    // library may stay loaded with the functions resolved before the missing
    // one). A second call looks the functions up again and initialises the
    // wrapper again.
    int32_t initialize();

    // The application id handed to initializeTarvik (native encoding): the
    // applet's, set by its owner before initialize().
    void setApplicationId(const std::string &applicationId);
    // What configureTarvik is told before each initializeTarvik: whether
    // this is the service instance and the version its application
    // registers (native encoding), from the command line. Set by the owner
    // before initialize(); false and "" until then.
    void setInstanceRole(bool serviceInstance, const std::string &appVersion);

    // Calls closeTarvik when the library is loaded and the function was
    // resolved; once it returns no callback is running and none arrives, and
    // receiveTarvikMsg no longer reaches this interface's route. The
    // library stays loaded until destruction. The owner calls it before it
    // lets go of this object, so that a callback in flight never sees the
    // owner's pointer to it change.
    void close();

    // Hands one record to the wrapper; `msg` and its texts belong to the
    // caller and are read only during the call. The wrapper's result (0 =
    // sent), or 1 when there is no sendMessage function.
    int32_t sendMessage(TarvikWrapperMsg *msg);

    // The application's path; empty when the wrapper has none (length 0 or
    // below, or no function).
    std::string getAppPath(const std::string &specifier);
    // True when the wrapper launched the application. The wrapper may write
    // through the focus flag; the caller's value is not changed.
    bool launchApp(const std::string &specifier, bool focus, const std::string &cmdLine);
    bool isAppInstalled(const std::string &specifier);
    bool isAppRunning(const std::string &specifier);
    // The application's process id as decimal text ("-1" keeps its sign);
    // empty when there is no getProcessId function.
    std::string getProcessId(const std::string &specifier);

private:
    // The wrapper's functions, null until resolved by initialize().
    struct Functions {
        TarvikInitializeFn initializeTarvik = nullptr;
        TarvikCloseFn closeTarvik = nullptr;
        TarvikSendMessageFn sendMessage = nullptr;
        TarvikGetAppPathLenFn getAppPathLen = nullptr;
        TarvikGetAppPathFn getAppPath = nullptr;
        TarvikLaunchAppFn launchApp = nullptr;
        TarvikIsAppInstalledFn isAppInstalled = nullptr;
        TarvikIsAppRunningFn isAppRunning = nullptr;
        TarvikGetProcessIdFn getProcessId = nullptr;
        // Optional, looked up after the nine.
        TarvikConfigureFn configureTarvik = nullptr;
    };

    // Resolves the table in a fixed order; false at the first missing
    // function, after logging its name.
    bool resolveFunctions();

    // Where receiveTarvikMsg hands the records; null for none.
    MessageRoute *const mRoute = nullptr;
    Functions mFunctions;
    // closeTarvik was called since the last initializeTarvik.
    bool mClosed = false;
    std::string mApplicationId;
    bool mServiceInstance = false;
    std::string mAppVersion;
};

}  // namespace Plexor
}  // namespace quillon

// The receive callback handed to the wrapper through initializeTarvik.
// Called on the wrapper's thread with a record that the wrapper owns and that
// is valid only during the call. Routes it as a framework message through the
// route of the interface built with one (the applet's), until that
// interface's wrapper is closed; does nothing when there is none (before
// initialize, after finalize). Never throws. Exported under its C++ name.
PLEXOR_EXPORT void receiveTarvikMsg(TarvikWrapperMsg *msg) noexcept;
