// RouteTable: two string-keyed tables of target sets, each under its own lock.
#include "routing/RouteTable.h"

#include "logging/LoggingGlobals.h"

namespace quillon {
namespace Plexor {

namespace {

const char *const kComponent = "MessageRouter";

using SectionGuard = TamberUtils::NativeCriticalSectionGuard;

// Stores a copy of `target` under the type unless the type's set already
// holds one of the same id and version. The stored set is replaced by a new
// one, so snapshots handed out before stay as they were. The caller holds the
// table's lock.
template <typename Set>
void insertTarget(std::map<std::string, std::shared_ptr<const Set>> &table,
                  const std::string &msgType, const typename Set::key_type &target) {
    std::shared_ptr<const Set> &stored = table[msgType];
    if (stored && stored->count(target) != 0) return;
    auto grown = stored ? std::make_shared<Set>(*stored) : std::make_shared<Set>();
    grown->insert(target);
    stored = std::move(grown);
}

// Erases the stored target of the type that the set's ordering holds equal to
// `target` (same id and version) when `alsoMatches` accepts it, and drops the
// type once its set is empty. As above, the set is replaced, never changed.
// The caller holds the table's lock.
template <typename Set, typename Match>
void eraseTarget(std::map<std::string, std::shared_ptr<const Set>> &table,
                 const std::string &msgType, const typename Set::key_type &target,
                 Match alsoMatches) {
    auto entry = table.find(msgType);
    if (entry == table.end()) return;
    const Set &targets = *entry->second;
    auto stored = targets.find(target);
    if (stored == targets.end() || !alsoMatches(*stored)) return;
    if (targets.size() == 1) {
        table.erase(entry);
        return;
    }
    auto shrunk = std::make_shared<Set>(targets);
    shrunk->erase(target);
    entry->second = std::move(shrunk);
}

// The type's snapshot, or null. The caller holds the table's lock.
template <typename Set>
std::shared_ptr<const Set> findTargets(
    const std::map<std::string, std::shared_ptr<const Set>> &table, const std::string &msgType) {
    auto entry = table.find(msgType);
    return entry != table.end() ? entry->second : nullptr;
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
    // The set's ordering finds the one entry of the same id and version; an
    // applet is removed only by the instance that registered it.
    eraseTarget(internalTable, msgType, target, [&target](const TargetORBApplet &stored) {
        return stored.TargetInstance == target.TargetInstance;
    });
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::deleteRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    eraseTarget(externalTable, msgType, target, [](const TargetExternalApp &) { return true; });
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetORBAppletSet &targets) {
    // The copy is made from the snapshot, outside the lock.
    if (TargetORBAppletSnapshot found = lookupInternalTargets(msgType)) targets = *found;
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetExternalAppSet &targets) {
    if (TargetExternalAppSnapshot found = lookupExternalTargets(msgType)) targets = *found;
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
    if (type == TABLE_INTERNAL) {
        PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "Internal Route table:");
        for (const auto &entry : internalTable) {
            PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent,
                       "Applets registered for Msg type %s = ", entry.first.c_str());
            for (const TargetORBApplet &target : *entry.second) {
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
            for (const TargetExternalApp &target : *entry.second) {
                PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "TargetAppID = %s, TargetAppVersion = %s",
                           target.TargetAppID.c_str(), target.TargetAppVersion.c_str());
            }
        }
    }
}

}  // namespace Plexor
}  // namespace quillon
