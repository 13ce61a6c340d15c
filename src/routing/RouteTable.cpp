// RouteTable: two string-keyed tables of target sets, each under its own lock.
#include "routing/RouteTable.h"

#include "logging/LoggingGlobals.h"

namespace quillon {
namespace Plexor {

namespace {

const char *const kComponent = "MessageRouter";

using SectionGuard = TamberUtils::NativeCriticalSectionGuard;

// Erases the stored target of the type that the set's ordering holds equal to
// `target` (same id and version) when `alsoMatches` accepts it, and drops the
// type once its set is empty. The caller holds the table's lock.
template <typename Set, typename Match>
void eraseTarget(std::map<std::string, Set> &table, const std::string &msgType,
                 const typename Set::key_type &target, Match alsoMatches) {
    auto entry = table.find(msgType);
    if (entry == table.end()) return;
    Set &targets = entry->second;
    auto stored = targets.find(target);
    if (stored != targets.end() && alsoMatches(*stored)) targets.erase(stored);
    if (targets.empty()) table.erase(entry);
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
    internalTable[msgType].insert(target);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::addRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    externalTable[msgType].insert(target);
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
    SectionGuard guard(internalTableLock);
    auto entry = internalTable.find(msgType);
    if (entry != internalTable.end()) targets = entry->second;
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetExternalAppSet &targets) {
    SectionGuard guard(externalTableLock);
    auto entry = externalTable.find(msgType);
    if (entry != externalTable.end()) targets = entry->second;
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
            for (const TargetORBApplet &target : entry.second) {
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
            for (const TargetExternalApp &target : entry.second) {
                PLEXOR_LOG(LOG_LEVEL_TRACE, kComponent, "TargetAppID = %s, TargetAppVersion = %s",
                           target.TargetAppID.c_str(), target.TargetAppVersion.c_str());
            }
        }
    }
}

}  // namespace Plexor
}  // namespace quillon
