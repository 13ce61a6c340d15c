/*
 * Publishes the registered context through one atomic pointer, null until the first registration.
 */
#include "routing/RouterContext.h"

#include <atomic>

namespace quillon {
namespace Plexor {

namespace {
std::atomic<RouterContext *> gCurrentContext{nullptr};
}  // namespace

RouterContext *RouterContext::current() {
    return gCurrentContext.load(std::memory_order_acquire);
}

void RouterContext::setCurrent(RouterContext *context) {
    // Pairs with the acquire load in current(), so whoever reads the pointer also sees writes made
    // before registration.
    gCurrentContext.store(context, std::memory_order_release);
}

}  // namespace Plexor
}  // namespace quillon
