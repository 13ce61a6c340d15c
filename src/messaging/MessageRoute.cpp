/*
 * Publishes one process-wide route pointer through an atomic, null until a route is set.
 */
#include "messaging/MessageRoute.h"

#include <atomic>

namespace quillon {
namespace Plexor {

namespace {
std::atomic<MessageRoute *> gCurrentRoute{nullptr};
}  // namespace

MessageRoute *MessageRoute::current() {
    return gCurrentRoute.load(std::memory_order_acquire);
}

void MessageRoute::setCurrent(MessageRoute *route) {
    // Pairs with the acquire load in current(): whoever reads this pointer also sees writes made
    // before it was stored.
    gCurrentRoute.store(route, std::memory_order_release);
}

}  // namespace Plexor
}  // namespace quillon
