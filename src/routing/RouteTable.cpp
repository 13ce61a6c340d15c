// RouteTable: two string-keyed tables of target sets, each under its own lock.
#include "routing/RouteTable.h"

#include "logging/LoggingGlobals.h"

namespace quillon {
namespace Plexor {

namespace {

const char *const kComponent = "MessageRouter";

// Holds an unnamed (non-recursive) section for one scope.
class SectionGuard {
public:
    explicit SectionGuard(TamberUtils::NativeCriticalSection &section) : mSection(section) {
        mSection.enter();
    }
    ~SectionGuard() { mSection.leave(); }
    SectionGuard(const SectionGuard &) = delete;
    SectionGuard &operator=(const SectionGuard &) = delete;

private:
    TamberUtils::NativeCriticalSection &mSection;
};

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
    auto entry = internalTable.find(msgType);
    if (entry != internalTable.end()) {
        TargetORBAppletSet &targets = entry->second;
        for (auto it = targets.begin(); it != targets.end();) {
            if (it->TargetID == target.TargetID && it->TargetVersion == target.TargetVersion &&
                it->TargetInstance == target.TargetInstance) {
                it = targets.erase(it);
            } else {
                ++it;
            }
        }
        if (targets.empty()) internalTable.erase(entry);
    }
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::deleteRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    auto entry = externalTable.find(msgType);
    if (entry != externalTable.end()) {
        TargetExternalAppSet &targets = entry->second;
        for (auto it = targets.begin(); it != targets.end();) {
            if (it->TargetAppID == target.TargetAppID &&
                it->TargetAppVersion == target.TargetAppVersion) {
                it = targets.erase(it);
            } else {
                ++it;
            }
        }
        if (targets.empty()) externalTable.erase(entry);
    }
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
