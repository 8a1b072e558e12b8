/*
 * Admits connections against a total and a per-peer limit, and makes room by choosing a waiting
 * connection to give up its slot. Each holder counts in exactly one of two totals, connections or
 * installs, and setPhase moves it between them. Nothing here locks, so calls on one object must be
 * serialised by the caller; only the shared activity may be written from the connection's own
 * thread.
 */
#include "pellorad/pellorad/HttpServer/ConnectionSlots.h"

int ConnectionSlots::count(Peer peer, bool installs) const
{
    int n = 0;
    for (const auto& [id, holder] : holders_)
        n += holder.peer == peer && holder.installing == installs;
    return n;
}

std::optional<ConnectionSlots::Id> ConnectionSlots::displaceable(std::optional<Peer> peer,
                                                                 const std::function<bool(int)>& headArrived,
                                                                 bool spareLocal) const
{
    std::optional<Id> chosen;
    SlotPhase bestPhase = SlotPhase::Head;
    std::chrono::steady_clock::time_point bestSince;
    for (const auto& [id, holder] : holders_) {
        if ((peer && holder.peer != *peer) || holder.installing || (spareLocal && holder.local))
            continue;
        // Phase and time are read once as a pair, since the connection's thread may change them
        // during the scan.
        const SlotActivity::Seen seen = holder.activity->read();
        if (seen.phase != SlotPhase::Idle && seen.phase != SlotPhase::Head)
            continue;
        if (headArrived && headArrived(holder.handle))
            continue;
        // Idle ones go first: they have had their answers.
        const bool better = !chosen || (seen.phase == SlotPhase::Idle && bestPhase == SlotPhase::Head) ||
                            (seen.phase == bestPhase && seen.since < bestSince);
        if (better) {
            chosen = id;
            bestPhase = seen.phase;
            bestSince = seen.since;
        }
    }
    return chosen;
}

void ConnectionSlots::remove(std::map<Id, Holder>::iterator it)
{
    // The holder's own flag decides, not its activity, so the total lowered is the one that was
    // raised for it.
    if (it->second.installing)
        --installs_;
    else
        --connections_;
    holders_.erase(it);
}

ConnectionSlots::Admission ConnectionSlots::admit(Peer peer, int handle, std::chrono::steady_clock::time_point now,
                                                  const std::function<bool(int)>& headArrived, bool local)
{
    Admission admission;
    std::optional<Id> victim;
    int others = 0;
    for (const auto& [id, holder] : holders_)
        others += !holder.local && !holder.installing;
    // With the default limits, other users are full at 32 - 4 = 28 connections, even while local
    // users hold none. Installs are left out of both counts.
    const bool full = connections_ >= limits_.connections ||
                      (!local && others >= limits_.connections - limits_.keptForLocalUsers);
    // This comes before the total: a peer at its share can only replace one of its own
    // connections, which leaves the total as it was.
    if (count(peer, false) >= limits_.connectionsPerPeer) {
        victim = displaceable(peer, headArrived);
        if (!victim)
            return admission;
    } else if (full) {
        // Past its share, another user's connection takes a slot only from other users:
        // the kept slots stay kept.
        victim = displaceable(std::nullopt, headArrived, !local);
        if (!victim)
            return admission;
    }
    if (victim) {
        const auto it = holders_.find(*victim);
        // The slot is freed here, but ending the connection is left to the caller. Its later
        // release finds no holder and changes nothing.
        admission.displaced = it->second.handle;
        remove(it);
    }
    // Ids are not reused, so a late call for a displaced connection cannot hit the newcomer.
    const Id id = next_++;
    admission.activity = std::make_shared<SlotActivity>(SlotPhase::Head, now);
    holders_.emplace(id, Holder{peer, handle, false, local, admission.activity});
    ++connections_;
    admission.id = id;
    return admission;
}

bool ConnectionSlots::setPhase(Id id, SlotPhase phase, std::chrono::steady_clock::time_point now)
{
    const auto it = holders_.find(id);
    if (it == holders_.end())
        return phase != SlotPhase::Install; // displaced meanwhile: it waits for nothing more
    Holder& holder = it->second;
    const bool wasInstall = holder.installing;
    const bool isInstall = phase == SlotPhase::Install;
    // Both limits are tested before any count changes, so a refusal leaves the holder as it was.
    // Repeating Install takes no second slot and only renews the time.
    if (isInstall && !wasInstall) {
        if (installs_ >= limits_.installs || count(holder.peer, true) >= limits_.installsPerPeer)
            return false;
        ++installs_;
        --connections_;
    } else if (wasInstall && !isInstall) {
        --installs_;
        ++connections_;
    }
    holder.installing = isInstall;
    holder.activity->mark(phase, now);
    return true;
}

void ConnectionSlots::release(Id id)
{
    const auto it = holders_.find(id);
    if (it != holders_.end())
        remove(it);
}
