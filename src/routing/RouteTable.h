// RouteTable: who listens for which message type.
//
// Two independent tables keyed by message type (the name without any
// framework prefix): the internal table holds the applets inside the suite
// (reached through the host), the external table the applications reached
// through the messaging framework. The table knows nothing of messages or
// XML; it stores, removes, copies out and prints target records.
//
// Threads: each table has its own plain (non-recursive) lock, taken once per
// operation and held from start to end, including the printing done by add
// and delete. A snapshot lookup takes the lock of its reader shard and, at
// times, the table's, never both at once; one that the table's presence
// counts answer takes none (see below). No operation holds two locks.
// Lookups hand out copies or shared snapshots, so callers send to the
// targets with no lock held.
//
// Bounds: what outside applications can make a table hold is bounded by
// message types per application id, application ids per table and
// (type, target) pairs per table; a registration beyond a bound is refused
// for that type. The external table also keeps the registrations of
// applications that left (a send to them failed) for a while, and for a
// bounded number of them: beyond kMaxAbsentApplications, after
// kAbsentKeepTime, or when room is needed for a newcomer, the registrations
// of the one that left first are dropped. Each refusal or drop is logged at
// WARN, once per application and minute.
//
// Each type keeps its set, which add and delete change in place (one tree
// search each), and the snapshot readers share. A snapshot is made from the
// set on the first snapshot lookup after a change and is never changed
// afterwards, so one handed out earlier may be read on any thread without a
// lock; a change only drops the table's reference to it.
//
// A lookup of a type that a table does not hold usually takes no lock at
// all: each table counts its types per hash slot (RouteTypePresence), and a
// slot with no type proves the type absent. A lookup of a type it holds
// takes the table's lock only the first time after a change: a lookup goes
// through one of kReaderShards reader shards, the one of the processor its
// thread runs on, and each shard keeps, under a lock of its own, what was
// looked up through it (its own copy of a set of at most kShardCopyLimit
// targets) together with the table's generation, which every change of a set
// moves on. So threads routing the same messages at once share neither a lock
// nor a reference count while the table stays as it is. A larger set is
// shared from the table, under its lock, at every lookup.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/NativeCriticalSection.h"

namespace quillon {
namespace Plexor {

// One internal listener: the applet that sent the registration.
struct TargetORBApplet {
    std::string TargetID;
    std::string TargetVersion;
    std::string TargetInstance;
    bool SendMessageViaMainThread = false;
};

// One external listener: an application known to the messaging framework.
struct TargetExternalApp {
    std::string TargetAppID;
    std::string TargetAppVersion;
};

// Both orderings compare the first two fields only and sort descending: a set
// holds one target per (id, version) pair, the first one stored stays, and
// targets are visited by descending id, then descending version.
struct CompareTargetORBApplet {
    bool operator()(const TargetORBApplet &a, const TargetORBApplet &b) const;
};

struct CompareTargetExternalApp {
    bool operator()(const TargetExternalApp &a, const TargetExternalApp &b) const;
};

using TargetORBAppletSet = std::set<TargetORBApplet, CompareTargetORBApplet>;
using TargetExternalAppSet = std::set<TargetExternalApp, CompareTargetExternalApp>;
// A type's targets as they stood when looked up; never changed afterwards.
using TargetORBAppletSnapshot = std::shared_ptr<const TargetORBAppletSet>;
using TargetExternalAppSnapshot = std::shared_ptr<const TargetExternalAppSet>;
// The (type, target) pairs of one registration or unregistration message, in
// the message's order.
using TargetORBAppletRoutes = std::vector<std::pair<std::string, TargetORBApplet>>;
using TargetExternalAppRoutes = std::vector<std::pair<std::string, TargetExternalApp>>;

// One type's targets inside a RouteTable, used under the table's lock only:
// `targets` is never empty; `snapshot` is null or an unchanged copy of
// `targets`, dropped by every change.
template <typename Set>
struct RouteTableEntry {
    Set targets;
    std::shared_ptr<const Set> snapshot;
};

// What a table knows of one application id: how many (type, target) pairs
// it holds, and whether and since when it is known to have left.
struct RouteTableApplication {
    size_t routes = 0;
    bool absent = false;
    std::chrono::steady_clock::time_point absentSince{};
};

// How many of a table's types fall into each hash slot. Changed under the
// table's lock only, when a type's entry is made or dropped; read with no
// lock. A count of zero proves that the table holds no entry for any type of
// that slot; another count says nothing, and the caller looks under the lock.
// A lookup that follows an add (in the order of the program or of a lock)
// sees the count the add left, so it never misses that type.
class RouteTypePresence {
public:
    static constexpr size_t kSlots = 1024;  // 2 to the 10th, see index

    void added(std::string_view type) { slot(type).fetch_add(1, std::memory_order_relaxed); }
    void removed(std::string_view type) { slot(type).fetch_sub(1, std::memory_order_relaxed); }
    void clear() {
        for (std::atomic<uint32_t> &count : mCounts)
            count.store(0, std::memory_order_relaxed);
    }
    bool mayHold(std::string_view type) const {
        return mCounts[index(type)].load(std::memory_order_relaxed) != 0;
    }

    // The slot of a type: a mix of its length and of up to 24 of its bytes
    // (the first, middle and last eight), cheaper than a hash of every byte.
    // Types that differ only elsewhere share a slot, which costs their
    // lookups the lock, never a wrong answer.
    static size_t index(std::string_view type) {
        constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
        const char *text = type.data();
        const size_t size = type.size();
        uint64_t mix = size * kMultiplier;
        if (size >= 8) {
            for (const size_t at : {size_t{0}, (size - 8) / 2, size - 8}) {
                uint64_t word = 0;
                std::memcpy(&word, text + at, sizeof word);
                mix = (mix ^ word) * kMultiplier;
            }
        } else {
            for (size_t at = 0; at < size; ++at)
                mix = (mix ^ static_cast<unsigned char>(text[at])) * kMultiplier;
        }
        return static_cast<size_t>(mix >> 54);  // the top 10 bits: kSlots
    }

private:
    std::atomic<uint32_t> &slot(std::string_view type) { return mCounts[index(type)]; }

    std::array<std::atomic<uint32_t>, kSlots> mCounts{};
};

// One table with what its bounds need, used under the table's lock only
// (`presence` is also read without it).
template <typename Set>
struct RouteTableState {
    // Keyed by type; looked up by any view of the text.
    std::map<std::string, RouteTableEntry<Set>, std::less<>> types;
    // The types of `types` per hash slot.
    RouteTypePresence presence;
    // Moved on (under the lock) by every change of a type's set; read with
    // no lock by the reader shards.
    std::atomic<uint64_t> generation{0};
    std::map<std::string, RouteTableApplication> applications;
    // Ids known to have left, oldest departure first.
    std::deque<std::string> absentOrder;
    // When each application's last bound warning was written.
    std::map<std::string, std::chrono::steady_clock::time_point> warned;
    size_t routes = 0;
};

// What the reader threads of one shard keep of one table: the lookups they
// made while the table's generation was `generation`, each type's targets as
// a copy of the shard's own (small sets only; null for a type the table did
// not hold). Used under `lock` only; on cache lines of its own.
template <typename Set>
struct alignas(64) RouteTableReaderShard {
    TamberUtils::NativeCriticalSection lock;
    uint64_t generation = 0;
    std::map<std::string, std::shared_ptr<const Set>, std::less<>> lookups;
};

// Selects a table; any other value selects nothing.
enum TableType : int {
    TABLE_INTERNAL = 0,
    TABLE_EXTERNAL = 1,
};

class RouteTable {
public:
    // The bounds of each table (see the head of this file).
    static constexpr size_t kMaxTypesPerApplication = 1000;
    static constexpr size_t kMaxApplications = 256;
    static constexpr size_t kMaxRoutes = 10000;
    static constexpr size_t kMaxAbsentApplications = 32;
    static constexpr std::chrono::minutes kAbsentKeepTime{60};
    static constexpr std::chrono::seconds kWarningInterval{60};
    // Reader shards per table; the types a shard keeps (beyond, it starts
    // again), and the largest set it copies rather than shares.
    static constexpr size_t kReaderShards = 16;
    static constexpr size_t kShardLookups = 32;
    static constexpr size_t kShardCopyLimit = 16;

    using Clock = std::chrono::steady_clock::time_point (*)();

    // `clock` gives the time the bounds measure ages and warning intervals by.
    explicit RouteTable(Clock clock = &std::chrono::steady_clock::now);
    // Empties the external table, then the internal one.
    ~RouteTable();
    RouteTable(const RouteTable &) = delete;
    RouteTable &operator=(const RouteTable &) = delete;

    // Adds a copy of the target under the type, creating the entry on demand;
    // a target with the same id and version already there is kept instead.
    // Refused beyond the table's bounds. Prints the whole table afterwards.
    void addRouteEntry(const std::string &msgType, const TargetORBApplet &target);
    void addRouteEntry(const std::string &msgType, const TargetExternalApp &target);

    // Erases every stored target of the type equal to the given one in all
    // string fields (an applet's instance included, its flag not) and drops
    // the type once its set is empty. Prints the whole table in every case.
    void deleteRouteEntry(const std::string &msgType, const TargetORBApplet &target);
    void deleteRouteEntry(const std::string &msgType, const TargetExternalApp &target);

    // One registration (unregistration) message: every pair added (deleted)
    // in order as above under one hold of the table's lock, then the whole
    // table printed once, as the last single add (delete) would have printed
    // it. No pairs: nothing changes and nothing is printed.
    void addRouteEntries(const TargetORBAppletRoutes &routes);
    void addRouteEntries(const TargetExternalAppRoutes &routes);
    void deleteRouteEntries(const TargetORBAppletRoutes &routes);
    void deleteRouteEntries(const TargetExternalAppRoutes &routes);

    // Tells the external table whether a record to a registered application
    // was handed on: a failure marks the application as left (its
    // registrations stay, within the bounds), a success after that marks it
    // back. Costs no lock while no application is marked as left.
    void noteDelivery(const TargetExternalApp &target, bool delivered);

    // Replaces `targets` with a copy of the type's set; leaves it exactly as
    // passed when the type has no entry.
    void lookupRouteTable(const std::string &msgType, TargetORBAppletSet &targets);
    void lookupRouteTable(const std::string &msgType, TargetExternalAppSet &targets);

    // The type's set as it stands now, shared rather than copied; null when
    // the type has no entry. Same content as lookupRouteTable would copy; the
    // first lookup after a change makes the one copy that later ones share.
    // A type the table does not hold is usually answered without the lock.
    TargetORBAppletSnapshot lookupInternalTargets(std::string_view msgType);
    TargetExternalAppSnapshot lookupExternalTargets(std::string_view msgType);

    // Empties one whole table; any other value does nothing.
    void deleteRouteTable(const TableType &type);

    // Writes one whole table to the log at TRACE, one record per line, under
    // that table's lock; any other value writes nothing.
    void printRouteTable(const TableType &type);

private:
    // The printing itself; the caller holds the lock of the table printed.
    void printRouteTableLocked(const TableType &type);

    const Clock clock;
    RouteTableState<TargetORBAppletSet> internalTable;
    TamberUtils::NativeCriticalSection internalTableLock;
    RouteTableState<TargetExternalAppSet> externalTable;
    TamberUtils::NativeCriticalSection externalTableLock;
    // Applications of the external table marked as left; read without the
    // lock to skip it while there are none.
    std::atomic<size_t> externalAbsent{0};
    std::array<RouteTableReaderShard<TargetORBAppletSet>, kReaderShards> internalReaders;
    std::array<RouteTableReaderShard<TargetExternalAppSet>, kReaderShards> externalReaders;
};

}  // namespace Plexor
}  // namespace quillon
