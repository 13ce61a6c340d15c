// RouteTable: two string-keyed tables of target sets, each under its own
// lock, with the bounds of what each holds.
#include "routing/RouteTable.h"

#include <sched.h>

#include <algorithm>
#include <iterator>

#include "logging/LoggingGlobals.h"

namespace quillon {
namespace Plexor {

namespace {

const char *const kComponent = "MessageRouter";

using SectionGuard = TamberUtils::NativeCriticalSectionGuard;
using TimePoint = std::chrono::steady_clock::time_point;

template <typename Set>
using State = RouteTableState<Set>;

// Applications whose last bound warning is remembered; beyond, the ones
// older than the warning interval are forgotten first.
constexpr size_t kMaxWarned = 4 * RouteTable::kMaxApplications;

const std::string &applicationId(const TargetORBApplet &target) {
    return target.TargetID;
}

const std::string &applicationId(const TargetExternalApp &target) {
    return target.TargetAppID;
}

// Whether a bound warning for the application is due: one per interval.
template <typename Set>
bool warningDue(State<Set> &table, const std::string &id, TimePoint now) {
    auto found = table.warned.find(id);
    if (found != table.warned.end()) {
        if (now - found->second < RouteTable::kWarningInterval) return false;
        found->second = now;
        return true;
    }
    if (table.warned.size() >= kMaxWarned) {
        for (auto it = table.warned.begin(); it != table.warned.end();)
            it = now - it->second >= RouteTable::kWarningInterval ? table.warned.erase(it)
                                                                  : std::next(it);
        // More applications warned within one interval than remembered:
        // start again rather than grow.
        if (table.warned.size() >= kMaxWarned) table.warned.clear();
    }
    table.warned.emplace(id, now);
    return true;
}

// Tells the reader shards that a type's set changed. The caller holds the
// table's lock and has made the change.
template <typename Set>
void noteChange(State<Set> &table) {
    table.generation.fetch_add(1, std::memory_order_release);
}

template <typename Set>
void forgetAbsence(State<Set> &table, const std::string &id) {
    auto it = std::find(table.absentOrder.begin(), table.absentOrder.end(), id);
    if (it != table.absentOrder.end()) table.absentOrder.erase(it);
}

// Drops every registration of the application, logging why (once per
// application and interval).
template <typename Set>
void dropApplication(State<Set> &table, const std::string &id, const char *reason, TimePoint now) {
    size_t dropped = 0;
    for (auto entry = table.types.begin(); entry != table.types.end();) {
        Set &targets = entry->second.targets;
        const size_t before = targets.size();
        for (auto target = targets.begin(); target != targets.end();)
            target = applicationId(*target) == id ? targets.erase(target) : std::next(target);
        dropped += before - targets.size();
        if (targets.empty()) {
            table.presence.removed(entry->first);
            entry = table.types.erase(entry);
            continue;
        }
        if (targets.size() != before) entry->second.snapshot.reset();
        ++entry;
    }
    table.routes -= dropped;
    if (dropped != 0) noteChange(table);
    table.applications.erase(id);
    forgetAbsence(table, id);
    if (warningDue(table, id, now))
        PLEXOR_LOG(tamber::LOG_LEVEL_WARN, kComponent,
                   "Dropped %zu registrations of application %s, which has left: %s", dropped,
                   id.c_str(), reason);
}

// Drops the applications that left longest ago beyond the count or the age
// that are kept.
template <typename Set>
void expireAbsent(State<Set> &table, TimePoint now) {
    while (!table.absentOrder.empty()) {
        const std::string id = table.absentOrder.front();
        const RouteTableApplication &app = table.applications[id];
        if (now - app.absentSince >= RouteTable::kAbsentKeepTime)
            dropApplication(table, id, "it left longer ago than registrations are kept", now);
        else if (table.absentOrder.size() > RouteTable::kMaxAbsentApplications)
            dropApplication(table, id, "more applications that left are kept than the bound", now);
        else
            break;
    }
}

// Room for one more registration: the application that left first gives up
// its registrations. False when none has left.
template <typename Set>
bool makeRoom(State<Set> &table, TimePoint now) {
    if (table.absentOrder.empty()) return false;
    const std::string id = table.absentOrder.front();
    dropApplication(table, id, "its room was needed for another registration", now);
    return true;
}

// Stores a copy of `target` under the type unless the type's set already
// holds one of the same id and version, or a bound refuses it. The caller
// holds the table's lock.
template <typename Set>
void insertTarget(State<Set> &table, const std::string &msgType,
                  const typename Set::key_type &target, TimePoint now) {
    const std::string &id = applicationId(target);
    auto app = table.applications.find(id);
    // A registration is a sign of life, one already held too.
    if (app != table.applications.end() && app->second.absent) {
        app->second.absent = false;
        forgetAbsence(table, id);
    }
    auto entry = table.types.find(msgType);
    if (entry != table.types.end() && entry->second.targets.count(target) != 0) return;
    const bool known = app != table.applications.end();
    if (known && app->second.routes >= RouteTable::kMaxTypesPerApplication) {
        if (warningDue(table, id, now))
            PLEXOR_LOG(tamber::LOG_LEVEL_WARN, kComponent,
                       "Registration of application %s for %s refused: %zu message types are "
                       "the most one application may register",
                       id.c_str(), msgType.c_str(), RouteTable::kMaxTypesPerApplication);
        return;
    }
    if (!known && table.applications.size() >= RouteTable::kMaxApplications &&
        !makeRoom(table, now)) {
        if (warningDue(table, id, now))
            PLEXOR_LOG(tamber::LOG_LEVEL_WARN, kComponent,
                       "Registration of application %s refused: %zu applications are the most "
                       "a route table holds",
                       id.c_str(), RouteTable::kMaxApplications);
        return;
    }
    if (table.routes >= RouteTable::kMaxRoutes && !makeRoom(table, now)) {
        if (warningDue(table, id, now))
            PLEXOR_LOG(tamber::LOG_LEVEL_WARN, kComponent,
                       "Registration of application %s for %s refused: %zu registrations are "
                       "the most a route table holds",
                       id.c_str(), msgType.c_str(), RouteTable::kMaxRoutes);
        return;
    }
    // Making room may have removed entries: look again.
    const auto made = table.types.try_emplace(msgType);
    if (made.second) table.presence.added(msgType);
    RouteTableEntry<Set> &stored = made.first->second;
    stored.targets.insert(target);
    stored.snapshot.reset();
    noteChange(table);
    ++table.applications[id].routes;
    ++table.routes;
}

// Erases the stored target of the type that the set's ordering holds equal to
// `target` (same id and version) when `alsoMatches(stored, target)` holds, and
// drops the type once its set is empty. The caller holds the table's lock.
template <typename Set>
void eraseTarget(State<Set> &table, const std::string &msgType,
                 const typename Set::key_type &target,
                 bool (*alsoMatches)(const typename Set::key_type &,
                                     const typename Set::key_type &)) {
    auto entry = table.types.find(msgType);
    if (entry == table.types.end()) return;
    Set &targets = entry->second.targets;
    auto stored = targets.find(target);
    if (stored == targets.end() || !alsoMatches(*stored, target)) return;
    --table.routes;
    auto app = table.applications.find(applicationId(target));
    if (app != table.applications.end() && --app->second.routes == 0) {
        if (app->second.absent) forgetAbsence(table, app->first);
        table.applications.erase(app);
    }
    noteChange(table);
    if (targets.size() == 1) {
        table.presence.removed(entry->first);
        table.types.erase(entry);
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
std::shared_ptr<const Set> findTargets(State<Set> &table, std::string_view msgType) {
    auto entry = table.types.find(msgType);
    if (entry == table.types.end()) return nullptr;
    RouteTableEntry<Set> &stored = entry->second;
    if (!stored.snapshot) stored.snapshot = std::make_shared<const Set>(stored.targets);
    return stored.snapshot;
}

// Empties the table, its presence counts with it. The caller holds the
// table's lock.
template <typename Set>
void clearTable(State<Set> &table) {
    table.types.clear();
    table.applications.clear();
    table.absentOrder.clear();
    table.warned.clear();
    table.routes = 0;
    table.presence.clear();
    noteChange(table);
}

// The reader shard of the calling thread: the one of the processor it runs
// on, so that threads running at once use different shards whichever
// threads come and go. A thread moved to another processor meanwhile only
// shares a shard for a moment. Where the processor is not known, threads are
// dealt out in turn as they first look up (a plain int per thread: no
// destructor, which would keep the library loaded after dlclose). It stays
// out of the static TLS block, which a host's dlopen may have too little of.
thread_local unsigned tReaderShard = 0;  // 1 + index
std::atomic<unsigned> gNextReaderShard{0};

size_t readerShard() {
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) return static_cast<size_t>(cpu) % RouteTable::kReaderShards;
    if (tReaderShard == 0)
        tReaderShard = 1 + gNextReaderShard.fetch_add(1, std::memory_order_relaxed) %
                               RouteTable::kReaderShards;
    return tReaderShard - 1;
}

// The type's targets through the calling thread's shard: what the shard kept
// while the table's generation is unchanged, else the table's snapshot
// (under the table's lock). The shard keeps a copy of its own of a small set
// (and the answer that there is none); a large one it hands out as the table
// shares it and does not keep, so that no shard holds on to a large set the
// table has replaced. No two locks are held at once.
template <typename Set>
std::shared_ptr<const Set> lookUpShared(State<Set> &table,
                                        TamberUtils::NativeCriticalSection &tableLock,
                                        RouteTableReaderShard<Set> &shard,
                                        std::string_view msgType) {
    const uint64_t current = table.generation.load(std::memory_order_acquire);
    {
        SectionGuard guard(shard.lock);
        if (shard.generation == current) {
            auto kept = shard.lookups.find(msgType);
            if (kept != shard.lookups.end()) return kept->second;
        }
    }
    std::shared_ptr<const Set> targets;
    uint64_t seen = 0;
    {
        SectionGuard guard(tableLock);
        targets = findTargets(table, msgType);
        seen = table.generation.load(std::memory_order_relaxed);
    }
    if (targets && targets->size() > RouteTable::kShardCopyLimit) return targets;
    // The shard's own copy: its threads' references then stay on it.
    if (targets) targets = std::make_shared<const Set>(*targets);
    SectionGuard guard(shard.lock);
    // Another thread of the shard may have kept a later generation already.
    if (shard.generation < seen) {
        shard.lookups.clear();
        shard.generation = seen;
    }
    if (shard.generation == seen) {
        if (shard.lookups.size() >= RouteTable::kShardLookups) shard.lookups.clear();
        shard.lookups.emplace(std::string(msgType), targets);
    }
    return targets;
}

// Replaces `out` with a copy of the type's set, if it has one. The caller
// holds the table's lock.
template <typename Set>
void copyTargets(const State<Set> &table, const std::string &msgType, Set &out) {
    auto entry = table.types.find(msgType);
    if (entry != table.types.end()) out = entry->second.targets;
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

RouteTable::RouteTable(Clock clock) : clock(clock), internalTableLock(""), externalTableLock("") {}

RouteTable::~RouteTable() {
    deleteRouteTable(TABLE_EXTERNAL);
    deleteRouteTable(TABLE_INTERNAL);
}

void RouteTable::addRouteEntry(const std::string &msgType, const TargetORBApplet &target) {
    SectionGuard guard(internalTableLock);
    insertTarget(internalTable, msgType, target, clock());
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::addRouteEntry(const std::string &msgType, const TargetExternalApp &target) {
    SectionGuard guard(externalTableLock);
    const TimePoint now = clock();
    expireAbsent(externalTable, now);
    insertTarget(externalTable, msgType, target, now);
    externalAbsent.store(externalTable.absentOrder.size(), std::memory_order_relaxed);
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
    externalAbsent.store(externalTable.absentOrder.size(), std::memory_order_relaxed);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::addRouteEntries(const TargetORBAppletRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(internalTableLock);
    const TimePoint now = clock();
    for (const auto &route : routes)
        insertTarget(internalTable, route.first, route.second, now);
    printRouteTableLocked(TABLE_INTERNAL);
}

void RouteTable::addRouteEntries(const TargetExternalAppRoutes &routes) {
    if (routes.empty()) return;
    SectionGuard guard(externalTableLock);
    const TimePoint now = clock();
    expireAbsent(externalTable, now);
    for (const auto &route : routes)
        insertTarget(externalTable, route.first, route.second, now);
    externalAbsent.store(externalTable.absentOrder.size(), std::memory_order_relaxed);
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
    externalAbsent.store(externalTable.absentOrder.size(), std::memory_order_relaxed);
    printRouteTableLocked(TABLE_EXTERNAL);
}

void RouteTable::noteDelivery(const TargetExternalApp &target, bool delivered) {
    if (delivered && externalAbsent.load(std::memory_order_relaxed) == 0) return;
    SectionGuard guard(externalTableLock);
    auto app = externalTable.applications.find(target.TargetAppID);
    if (app == externalTable.applications.end() || app->second.absent != delivered) return;
    if (delivered) {
        app->second.absent = false;
        forgetAbsence(externalTable, app->first);
    } else {
        const TimePoint now = clock();
        app->second.absent = true;
        app->second.absentSince = now;
        externalTable.absentOrder.push_back(app->first);
        expireAbsent(externalTable, now);
    }
    externalAbsent.store(externalTable.absentOrder.size(), std::memory_order_relaxed);
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetORBAppletSet &targets) {
    if (!internalTable.presence.mayHold(msgType)) return;
    SectionGuard guard(internalTableLock);
    copyTargets(internalTable, msgType, targets);
}

void RouteTable::lookupRouteTable(const std::string &msgType, TargetExternalAppSet &targets) {
    if (!externalTable.presence.mayHold(msgType)) return;
    SectionGuard guard(externalTableLock);
    copyTargets(externalTable, msgType, targets);
}

TargetORBAppletSnapshot RouteTable::lookupInternalTargets(std::string_view msgType) {
    if (!internalTable.presence.mayHold(msgType)) return nullptr;
    return lookUpShared(internalTable, internalTableLock, internalReaders[readerShard()], msgType);
}

TargetExternalAppSnapshot RouteTable::lookupExternalTargets(std::string_view msgType) {
    if (!externalTable.presence.mayHold(msgType)) return nullptr;
    return lookUpShared(externalTable, externalTableLock, externalReaders[readerShard()], msgType);
}

void RouteTable::deleteRouteTable(const TableType &type) {
    if (type == TABLE_INTERNAL) {
        SectionGuard guard(internalTableLock);
        clearTable(internalTable);
    } else if (type == TABLE_EXTERNAL) {
        SectionGuard guard(externalTableLock);
        clearTable(externalTable);
        externalAbsent.store(0, std::memory_order_relaxed);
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
        for (const auto &entry : internalTable.types) {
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
        for (const auto &entry : externalTable.types) {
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
