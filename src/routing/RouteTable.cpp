// RouteTable: two string-keyed tables of target sets, each under its own lock.
#include "routing/RouteTable.h"

#include "logging/LoggingGlobals.h"

namespace quillon {
namespace Plexor {

namespace {

const char *const kComponent = "MessageRouter";

using SectionGuard = TamberUtils::NativeCriticalSectionGuard;

template <typename Set>
using Table = std::map<std::string, RouteTableEntry<Set>>;

// Stores a copy of `target` under the type unless the type's set already
// holds one of the same id and version: one search of the type map and one
// of the set. The caller holds the table's lock.
template <typename Set>
void insertTarget(Table<Set> &table, const std::string &msgType,
                  const typename Set::key_type &target) {
    RouteTableEntry<Set> &entry = table[msgType];
    if (entry.targets.insert(target).second) entry.snapshot.reset();
}

// Erases the stored target of the type that the set's ordering holds equal to
// `target` (same id and version) when `alsoMatches(stored, target)` holds, and
// drops the type once its set is empty. The caller holds the table's lock.
template <typename Set>
void eraseTarget(Table<Set> &table, const std::string &msgType,
                 const typename Set::key_type &target,
                 bool (*alsoMatches)(const typename Set::key_type &,
                                     const typename Set::key_type &)) {
    auto entry = table.find(msgType);
    if (entry == table.end()) return;
    Set &targets = entry->second.targets;
    auto stored = targets.find(target);
    if (stored == targets.end() || !alsoMatches(*stored, target)) return;
    if (targets.size() == 1) {
        table.erase(entry);
        return;
    }
    targets.erase(stored);
    entry->second.snapshot.reset();
}

// An applet is removed only by the instance that registered it; the flag
// plays no part.
bool sameInstance(const TargetORBApplet &stored, const TargetORBApplet &target) {
    return stored.TargetInstance == target.TargetInstance;
}

bool sameApplication(const TargetExternalApp &, const TargetExternalApp &) {
    return true;  // the ordering compares both fields already
}

// The type's snapshot, made now when the set changed since the last one; null
// when the type has no entry. The caller holds the table's lock.
template <typename Set>
std::shared_ptr<const Set> findTargets(Table<Set> &table, const std::string &msgType) {
    auto entry = table.find(msgType);
    if (entry == table.end()) return nullptr;
    RouteTableEntry<Set> &stored = entry->second;
    if (!stored.snapshot) stored.snapshot = std::make_shared<const Set>(stored.targets);
    return stored.snapshot;
}

// Replaces `out` with a copy of the type's set, if it has one. The caller
// holds the table's lock.
template <typename Set>
void copyTargets(const Table<Set> &table, const std::string &msgType, Set &out) {
    auto entry = table.find(msgType);
    if (entry != table.end()) out = entry->second.targets;
}

}  // namespace

bool CompareTargetORBApplet::operator()(const TargetORBApplet &a, const TargetORBApplet &b) const {
    if (a.TargetID != b.TargetID) return a.TargetID > b.TargetID;
    return a.TargetVersion > b.TargetVersion;
}

bool CompareTargetExternalApp::operator()(const TargetExternalApp &a,
                                          const TargetExternalApp &b) const {
    if (a.TargetAppID != b.TargetAppID) return a.TargetAppID > b.TargetAppID;
    return a.TargetAppVersion > b.TargetAppVersion;
}

RouteTable::RouteTable() : internalTableLock(""), externalTableLock("") {}

RouteTable::~RouteTable() {
    deleteRouteTable(TABLE_EXTERNAL);
    deleteRouteTable(TABLE_INTERNAL);
}

void RouteTable::addRouteEntry(const std::string &msgType, const TargetORBApplet &target) {
    SectionGuard guard(internalTableLock);
    insertTarget(internalTable, msgType, target);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::addRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    insertTarget(externalTable, msgType, target);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::deleteRouteEntry(const std::string &msgType, const TargetORBApplet &target) {
    SectionGuard guard(internalTableLock);
    eraseTarget(internalTable, msgType, target, sameInstance);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::deleteRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    eraseTarget(externalTable, msgType, target, sameApplication);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::addRouteEntries(const TargetORBAppletRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(internalTableLock);
    for (const auto &route : routes)
        insertTarget(internalTable, route.first, route.second);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::addRouteEntries(const TargetExternalAppRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(externalTableLock);
    for (const auto &route : routes)
        insertTarget(externalTable, route.first, route.second);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::deleteRouteEntries(const TargetORBAppletRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(internalTableLock);
    for (const auto &route : routes)
        eraseTarget(internalTable, route.first, route.second, sameInstance);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::deleteRouteEntries(const TargetExternalAppRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(externalTableLock);
    for (const auto &route : routes)
        eraseTarget(externalTable, route.first, route.second, sameApplication);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetORBAppletSet &targets) {
    SectionGuard guard(internalTableLock);
    copyTargets(internalTable, msgType, targets);
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetExternalAppSet &targets) {
    SectionGuard guard(externalTableLock);
    copyTargets(externalTable, msgType, targets);
}

TargetORBAppletSnapshot RouteTable::lookupInternalTargets(const std::string &msgType) {
    SectionGuard guard(internalTableLock);
    return findTargets(internalTable, msgType);
}

TargetExternalAppSnapshot RouteTable::lookupExternalTargets(const std::string &msgType) {
    SectionGuard guard(externalTableLock);
    return findTargets(externalTable, msgType);
}

void RouteTable::deleteRouteTable(const TableType &type) {
    if (type == TABLE_INTERNAL) {
        SectionGuard guard(internalTableLock);
        internalTable.clear();
    } else if (type == TABLE_EXTERNAL) {
        SectionGuard guard(externalTableLock);
        externalTable.clear();
    }
}

void RouteTable::printRouteTable(const TableType &type) {
    if (type == TABLE_INTERNAL) {
        SectionGuard guard(internalTableLock);
        printRouteTableLocked(type);
    } else if (type == TABLE_EXTERNAL) {
        SectionGuard guard(externalTableLock);
        printRouteTableLocked(type);
    }
}

void RouteTable::printRouteTableLocked(const TableType &type) {
    using tamber::LOG_LEVEL_TRACE;
    // With no logging function every record would be skipped: skip the walk.
    if (tamber::kLogMessageFnPtr.load(std::memory_order_acquire) == nullptr) return;
    if (type == TABLE_INTERNAL) {
        PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "Internal Route table:");
        for (const auto &entry : internalTable) {
            PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent,
                       "Applets registered for Msg type %s = ", entry.first.c_str());
            for (const TargetORBApplet &target : entry.second.targets) {
                PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent,
                           "TargetID = %s, TargetVersion = %s, TargetInstance = %s",
                           target.TargetID.c_str(), target.TargetVersion.c_str(),
                           target.TargetInstance.c_str());
            }
        }
    } else if (type == TABLE_EXTERNAL) {
        PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "Enternal Route table:");
        for (const auto &entry : externalTable) {
            PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent,
                       "Applets registered for Msg type %s = ", entry.first.c_str());
            for (const TargetExternalApp &target : entry.second.targets) {
                PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "TargetAppID = %s, TargetAppVersion = %s",
                           target.TargetAppID.c_str(), target.TargetAppVersion.c_str());
            }
        }
    }
}

}  // namespace Plexor
}  // namespace quillon
